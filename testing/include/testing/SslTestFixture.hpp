// Certificates made by the openssl CLI and `openssl s_server` on a free loopback port, for the
// TLS client tests.

#ifndef TESTING_SSL_TEST_FIXTURE_HPP
#define TESTING_SSL_TEST_FIXTURE_HPP

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <core/http/SslStream.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/ChildProgram.hpp>
#include <testing/TestSupport.hpp>

namespace test_support {

// Two certificate authorities made by `openssl req`, each with a server certificate it signed.
class TestCertificates {
 public:
  TestCertificates() {
    const std::string script =
        "set -e; cd '" + dir_.str() +
        "'\n"
        "key='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
        "for n in 1 2; do\n"
        "  openssl req -x509 $key -keyout ca$n.key -out ca$n.pem -days 2 "
        "    -subj \"/CN=Vexmoor Test CA $n\" 2>/dev/null\n"
        "  openssl req $key -keyout server$n.key -out server$n.csr -subj /CN=localhost "
        "    2>/dev/null\n"
        "  openssl x509 -req -in server$n.csr -CA ca$n.pem -CAkey ca$n.key -set_serial $n$n "
        "    -days 2 -out server$n.pem 2>/dev/null\n"
        "done\n"
        "echo made\n";
    auto result = core::testing::runShell(script);
    if (result.status != 0 || result.output != "made\n")
      throw std::runtime_error("openssl could not make the test certificates");
  }

  std::string path(const std::string& name) const { return dir_.file(name); }
  std::string text(const std::string& name) const { return readWholeFile(path(name)); }

  // A server certificate signed by CA 1 whose subjectAltName is the IP address `ip` (or each
  // of `ips`): `<name>.pem` and its key `<name>.key`.
  void makeIpCertificate(const std::string& name, const std::string& ip) const {
    makeIpCertificate(name, std::vector<std::string>{ip});
  }
  void makeIpCertificate(const std::string& name, const std::vector<std::string>& ips) const {
    std::string names;
    for (const std::string& ip : ips)
      names += (names.empty() ? "IP:" : ",IP:") + ip;
    run("printf 'subjectAltName=" + names + "\\n' > " + name +
        ".ext\n"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
        name + ".key -out " + name + ".csr -subj /CN=" + ips.front() +
        " 2>/dev/null\n"
        "openssl x509 -req -in " +
        name + ".csr -CA ca1.pem -CAkey ca1.key -set_serial " + std::to_string(77 + serial_++) +
        " -days 2 -extfile " + name + ".ext -out " + name + ".pem 2>/dev/null\n");
  }

  // An RSA-2048 pair for request signing: `<name>.key` (PKCS#8 PEM) and `<name>.pub`.
  void makeRsaKeyPair(const std::string& name) const {
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + name +
        ".key 2>/dev/null\n"
        "openssl pkey -in " +
        name + ".key -pubout -out " + name + ".pub 2>/dev/null\n");
  }

 private:
  void run(const std::string& commands) const {
    auto result =
        core::testing::runShell("set -e; cd '" + dir_.str() + "'\n" + commands + "echo made\n");
    if (result.status != 0 || result.output != "made\n")
      throw std::runtime_error("openssl could not make the test files: " + result.output);
  }

  testing_support::TempDir dir_;
  mutable int serial_ = 0;
};

// `openssl s_server` on 127.0.0.1 with a port the kernel chose; stopped on destruction.
class TlsServer {
 public:
  explicit TlsServer(const std::vector<std::string>& options) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0)
      throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0)
      throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The server quits at the end of its standard input, so the test keeps that pipe open.
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      ::execvp("openssl", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];

    // The first line that names the bound address carries the port.
    std::string seen;
    char c = 0;
    for (;;) {
      ssize_t n = ::read(stdout_, &c, 1);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      seen.push_back(c);
      if (c == '\n') {
        auto at = seen.find("ACCEPT 127.0.0.1:");
        if (at != std::string::npos) {
          port_ = static_cast<unsigned short>(std::stoi(seen.substr(at + 17)));
          break;
        }
        output_ += seen;
        seen.clear();
      }
    }
    if (port_ == 0) {
      stop();
      throw std::runtime_error("openssl s_server did not start: " + output_ + seen);
    }
    // Keep reading so that the server never blocks on a full pipe.
    drain_ = std::thread([fd = stdout_] {
      char buffer[4096];
      for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0)
          return;
      }
    });
  }

  ~TlsServer() { stop(); }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  unsigned short port() const { return port_; }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (drain_.joinable())
      drain_.join();
    if (stdin_ >= 0)
      ::close(stdin_);
    if (stdout_ >= 0)
      ::close(stdout_);
    stdin_ = stdout_ = -1;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  unsigned short port_ = 0;
  std::string output_;
  std::thread drain_;
};

// Connects to 127.0.0.1:`port` and runs a client handshake on `context`, with `serverName`
// sent through initializeSslStream when it is not empty. Answers the handshake's error code.
inline boost::system::error_code handshake(boost::asio::ssl::context& context, unsigned short port,
                                           const std::string& serverName = std::string()) {
  boost::asio::io_context io;
  core::http::ssl::SslStream stream(io, context);
  boost::system::error_code ec;
  stream.next_layer().connect(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec)
    return ec;
  if (!serverName.empty())
    core::http::ssl::initializeSslStream(&stream, serverName);
  stream.handshake(boost::asio::ssl::stream_base::client, ec);
  return ec;
}

}  // namespace test_support

#endif  // TESTING_SSL_TEST_FIXTURE_HPP
