// The read and write layer of a server connection over a plain socket or a TLS stream on it.
// Every completion runs through the connection's strand; nothing here opens or closes.

#ifndef HTTP_SERVER_SOCKET_OPERATIONS_HPP
#define HTTP_SERVER_SOCKET_OPERATIONS_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/buffer.hpp>

#include <core/http/IAsyncClient.hpp>

namespace core::http {

class ISocketOperations {
 public:
  virtual ~ISocketOperations() = default;

  // One read of at least one byte, at most the buffer's length.
  virtual void asyncReadSome(boost::asio::mutable_buffer buffer, const IoHandler& handler) = 0;
  // The whole buffer (list) goes out, in writes of at most 65,536 bytes, before the handler
  // runs once with the total; a failure reports the bytes written before it. A list is copied,
  // the bytes it points to are not: they must live until the handler runs.
  virtual void asyncWrite(boost::asio::mutable_buffer buffer, const IoHandler& handler) = 0;
  virtual void asyncWrite(boost::asio::const_buffer buffer, const IoHandler& handler) = 0;
  virtual void asyncWrite(const std::vector<boost::asio::const_buffer>& buffers,
                          const IoHandler& handler) = 0;

  // Told the bytes of each tracked write of 64 KiB or more as it starts (positive) and again
  // once it has ended, whether written or failed (negative): what waits to be written for the
  // connection, but for its small writes.
  using ByteMeter = std::function<void(std::int64_t)>;
  // From now on writes note their progress for the three below (before the first write), and
  // tell `meter`, when it is set; untracked, they stay at zero and the clock's epoch.
  virtual void trackWrites(ByteMeter meter) = 0;
  // How long the writes under way have gone without the peer taking a byte of them (measured
  // from their start or their last progress, whichever is later); zero while none is under
  // way. Any thread.
  virtual std::chrono::steady_clock::duration writeStalledFor(
      std::chrono::steady_clock::time_point now) const = 0;
  // When a write last started, went on or ended; the clock's epoch before the first. Any
  // thread.
  virtual std::chrono::steady_clock::time_point lastWrite() const = 0;
  // How long the write under way has taken since it started, and its size; nothing while none
  // is under way. Any thread.
  struct WriteUnderWay {
    std::chrono::steady_clock::duration elapsed;
    std::size_t bytes;
  };
  virtual std::optional<WriteUnderWay> writeUnderWay(
      std::chrono::steady_clock::time_point now) const = 0;
};

}  // namespace core::http

#endif  // HTTP_SERVER_SOCKET_OPERATIONS_HPP
