// Server connections on a real loopback listener (TCP, a unix socket in a temporary
// directory, or TLS) whose server callbacks are recording stubs, and a blocking client that
// speaks raw bytes to them (through OpenSSL for TLS). The I/O context runs on four threads.

#ifndef HTTP_SERVER_TESTS_CONNECTION_HARNESS_HPP
#define HTTP_SERVER_TESTS_CONNECTION_HARNESS_HPP

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <http_server/AsyncConnectionImpl.hpp>

#include <testing/AsioChildTestSupport.hpp>
#include <testing/SslTestFixture.hpp>
#include <testing/TestSupport.hpp>

namespace http_server_test {

using core::http::AsyncConnection;
using ConnectionPtr = std::shared_ptr<AsyncConnection>;

// Tcp and Tls share one kind of listener and differ only in the TLS context; Unix is reached by a
// path instead of a port.
enum class Transport { Tcp, Unix, Tls };

inline std::string transportName(Transport transport) {
  switch (transport) {
    case Transport::Tcp:
      return "Tcp";
    case Transport::Unix:
      return "Unix";
    case Transport::Tls:
      return "Tls";
  }
  // Reached only if the value is none of the three enumerators.
  return "?";
}

inline void ignoreWrite(const boost::system::error_code&, std::size_t) {}

// A body handed out in pieces of the given sizes; piece i is filled with 'a' + i % 26.
class PiecesStream : public core::http::StreamResponse {
 public:
  explicit PiecesStream(std::vector<std::size_t> sizes) : sizes_(std::move(sizes)) {}
  core::Error initialize() override { return core::Success(); }
  std::shared_ptr<core::http::StreamBuffer> nextBuffer() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the end check, so the calls that return null count too: sizes {3, 5} drained
    // once give "aaa", "bbbbb", null and requests() == 3.
    ++requests_;
    if (next_ >= sizes_.size())
      return nullptr;
    std::size_t size = sizes_[next_];
    auto data = std::make_unique<char[]>(size);
    std::memset(data.get(), 'a' + static_cast<int>(next_ % 26), size);
    ++next_;
    return core::http::StreamBuffer::create(std::move(data), size);
  }
  // How often nextBuffer was called.
  std::size_t requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // The text nextBuffer produces for that index, for building expected bodies: piece(27, 2) is
  // "bb", since 27 % 26 is 1. Keep it in step with the fill in nextBuffer.
  static std::string piece(std::size_t index, std::size_t size) {
    return std::string(size, static_cast<char>('a' + index % 26));
  }

 private:
  // Guards next_ and requests_, because a test may read the count while an I/O thread fetches
  // pieces; mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::size_t> sizes_;
  std::size_t next_ = 0;
  std::size_t requests_ = 0;
};

struct CloseEvent {
  bool destroying;
  bool dispatched;
};

// What the stub callbacks saw, in arrival order.
struct Recorder {
  // Guards every other field here. Code that reads a vector directly while connections are live
  // needs this lock; inside waitFor and update it is already held.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<core::http::Request> requests;
  // Also counts requests whose headers are then refused, so it can exceed requests.size().
  std::size_t headersParsed = 0;
  std::vector<CloseEvent> closes;
  std::vector<std::pair<std::string, bool>> uploads;
  // Filled by hold(); these references keep the connections alive until the harness destructor
  // takes them out.
  std::vector<ConnectionPtr> held;
  // Started by later(). They must be joined before this vector is destroyed, since destroying a
  // joinable std::thread terminates the process.
  std::vector<std::thread> threads;
  // Filled by answer() and stream() only; echo() discards its result.
  std::vector<boost::system::error_code> writeResults;

  // Waits until `done` holds (checked under the lock); false after `limit`.
  bool waitFor(const std::function<bool()>& done,
               std::chrono::seconds limit = std::chrono::seconds(20)) {
    // The mutex is not recursive, so `done` must look at the fields themselves; calling
    // closeCount() or requestCount() from it would lock the mutex a second time.
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
  template <typename F>
  void update(F f) {
    {
      // `f` must not call update, waitFor or the counters, which take the same mutex. The
      // notification follows after the unlock, so a woken waiter does not run straight into a held
      // lock.
      std::lock_guard<std::mutex> lock(mutex);
      f();
    }
    changed.notify_all();
  }
  std::size_t closeCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return closes.size();
  }
  std::size_t requestCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests.size();
  }
};

using Handler = std::function<void(const ConnectionPtr&, Recorder&)>;

// The handler's canned answers.
inline Handler answer(int status, const std::string& body, bool close = true) {
  // Status, body and close flag are copied into the handler because it runs long after answer()
  // has returned. The recorder is held by reference in the write callback and has to outlive the
  // write. An empty body leaves the response's body unset.
  return [=](const ConnectionPtr& connection, Recorder& recorder) {
    connection->response()->setStatusCode(status);
    if (!body.empty())
      connection->response()->setBody(body);
    connection->writeResponse(close, [&recorder](const boost::system::error_code& ec, std::size_t) {
      recorder.update([&] { recorder.writeResults.push_back(ec); });
    });
  };
}
// The request body back.
inline Handler echo() {
  return [](const ConnectionPtr& connection, Recorder&) {
    connection->response()->setBody(connection->request()->body());
    connection->writeResponse(true, &ignoreWrite);
  };
}
inline Handler stream(std::shared_ptr<PiecesStream> pieces) {
  // All requests served by this handler draw on the same `pieces`; a second one continues where
  // the first stopped and does not start over. The test can keep its own pointer to ask for
  // requests().
  return [pieces](const ConnectionPtr& connection, Recorder& recorder) {
    connection->response()->setStreamResponse(pieces);
    connection->writeResponse(true, [&recorder](const boost::system::error_code& ec, std::size_t) {
      recorder.update([&] { recorder.writeResults.push_back(ec); });
    });
  };
}
// Answers from another thread after `delay`.
inline Handler later(std::chrono::milliseconds delay, Handler then) {
  return [=](const ConnectionPtr& connection, Recorder& recorder) {
    recorder.update([&] {
      // The thread copies the connection pointer, which keeps the connection alive through the
      // sleep, and the I/O thread returns at once. Storing the thread under the lock lets the
      // destructor find and join it.
      recorder.threads.emplace_back([=, &recorder] {
        std::this_thread::sleep_for(delay);
        then(connection, recorder);
      });
    });
  };
}
// Lets go of the connection without answering.
inline Handler drop() {
  return [](const ConnectionPtr&, Recorder&) {};
}
// Keeps the connection, unanswered, until the harness ends.
inline Handler hold() {
  return [](const ConnectionPtr& connection, Recorder& recorder) {
    recorder.update([&] { recorder.held.push_back(connection); });
  };
}

// The stubs read these fields on I/O threads without a lock, so change them only while no
// connection can be using them.
struct Behaviour {
  bool headersAccepted = true;
  int refusalStatus = 403;
  Handler handler = answer(200, "hello");
  // Installed in the headers stub when set, even if the headers are then refused.
  core::http::AsyncUriUploadHandlerFunction upload;
  core::http::RequestFilter requestFilter;
  core::http::ResponseFilter responseFilter;
  // Zero keeps the connection's default.
  std::chrono::milliseconds readTimeout{0};
  // Runs on an I/O thread right after each connection started reading.
  std::function<void(const ConnectionPtr&)> onAccepted;
  // How long an accepted connection waits before it starts reading (what a client sent
  // meanwhile is there at its first read).
  std::chrono::milliseconds startDelay{0};
};

// Where a client reaches the harness.
struct Endpoint {
  // Tcp and Tls use `port`, Unix uses `path`; the other field keeps its default.
  Transport transport;
  unsigned short port = 0;
  std::string path;
};

// A blocking client on a raw socket; TLS through OpenSSL. Reads give up after 20 s, so a
// server that never answers fails the test instead of hanging it.
class Client {
 public:
  // `handshake` false: a TLS endpoint is reached without starting TLS.
  explicit Client(const Endpoint& endpoint, bool handshake = true) {
    if (endpoint.transport == Transport::Unix) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The address was zeroed and the last byte is never written, so the path stays terminated; a
      // path that does not fit is cut short.
      std::strncpy(address.sun_path, endpoint.path.c_str(), sizeof(address.sun_path) - 1);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        throw std::runtime_error("connect to " + endpoint.path + " failed");
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(endpoint.port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        throw std::runtime_error("connect failed");
      // Turns off the merging of small writes, so that the pieces of sendByteByByte are not held
      // back and joined while an acknowledgement is outstanding.
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    // Set before the handshake, because SSL_connect reads through the same socket and is bounded
    // by this limit too.
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if (endpoint.transport == Transport::Tls && handshake) {
      context_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(context_);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) {
        // No destructor runs for an object whose constructor throws, so the socket, session and
        // context are released here by hand.
        this->~Client();
        throw std::runtime_error("TLS handshake failed");
      }
    }
  }
  ~Client() {
    // SSL_set_fd leaves the descriptor with the caller, hence the separate close below. No TLS
    // closing alert is sent; the server just sees the socket end.
    if (ssl_ != nullptr)
      SSL_free(ssl_);
    if (context_ != nullptr)
      SSL_CTX_free(context_);
    if (fd_ >= 0)
      ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // False when the peer has gone.
  bool send(const std::string& bytes) {
    // One call may take only part of the bytes, so the loop goes on from `done`. True means the
    // bytes were handed over locally, not that the server has read them. An empty string succeeds
    // without touching the socket.
    std::size_t done = 0;
    while (done < bytes.size()) {
      long n = ssl_ != nullptr
                   ? SSL_write(ssl_, bytes.data() + done, int(bytes.size() - done))
                   : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // One byte per write, `pause` apart.
  bool sendByteByByte(const std::string& bytes,
                      std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    for (char byte : bytes) {
      // Over TLS each byte becomes a record of its own.
      if (!send(std::string(1, byte)))
        return false;
      if (pause.count() > 0)
        std::this_thread::sleep_for(pause);
    }
    return true;
  }
  // Everything until the server closes (or resets, or 20 s pass).
  std::string readAll() {
    std::string text;
    char buffer[16384];
    for (;;) {
      long n = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof(buffer))
                               : ::recv(fd_, buffer, sizeof(buffer), 0);
      // A clean end, a reset and the timeout all stop here and look alike to the caller; what
      // arrived before is still returned.
      if (n <= 0)
        return text;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Reads until `text` holds `count` bytes or the stream ends.
  std::string readAtLeast(std::size_t count) {
    std::string text;
    char buffer[16384];
    // The result can be longer than `count`, since a read takes whatever is there up to the buffer
    // size: asking for 10 may return a whole 200-byte response.
    while (text.size() < count) {
      long n = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof(buffer))
                               : ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0)
        break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  // True when the server has closed: the read sees the end (or a reset) within `limit`.
  bool closedByServer(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
      return false;
    char byte;
    // Any byte still unread makes the answer false, even if the server closed after sending it, so
    // read the response first. On a plain socket the byte is only peeked at and stays for the next
    // read; over TLS it is consumed.
    long n = ssl_ != nullptr ? SSL_read(ssl_, &byte, 1) : ::recv(fd_, &byte, 1, MSG_PEEK);
    return n <= 0;
  }
  // Ends the connection with a reset.
  void reset() {
    // Lingering with a zero timeout makes close drop unsent data and, on TCP, send a reset instead
    // of the normal ending.
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
    ::close(fd_);
    // Keeps the destructor from closing this number again, which might by then belong to another
    // socket.
    fd_ = -1;
  }
  void closeNow() {
    ::close(fd_);
    fd_ = -1;
  }
  // The client still owns the descriptor; it is -1 after reset() or closeNow().
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

// The header block and body of a response read raw.
struct RawResponse {
  std::string head;
  std::string body;
  explicit RawResponse(const std::string& text) {
    auto end = text.find("\r\n\r\n");
    // Without a blank line, as in a response cut off early, everything counts as head and the body
    // stays empty.
    if (end == std::string::npos) {
      head = text;
      return;
    }
    // The blank line stays in the head, so the last header line also ends in a line break. The
    // body is kept as sent, including any chunk framing.
    head = text.substr(0, end + 4);
    body = text.substr(end + 4);
  }
  std::string statusLine() const { return head.substr(0, head.find("\r\n")); }
  // The value of the first header `name` (exact spelling), or "<none>".
  std::string header(const std::string& name) const {
    // The leading line break stops "Length" from matching inside "Content-Length".
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
      return "<none>";
    // Skips the line break and the ": ", two characters each, as well as the name; for "Date" that
    // is 8.
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
  std::size_t headerCount(const std::string& name) const {
    return testing_support::countOccurrences(head, "\r\n" + name + ": ");
  }
};

class ConnectionHarness {
 public:
  explicit ConnectionHarness(Transport transport, Behaviour behaviour = Behaviour())
      : behaviour_(std::move(behaviour)) {
    endpoint_.transport = transport;
    if (transport == Transport::Unix) {
      // The path lies in dir_, a member of the harness, so each harness has a socket of its own.
      endpoint_.path = dir_.file("server.socket");
      listener_ = std::make_unique<Listener<boost::asio::local::stream_protocol>>(
          *this, boost::asio::local::stream_protocol::endpoint(endpoint_.path), nullptr);
    } else {
      std::shared_ptr<boost::asio::ssl::context> context;
      if (transport == Transport::Tls) {
        certificates_ = std::make_unique<test_support::TestCertificates>();
        context =
            std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        context->use_certificate_chain_file(certificates_->path("server1.pem"));
        context->use_private_key_file(certificates_->path("server1.key"),
                                      boost::asio::ssl::context::pem);
      }
      // Port 0 lets the system pick a free one, so harnesses can run side by side. It is read back
      // before the listener is stored as ListenerBase, which has no port(). The context stays null
      // for plain TCP.
      auto listener = std::make_unique<Listener<boost::asio::ip::tcp>>(
          *this, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0),
          context);
      endpoint_.port = listener->port();
      listener_ = std::move(listener);
    }
    listener_->start();
  }

  ~ConnectionHarness() {
    // Accepting ends first, so no new connection appears while the threads and held connections
    // are cleared away.
    listener_->stop();
    std::vector<std::thread> threads;
    // Swapped out under the lock but joined without it: a thread from later() may still need the
    // recorder's mutex to finish, and joining while holding it would deadlock.
    recorder_.update([&] { threads.swap(recorder_.threads); });
    for (auto& thread : threads)
      thread.join();
    std::vector<ConnectionPtr> held;
    // Done after the joins, because later(..., hold()) can still add a connection until its thread
    // ends. The references are dropped outside the lock, as releasing a connection may lead to the
    // close stub, which takes the same mutex.
    recorder_.update([&] { held.swap(recorder_.held); });
    held.clear();
  }

  const Endpoint& endpoint() const { return endpoint_; }
  Recorder& recorder() { return recorder_; }
  // The filters and readTimeout are handed over when a connection object is created, which happens
  // one accept ahead and for the first one in the harness constructor. Changing them here misses
  // the connection already waiting; the other fields are read as events occur.
  Behaviour& behaviour() { return behaviour_; }
  std::unique_ptr<Client> connect(bool handshake = true) {
    return std::make_unique<Client>(endpoint_, handshake);
  }
  // How many connections the listener has accepted.
  std::size_t accepted() const { return listener_->accepted(); }

 private:
  struct ListenerBase {
    // Hides the protocol type, so one pointer can hold either a TCP or a Unix listener.
    virtual ~ListenerBase() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual std::size_t accepted() const = 0;
  };

  template <typename Protocol>
  class Listener : public ListenerBase {
   public:
    using Connection = core::http::AsyncConnectionImpl<typename Protocol::socket>;

    Listener(ConnectionHarness& harness, const typename Protocol::endpoint& endpoint,
             std::shared_ptr<boost::asio::ssl::context> context)
        : harness_(harness),
          // On a strand: the accept handler (which starts the next accept) and stop's close
          // never run at once on two I/O threads, so nothing touches a listener being destroyed.
          acceptor_(boost::asio::make_strand(harness.io_.context()), endpoint),
          context_(std::move(context)) {}

    unsigned short port() const {
      if constexpr (std::is_same_v<Protocol, boost::asio::ip::tcp>)
        return acceptor_.local_endpoint().port();
      else
        return 0;
    }

    void start() override { accept(); }
    void stop() override {
      std::promise<void> done;
      // Closing cancels the waiting accept, whose handler then sees an error and starts no other.
      // If a handler is running, the close queues behind it, including its startDelay. Never call
      // stop from the acceptor's strand: it would wait for itself.
      boost::asio::post(acceptor_.get_executor(), [&] {
        boost::system::error_code ec;
        acceptor_.close(ec);
        done.set_value();
      });
      done.get_future().wait();
    }
    std::size_t accepted() const override { return accepted_; }

   private:
    void accept() {
      Recorder& recorder = harness_.recorder_;
      Behaviour& behaviour = harness_.behaviour_;
      // Created before any client arrives, because async_accept needs its socket to accept into.
      // The stubs refer to the harness's recorder and behaviour, which must outlive every
      // connection.
      auto connection = std::make_shared<Connection>(
          harness_.io_.context(), context_, ++sequence_,
          [&recorder, &behaviour](std::shared_ptr<Connection> connection, core::http::Request*) {
            recorder.update([&] { ++recorder.headersParsed; });
            if (behaviour.upload)
              connection->setFormHandler(behaviour.upload);
            if (!behaviour.headersAccepted) {
              connection->response()->setStatusCode(behaviour.refusalStatus);
              return false;
            }
            return true;
          },
          [&recorder, &behaviour](std::shared_ptr<Connection> connection,
                                  core::http::Request* request) {
            // Recorded before the handler runs, so a test waiting for a request can wake before
            // any answer is written.
            recorder.update([&] { recorder.requests.push_back(*request); });
            behaviour.handler(connection, recorder);
          },
          [&recorder](std::weak_ptr<Connection>, bool destroying, bool dispatched) {
            recorder.update([&] { recorder.closes.push_back({destroying, dispatched}); });
          },
          behaviour.requestFilter, behaviour.responseFilter);
      if (behaviour.readTimeout.count() > 0)
        connection->setReadTimeout(behaviour.readTimeout);
      acceptor_.async_accept(connection->socket(),
                             [this, connection](const boost::system::error_code& ec) {
                               // An error, including the cancellation by stop, ends the accept
                               // loop for good.
                               if (ec)
                                 return;
                               // Counted before startDelay, so accepted() can already include a
                               // connection that is not reading yet.
                               ++accepted_;
                               // The sleep holds the strand and the next accept comes only at the
                               // end of this handler, so delays add up: with 100 ms, two clients
                               // arriving together start being read after about 100 and 200 ms.
                               if (harness_.behaviour_.startDelay.count() > 0)
                                 std::this_thread::sleep_for(harness_.behaviour_.startDelay);
                               connection->startReading();
                               if (harness_.behaviour_.onAccepted)
                                 harness_.behaviour_.onAccepted(connection);
                               accept();
                             });
    }

    ConnectionHarness& harness_;
    typename Protocol::acceptor acceptor_;
    std::shared_ptr<boost::asio::ssl::context> context_;
    // Incremented before use, so the first connection gets 7 and the next 8.
    std::uint64_t sequence_ = 6;
    // Atomic because the test thread reads it while the strand counts.
    std::atomic<std::size_t> accepted_{0};
  };

  // Members are destroyed in reverse order, and this order matters: the listener goes while the
  // I/O context its acceptor uses still exists, and the recorder and behaviour outlast both
  // because the stubs refer to them.
  Recorder recorder_;
  Behaviour behaviour_;
  testing_support::TempDir dir_;
  std::unique_ptr<test_support::TestCertificates> certificates_;
  Endpoint endpoint_;
  test_support::IoThreads io_{4};
  std::unique_ptr<ListenerBase> listener_;
};

}  // namespace http_server_test

#endif  // HTTP_SERVER_TESTS_CONNECTION_HARNESS_HPP
