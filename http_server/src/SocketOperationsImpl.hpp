// The socket operations over one stream type: a plain TCP or unix socket, or a TLS stream
// over either. Completions are bound to the connection's strand, so the intermediate steps
// of a composed write or of a TLS read run there too. Tracked writes note their progress for
// the write deadlines and the idlest connection (atomic stores, no timer), and tell the
// connection's byte meter what waits to be written.

#ifndef HTTP_SERVER_SOCKET_OPERATIONS_IMPL_HPP
#define HTTP_SERVER_SOCKET_OPERATIONS_IMPL_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>

#include <http_server/AsyncConnection.hpp>
#include <http_server/SocketOperations.hpp>

namespace core::http {

template <typename Stream>
class SocketOperations : public ISocketOperations {
 public:
  // Smaller writes are not told to the meter: the socket's buffers take most of one at once,
  // and what they can hold is bounded by the connections' own shares.
  static constexpr std::size_t kMeteredWriteBytes = 64 * 1024;

  SocketOperations(std::shared_ptr<Stream> stream, ConnectionStrand& strand)
      : stream_(std::move(stream)), strand_(strand), progress_(std::make_shared<Progress>()) {}

  void asyncReadSome(boost::asio::mutable_buffer buffer, const IoHandler& handler) override {
    stream_->async_read_some(buffer, boost::asio::bind_executor(strand_, handler));
  }

  void asyncWrite(boost::asio::mutable_buffer buffer, const IoHandler& handler) override {
    write(buffer, handler);
  }

  void asyncWrite(boost::asio::const_buffer buffer, const IoHandler& handler) override {
    write(buffer, handler);
  }

  void asyncWrite(const std::vector<boost::asio::const_buffer>& buffers,
                  const IoHandler& handler) override {
    write(buffers, handler);
  }

  std::chrono::steady_clock::duration writeStalledFor(
      std::chrono::steady_clock::time_point now) const override {
    if (progress_->pending.load() == 0)
      return std::chrono::steady_clock::duration::zero();
    const std::chrono::steady_clock::time_point last(
        std::chrono::steady_clock::duration(progress_->last.load()));
    return now > last ? now - last : std::chrono::steady_clock::duration::zero();
  }

  std::chrono::steady_clock::time_point lastWrite() const override {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(progress_->last.load()));
  }

  std::optional<WriteUnderWay> writeUnderWay(
      std::chrono::steady_clock::time_point now) const override {
    if (progress_->pending.load() == 0)
      return std::nullopt;
    const std::chrono::steady_clock::time_point started(
        std::chrono::steady_clock::duration(progress_->started.load()));
    return WriteUnderWay{now > started ? now - started : std::chrono::steady_clock::duration(),
                         progress_->bytes.load()};
  }

  void trackWrites(ByteMeter meter) override {
    tracked_ = true;
    progress_->meter = std::move(meter);
  }

 private:
  // The writes under way, the time of their last progress, and the start and size of the
  // latest (steady clock ticks). The meter is set before the first write and only read after.
  struct Progress {
    std::atomic<int> pending{0};
    std::atomic<std::chrono::steady_clock::rep> last{0};
    std::atomic<std::chrono::steady_clock::rep> started{0};
    std::atomic<std::size_t> bytes{0};
    ByteMeter meter;

    void note() { last.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  };

  template <typename Buffers>
  void write(const Buffers& buffers, const IoHandler& handler) {
    if (!tracked_) {
      boost::asio::async_write(*stream_, buffers, boost::asio::bind_executor(strand_, handler));
      return;
    }
    std::shared_ptr<Progress> progress = progress_;
    const std::size_t size = boost::asio::buffer_size(buffers);
    progress->note();
    progress->started.store(progress->last.load());
    progress->bytes.store(size);
    progress->pending.fetch_add(1);
    const bool metered = progress->meter && size >= kMeteredWriteBytes;
    if (metered)
      progress->meter(static_cast<std::int64_t>(size));
    // Called before each partial write: each is progress. The pieces are those of
    // transfer_all.
    auto eachPiece = [progress](const boost::system::error_code& ec, std::size_t) -> std::size_t {
      progress->note();
      return ec ? 0 : 65536;
    };
    boost::asio::async_write(
        *stream_, buffers, eachPiece,
        boost::asio::bind_executor(
            strand_, [progress, handler, size, metered](const boost::system::error_code& ec,
                                                        std::size_t bytes) {
              progress->note();
              progress->pending.fetch_sub(1);
              if (metered)
                progress->meter(-static_cast<std::int64_t>(size));
              handler(ec, bytes);
            }));
  }

  std::shared_ptr<Stream> stream_;
  ConnectionStrand& strand_;
  // Set before the connection starts, read on its threads after.
  bool tracked_ = false;
  std::shared_ptr<Progress> progress_;
};

}  // namespace core::http

#endif  // HTTP_SERVER_SOCKET_OPERATIONS_IMPL_HPP
