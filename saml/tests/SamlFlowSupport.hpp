// The peers of the single sign-on tests: a small HTTP client over TCP or a local socket, the
// built `saml` program as a child process, the same front served in this process (with an
// injected clock), the `merrid` stand-in that forwards requests with the shared secret and
// plays the browser, and the pysaml2 identity provider of idp.py.

#ifndef SAML_TESTS_SAML_FLOW_SUPPORT_HPP
#define SAML_TESTS_SAML_FLOW_SUPPORT_HPP

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ChildProgram.hpp>
#include <testing/Compression.hpp>
#include <testing/ConnectAs.hpp>
#include <testing/LoopbackPort.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include <saml/cmd/Front.hpp>
#include <saml/sp/Config.hpp>
#include <saml/sp/IdCache.hpp>

#include "SamlTestSupport.hpp"
#include "sp/Encoding.hpp"

namespace saml_test {

inline constexpr const char* kSecret = "merrid-shared-secret";
inline constexpr const char* kPublicBase = "https://sp.test";
inline constexpr const char* kPublicAcs = "https://sp.test/saml/acs";
inline constexpr const char* kPublicEntity = "https://sp.test/saml/metadata";

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;  // 0 when no answer came
  Headers headers;
  std::string body;

  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers)
      if (::strcasecmp(key.c_str(), name.c_str()) == 0)
        return value;
    return {};
  }
  std::size_t headerCount(const std::string& name) const {
    std::size_t count = 0;
    for (const auto& header : headers)
      count += ::strcasecmp(header.first.c_str(), name.c_str()) == 0 ? 1 : 0;
    return count;
  }
};

// Where a server listens: a local socket when `socketPath` is set, else 127.0.0.1:`port`.
using Endpoint = testing_support::ConnectTarget;
using testing_support::connectTo;

inline HttpReply parseReply(const std::string& raw) {
  HttpReply reply;
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (raw.compare(0, 5, "HTTP/") != 0 || headEnd == std::string::npos)
    return reply;
  reply.status = std::atoi(raw.substr(raw.find(' ') + 1, 3).c_str());
  std::size_t start = raw.find("\r\n") + 2;
  while (start < headEnd) {
    const std::size_t end = raw.find("\r\n", start);
    const std::string line = raw.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      reply.headers.emplace_back(line.substr(0, colon), value);
    }
    start = end + 2;
  }
  reply.body = raw.substr(headEnd + 4);
  return reply;
}

// One request on a connection of its own, read until the server closes it.
inline HttpReply httpExchange(const Endpoint& to, const std::string& method,
                              const std::string& target, const Headers& headers = {},
                              const std::string& body = "") {
  const int fd = connectTo(to);
  if (fd < 0)
    return {};
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& [name, value] : headers) {
    host = host || ::strcasecmp(name.c_str(), "Host") == 0;
    text += name + ": " + value + "\r\n";
  }
  if (!host)
    text += "Host: localhost\r\n";
  if (!body.empty() || method == "POST")
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0)
      break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parseReply(raw);
}

// "http://127.0.0.1:<port>/path?query" as the endpoint and the request target. Scanned by
// hand: a regular expression recurses once per character of a long query and can run out
// of stack.
inline std::pair<Endpoint, std::string> splitLoopbackUrl(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0)
    throw std::runtime_error("not a loopback URL: " + url);
  std::size_t at = prefix.size();
  while (at < url.size() && std::isdigit(static_cast<unsigned char>(url[at])))
    ++at;
  if (at == prefix.size() || (at < url.size() && url[at] != '/') ||
      url.find('#', at) != std::string::npos)
    throw std::runtime_error("not a loopback URL: " + url);
  Endpoint endpoint;
  endpoint.port = std::stoi(url.substr(prefix.size(), at - prefix.size()));
  return {endpoint, at < url.size() ? url.substr(at) : std::string("/")};
}

inline std::string formEncode(const saml::sp::Pairs& fields) {
  std::string out;
  for (const auto& [name, value] : fields)
    out +=
        (out.empty() ? "" : "&") + saml::sp::queryEscape(name) + "=" + saml::sp::queryEscape(value);
  return out;
}

inline std::string htmlUnescape(std::string text) {
  const std::pair<const char*, const char*> entities[] = {
      {"&#34;", "\""}, {"&quot;", "\""}, {"&#39;", "'"}, {"&#x27;", "'"},
      {"&lt;", "<"},   {"&gt;", ">"},    {"&amp;", "&"}};
  for (const auto& [entity, character] : entities) {
    for (std::size_t at = text.find(entity); at != std::string::npos;
         at = text.find(entity, at + 1))
      text.replace(at, std::strlen(entity), character);
  }
  return text;
}

// A page's form: its action and hidden fields.
struct HtmlForm {
  std::string action;
  saml::sp::Pairs fields;
  std::string field(const std::string& name) const { return saml::sp::firstValue(fields, name); }
};

// The text between `open` at or after `from` and the next `close`; `from` moves past it.
inline std::optional<std::string> textBetween(const std::string& page, const std::string& open,
                                              char close, std::size_t& from) {
  const std::size_t start = page.find(open, from);
  if (start == std::string::npos)
    return std::nullopt;
  const std::size_t end = page.find(close, start + open.size());
  if (end == std::string::npos)
    return std::nullopt;
  from = end + 1;
  return page.substr(start + open.size(), end - start - open.size());
}

inline HtmlForm readForm(const std::string& page) {
  HtmlForm form;
  const std::size_t formTag = page.find("<form");
  if (formTag != std::string::npos) {
    const std::string tag = page.substr(formTag, page.find('>', formTag) - formTag);
    std::size_t from = 0;
    if (auto action = textBetween(tag, "action=\"", '"', from))
      form.action = htmlUnescape(*action);
  }
  const std::string input = "<input type=\"hidden\" name=\"";
  for (std::size_t from = 0;;) {
    std::optional<std::string> name = textBetween(page, input, '"', from);
    if (!name)
      break;
    const std::string valueStart = " value=\"";
    if (page.compare(from, valueStart.size(), valueStart) != 0)
      continue;
    std::size_t at = from;
    if (auto value = textBetween(page, valueStart, '"', at)) {
      form.fields.emplace_back(htmlUnescape(*name), htmlUnescape(*value));
      from = at;
    }
  }
  return form;
}

// The query of a URL as pairs.
inline saml::sp::Pairs queryOf(const std::string& url) {
  const std::size_t mark = url.find('?');
  return mark == std::string::npos ? saml::sp::Pairs()
                                   : saml::sp::parseQuery(url.substr(mark + 1)).pairs;
}

// True when a listener could take `port` on every interface now.
inline bool portIsFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return free;
}

// The AuthnRequest XML of a redirect-binding URL.
inline std::string redirectRequestXml(const std::string& location) {
  const saml::sp::Pairs query = queryOf(location);
  return test_support::inflateAll(
      saml::sp::decodeBase64(saml::sp::firstValue(query, "SAMLRequest")).value(), -15);
}

// A child process started with fork and exec, its output in files, killed when dropped.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, bool pipeStdout = false) {
    out_ = dir_.file("stdout");
    err_ = dir_.file("stderr");
    test_support::ExecArguments exec(program, args, env);
    int pipeFds[2] = {-1, -1};
    if (pipeStdout && ::pipe2(pipeFds, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = pipeStdout ? pipeFds[1] : ::open(out_.c_str(), O_WRONLY | O_CREAT, 0600);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::execve(program.c_str(), exec.argv.data(), exec.envp.data());
      ::_exit(127);
    }
    if (pipeStdout) {
      ::close(pipeFds[1]);
      stdoutPipe_ = pipeFds[0];
    }
  }
  ~ChildProcess() {
    kill();
    if (stdoutPipe_ >= 0)
      ::close(stdoutPipe_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True once the process has ended; its exit status is then `status()`.
  bool exited() {
    if (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
      }
    }
    return pid_ <= 0;
  }
  int status() const { return status_; }
  void kill() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = 128 + SIGKILL;
    pid_ = -1;
  }
  // One line of the piped standard output, waiting at most 60 seconds.
  std::string readLine() {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      pollfd entry{stdoutPipe_, POLLIN, 0};
      if (::poll(&entry, 1, 200) <= 0)
        continue;
      char c = 0;
      if (::read(stdoutPipe_, &c, 1) != 1)
        break;
      if (c == '\n')
        return line;
      line += c;
    }
    return line;
  }
  std::string out() const { return testing_support::readFile(out_); }
  std::string err() const { return testing_support::readFile(err_); }

 private:
  testing_support::TempDir dir_;
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  int status_ = -1;
  int stdoutPipe_ = -1;
};

// The built `saml` program, started as `merrid` starts it: options, the shared secret in
// VX_SERVER_SAML_SECRET and, unless `tcp`, a socket path in VX_SERVER_SAML_SOCKET_PATH.
class SamlProgram {
 public:
  struct Launch {
    Launch(std::vector<std::string> arguments = {}) : args(std::move(arguments)) {}
    std::vector<std::string> args;
    std::string secret = kSecret;
    bool socket = true;
    // The socket's path; empty for one in a directory of the program's own.
    std::string socketPath;
    // More variables of the program's environment.
    std::map<std::string, std::string> environment;
  };

  explicit SamlProgram(std::vector<std::string> args) : SamlProgram(Launch{std::move(args)}) {}
  explicit SamlProgram(const Launch& launch) {
    std::map<std::string, std::string> env = launch.environment;
    env["VX_SERVER_SAML_SECRET"] = launch.secret;
    const std::string socketPath =
        launch.socketPath.empty() ? dir_.file("saml.sock") : launch.socketPath;
    endpoint_.socketPath = launch.socket ? socketPath : std::string();
    env["VX_SERVER_SAML_SOCKET_PATH"] = endpoint_.socketPath;
    // A port given as well wins, as it does for the program.
    for (std::size_t i = 0; i + 1 < launch.args.size(); ++i)
      if (launch.args[i] == "--listen-port")
        endpoint_.port = std::stoi(launch.args[i + 1]);
    if (endpoint_.port != 0)
      endpoint_.socketPath.clear();
    process_ = std::make_unique<ChildProcess>(VX_SAML, launch.args, env);
  }

  // Waits until the program accepts connections (true) or has ended (false).
  bool waitUntilListening() {
    Endpoint probe = endpoint_;
    if (probe.socketPath.empty() && probe.port == 0)
      probe.port = 8000;
    return testing_support::waitUntil(
               [&] {
                 if (process_->exited())
                   return true;
                 const int fd = connectTo(probe);
                 if (fd >= 0)
                   ::close(fd);
                 return fd >= 0;
               },
               std::chrono::seconds(60)) &&
           !process_->exited();
  }
  // Waits for the program to end; its status.
  int waitForExit() {
    testing_support::waitUntil([&] { return process_->exited(); }, std::chrono::seconds(60));
    return process_->status();
  }

  Endpoint endpoint() const { return endpoint_; }
  std::string out() const { return process_->out(); }
  std::string err() const { return process_->err(); }
  ChildProcess& process() { return *process_; }

 private:
  testing_support::TempDir dir_;
  Endpoint endpoint_;
  std::unique_ptr<ChildProcess> process_;
};

// A clock the test moves; it starts at 2030-01-01T00:00:00Z.
struct TestClock {
  std::shared_ptr<std::atomic<std::int64_t>> seconds =
      std::make_shared<std::atomic<std::int64_t>>(1893456000);

  saml::sp::Instant now() const { return saml::sp::Instant(std::chrono::seconds(seconds->load())); }
  void advance(std::chrono::seconds by) { *seconds += by.count(); }
  saml::sp::Clock clock() const {
    auto value = seconds;
    return [value] { return saml::sp::Instant(std::chrono::seconds(value->load())); };
  }
};

// The front of the program served in this process on a local socket, so that a test can
// inject the clock and reach the cache. The configuration is the test's to fill before
// `start()`.
class InProcessSaml {
 public:
  InProcessSaml() {
    cfg.clock = clock.clock();
    cfg.warnLogger = [](std::string_view, const std::vector<std::string>&) {};
  }
  ~InProcessSaml() { stop(); }

  void start(const std::string& secret = kSecret,
             const saml::sp::CacheConfig& cache = saml::sp::DefaultCacheConfig) {
    if (!cfg.ids)
      cfg.ids =
          std::make_shared<saml::sp::IdCache>(cache, clock.clock(), std::chrono::milliseconds(0));
    server_ = std::make_unique<saml::cmd::Server>(cfg, secret);
    endpoint_.socketPath = dir_.file("saml.sock");
    const core::Error error = server_->listenUnix(endpoint_.socketPath);
    if (error)
      throw std::runtime_error("listen: " + error.getMessage());
    thread_ = std::thread([this] { (void)server_->serve(); });
    testing_support::waitUntil([this] { return server_->running(); }, std::chrono::seconds(30));
  }
  void stop() {
    if (server_)
      server_->stop();
    if (thread_.joinable())
      thread_.join();
    server_.reset();
  }

  Endpoint endpoint() const { return endpoint_; }
  saml::sp::IdCache& cache() { return *cfg.ids; }

  saml::sp::Config cfg;
  TestClock clock;

 private:
  testing_support::TempDir dir_;
  Endpoint endpoint_;
  std::unique_ptr<saml::cmd::Server> server_;
  std::thread thread_;
};

// The web server's side: every request forwarded with the shared secret and the public base
// URI, and the browser's part of a login (following the helper's redirect or page to the
// identity provider, and posting the identity provider's page back).
class Merrid {
 public:
  explicit Merrid(Endpoint saml, std::string secret = kSecret, std::string baseUri = kPublicBase)
      : saml_(std::move(saml)), secret_(std::move(secret)), baseUri_(std::move(baseUri)) {}

  HttpReply send(const std::string& method, const std::string& target, const std::string& body = "",
                 Headers headers = {}) const {
    if (!secret_.empty())
      headers.emplace_back("X-Saml-Secret", secret_);
    if (!baseUri_.empty())
      headers.emplace_back("X-Saml-Base-Uri", baseUri_);
    if (method == "POST")
      headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return httpExchange(saml_, method, target, headers, body);
  }

  // The login start: GET of the base path with the caller's query.
  HttpReply startLogin(const std::string& query = "") const {
    return send("GET", query.empty() ? "/saml" : "/saml?" + query);
  }

  // Posts a response to the assertion consumer as the browser would.
  HttpReply postResponse(const std::string& samlResponse,
                         const std::string& relayState = "") const {
    return send("POST", "/saml/acs",
                formEncode({{"SAMLResponse", samlResponse}, {"RelayState", relayState}}));
  }
  HttpReply postForm(const HtmlForm& form) const {
    return send("POST", "/saml/acs", formEncode(form.fields));
  }

  // The browser at the identity provider: follows the helper's 301, or submits its POST page.
  static HttpReply toIdentityProvider(const HttpReply& start) {
    if (start.status == 301) {
      auto [endpoint, target] = splitLoopbackUrl(start.header("Location"));
      return httpExchange(endpoint, "GET", target);
    }
    const HtmlForm form = readForm(start.body);
    auto [endpoint, target] = splitLoopbackUrl(form.action);
    return httpExchange(endpoint, "POST", target,
                        {{"Content-Type", "application/x-www-form-urlencoded"}},
                        formEncode(form.fields));
  }

 private:
  Endpoint saml_;
  std::string secret_;
  std::string baseUri_;
};

// The pysaml2 identity provider of idp.py on loopback, started once for the test.
class PysamlIdp {
 public:
  PysamlIdp() {
    const Fixtures& f = Fixtures::get();
    process_ = std::make_unique<ChildProcess>(
        "/usr/bin/python3", std::vector<std::string>{VX_SAML_IDP, dirOf(f.path("idp.key"))},
        std::map<std::string, std::string>{}, true);
    const std::string line = process_->readLine();
    if (line.rfind("port ", 0) != 0)
      throw std::runtime_error("the identity provider did not start: " + process_->err());
    endpoint_.port = std::stoi(line.substr(5));
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(endpoint_.port) + path;
  }
  std::string entityID() const { return url("/metadata"); }

  // Sets how the next logins are answered; `settings` is a JSON object's members.
  void configure(const std::string& settings) {
    const HttpReply reply = httpExchange(endpoint_, "POST", "/configure", {}, "{" + settings + "}");
    if (reply.status != 200)
      throw std::runtime_error("configure failed: " + reply.body + process_->err());
  }
  HttpReply get(const std::string& target) const { return httpExchange(endpoint_, "GET", target); }
  std::string err() const { return process_->err(); }

 private:
  static std::string dirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

  Endpoint endpoint_;
  std::unique_ptr<ChildProcess> process_;
};

// What this process writes to standard error (file descriptor 2) while the object lives.
class StderrCapture {
 public:
  StderrCapture() : file_(dir_.file("stderr")) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    std::fflush(stderr);
    return testing_support::readFile(file_);
  }

 private:
  testing_support::TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

// A JSON string literal of `text`.
inline std::string jsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace saml_test

#endif  // SAML_TESTS_SAML_FLOW_SUPPORT_HPP
