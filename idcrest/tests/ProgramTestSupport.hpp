// The built `idcrest` program as the tests run it: a child process with a chosen environment,
// its log on standard output collected in a file, and curl as its HTTP client over the local
// socket (or TCP). `RunningService` puts the product tables on SQLite or PostgreSQL, starts
// "serve" over them with the three tokens set, and waits until the socket answers.

#ifndef IDCREST_TESTS_PROGRAM_TEST_SUPPORT_HPP
#define IDCREST_TESTS_PROGRAM_TEST_SUPPORT_HPP

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <core/http/Util.hpp>
#include <testing/ChildProgram.hpp>
#include <testing/SpawnedProcess.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include <idcrest/Http.hpp>
#include <idcrest/QueryOptimizer.hpp>

#include "StoreTestSupport.hpp"

namespace idcrest::testing {

inline constexpr const char* kRequestKey = "request-key-Zq81x";
inline constexpr const char* kRootToken = "nss-root-token-Pd27";
inline constexpr const char* kUserToken = "nss-user-token-Lk55";
inline const std::string kShadowPassword =
    "urn:vexmoor:params:scim:schemas:extension:halvery:1.0:User:shadowPassword";

// Every variable the program reads: unset in the child unless the test sets it, so that the
// test process's own environment never leaks in.
inline const std::vector<std::string> kServiceVariables = {"HALVERY_IDCREST_REQUEST_KEY",
                                                           "HALVERY_IDCREST_NSS_ROOT_TOKEN",
                                                           "HALVERY_IDCREST_NSS_USER_TOKEN",
                                                           "HALVERY_IDCREST_SOCKET_PATH",
                                                           "HALVERY_IDCREST_HOME_DIR_ROOT",
                                                           "HALVERY_IDCREST_MAX_DB_CONNECTIONS",
                                                           "HALVERY_DB_CONNECTION_STRING",
                                                           "HALVERY_MKHOMEDIR",
                                                           "HALVERY_MIN_USER_ID",
                                                           "HALVERY_MIN_GROUP_ID",
                                                           "IDCREST_ENABLE_PROFILING"};

inline std::string authorization(const std::string& token) {
  return "Authorization: Bearer " + token;
}

// Percent-encoding of everything but unreserved characters, for query values.
inline std::string queryEncode(const std::string& text) {
  return core::http::util::percentEncode(text);
}

// One HTTP answer as curl printed it with -i.
struct HttpAnswer {
  int status = -1;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // What curl wrote to its standard error (empty on success).
  std::string failure;

  bool has(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0)
        return true;
    }
    return false;
  }
  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0)
        return value;
    }
    return std::string();
  }
};

// Splits curl's -i output; interim 1xx answers are skipped.
inline HttpAnswer parseAnswer(std::string text) {
  HttpAnswer answer;
  for (;;) {
    const std::size_t end = text.find("\r\n\r\n");
    if (text.rfind("HTTP/", 0) != 0 || end == std::string::npos)
      return answer;
    std::string head = text.substr(0, end);
    text.erase(0, end + 4);
    const std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    answer.status = std::atoi(statusLine.substr(statusLine.find(' ') + 1).c_str());
    if (answer.status >= 100 && answer.status < 200)
      continue;
    answer.headers.clear();
    std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
      std::size_t next = head.find("\r\n", at);
      if (next == std::string::npos)
        next = head.size();
      const std::string line = head.substr(at, next - at);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::size_t value = colon + 1;
        while (value < line.size() && line[value] == ' ')
          ++value;
        answer.headers.emplace_back(line.substr(0, colon), line.substr(value));
      }
      at = next + 2;
    }
    answer.body = text;
    return answer;
  }
}

// curl over the service's local socket, or over TCP to 127.0.0.1.
class Client {
 public:
  static Client Socket(std::string path) { return Client(std::move(path), 0); }
  static Client Tcp(int port) { return Client(std::string(), port); }

  // `target` is the path and query as sent; headers in curl's "Name: value" form.
  HttpAnswer request(const std::string& method, const std::string& target,
                     const std::vector<std::string>& headers = {},
                     const std::optional<std::string>& body = std::nullopt) const {
    std::vector<std::string> args{"-sS",          "-i",         "-g",
                                  "--path-as-is", "--max-time", std::to_string(maxSeconds_)};
    if (!socket_.empty()) {
      args.insert(args.end(), {"--unix-socket", socket_});
    }
    if (method == "HEAD")
      args.push_back("-I");
    else if (method != "GET" || body)
      args.insert(args.end(), {"-X", method});
    for (const std::string& header : headers)
      args.insert(args.end(), {"-H", header});
    if (body) {
      static std::atomic<int> counter{0};
      const std::string file = dir_->file("body-" + std::to_string(counter++));
      std::ofstream(file, std::ios::binary) << *body;
      args.insert(args.end(),
                  {"-H", "Content-Type: application/scim+json", "--data-binary", "@" + file});
    }
    args.push_back((socket_.empty() ? "http://127.0.0.1:" + std::to_string(port_)
                                    : std::string("http://localhost")) +
                   target);
    const test_support::ChildResult ran = test_support::runChild("/usr/bin/curl", args);
    HttpAnswer answer = parseAnswer(ran.out);
    answer.failure = ran.exitCode == 0 ? std::string() : ran.err;
    return answer;
  }

  // The same client, giving up on an answer after `seconds` (120 by default): the answer's
  // status is then -1.
  Client within(int seconds) const {
    Client bounded = *this;
    bounded.maxSeconds_ = seconds;
    return bounded;
  }

  HttpAnswer get(const std::string& target, const std::string& token) const {
    return request("GET", target, {authorization(token)});
  }
  HttpAnswer send(const std::string& method, const std::string& target, const std::string& token,
                  const std::string& body, std::vector<std::string> headers = {}) const {
    headers.push_back(authorization(token));
    return request(method, target, headers, body);
  }

 private:
  Client(std::string socket, int port)
      : socket_(std::move(socket)),
        port_(port),
        dir_(std::make_shared<testing_support::TempDir>()) {}
  std::string socket_;
  int port_ = 0;
  int maxSeconds_ = 120;
  std::shared_ptr<testing_support::TempDir> dir_;
};

// Whether something accepts connections on the local socket.
inline bool socketAnswers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// A raw connection to a local socket, for bytes curl would not send.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) const {
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void finishSending() const { ::shutdown(fd_, SHUT_WR); }
  // Everything until the server closes; `timedOut` tells whether 20 s passed first.
  std::string readAll(bool* timedOut = nullptr) const {
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (timedOut != nullptr)
        *timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      if (n <= 0)
        return text;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Until `count` answers with their bodies have arrived (each with a Content-Length).
  std::string readAnswers(int count) const {
    std::string text;
    char buffer[4096];
    while (count > 0) {
      const std::size_t end = text.find("\r\n\r\n", consumed_);
      if (end != std::string::npos) {
        const std::size_t length = text.find("Content-Length: ", consumed_);
        const std::size_t bodyBytes =
            length != std::string::npos && length < end ? std::stoul(text.substr(length + 16)) : 0;
        if (text.size() >= end + 4 + bodyBytes) {
          consumed_ = end + 4 + bodyBytes;
          --count;
          continue;
        }
      }
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0)
        return text;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    consumed_ = 0;
    return text;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  mutable std::size_t consumed_ = 0;
};

// The program as a child process.
class ServiceProcess {
 public:
  struct Setup {
    std::vector<std::string> args{"serve"};
    // Over kServiceVariables (all unset) and the test process's environment.
    std::map<std::string, std::string> env;
    // Standard input; /dev/null when empty.
    std::string input;
    // The program's first argument, when not its path.
    std::optional<std::string> argv0;
    // A program that runs the service (its arguments, then the service's path and arguments).
    std::vector<std::string> runner;
  };

  explicit ServiceProcess(Setup setup) {
    std::map<std::string, std::string> env;
    for (const std::string& name : kServiceVariables)
      env[name] = "";
    for (const auto& [name, value] : setup.env)
      env[name] = value;
    std::string program = VX_IDCREST_PROGRAM;
    std::vector<std::string> args = setup.args;
    if (!setup.runner.empty()) {
      program = setup.runner.front();
      std::vector<std::string> wrapped(setup.runner.begin() + 1, setup.runner.end());
      wrapped.push_back(VX_IDCREST_PROGRAM);
      wrapped.insert(wrapped.end(), args.begin(), args.end());
      args = wrapped;
    }
    test_support::ExecArguments exec(program, args, env);
    if (setup.argv0) {
      exec.argText[0] = *setup.argv0;
      exec.argv[0] = exec.argText[0].data();
    }
    const std::string inputFile = dir_.file("input");
    std::ofstream(inputFile, std::ios::binary) << setup.input;
    const std::string outFile = logPath();
    const std::string errFile = dir_.file("err");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = ::open(setup.input.empty() ? "/dev/null" : inputFile.c_str(), O_RDONLY);
      const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::execve(program.c_str(), exec.argv.data(), exec.envp.data());
      ::_exit(127);
    }
  }
  ~ServiceProcess() { kill(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string logPath() const { return dir_.file("out"); }
  std::string log() const { return testing_support::readFile(logPath()); }
  std::string errors() const { return testing_support::readFile(dir_.file("err")); }

  // Whether the process is still running.
  bool running() {
    if (exited_)
      return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }
  // Until the log holds the text; false when the process ended first (or after 30 s).
  bool waitForLog(const std::string& text) {
    return core::testing::waitUntil(
               [&] { return log().find(text) != std::string::npos || !running(); }) &&
           log().find(text) != std::string::npos;
  }
  // The exit status once the process has ended (128 + the signal when one ended it).
  int wait() {
    if (!exited_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }
  void kill() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

 private:
  testing_support::TempDir dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// The lines of the log that hold every one of the parts.
inline std::vector<std::string> logLines(const std::string& log,
                                         const std::vector<std::string>& parts) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos)
      end = log.size();
    const std::string line = log.substr(at, end - at);
    bool all = true;
    for (const std::string& part : parts)
      all = all && line.find(part) != std::string::npos;
    if (all)
      lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// The service over the product tables of one engine, started and answering.
class RunningService {
 public:
  struct Setup {
    std::map<std::string, std::string> env{};
    std::vector<std::string> runner{};
    // A PostgreSQL server of the test's own instead of the shared one.
    std::optional<testing_support::PgServer> server{};
    // Runs on the tables before the service starts.
    std::function<void(ProductTables&)> prepare{};
  };

  // `fixtures` is the folder of the tables' scripts; ready() is false when the engine is not
  // there (the calling test is then skipped or failed by ProductTables).
  RunningService(const std::string& fixtures, const std::string& engine)
      : RunningService(fixtures, engine, Setup{}) {}
  RunningService(const std::string& fixtures, const std::string& engine, Setup setup)
      : tables_(fixtures, engine, false, setup.server), socket_(dir_.file("idcrest.sock")) {
    if (!tables_.ready())
      return;
    if (setup.prepare)
      setup.prepare(tables_);
    std::filesystem::create_directory(homeRoot());
    ServiceProcess::Setup process;
    process.env = {{"HALVERY_IDCREST_SOCKET_PATH", socket_},
                   {"HALVERY_IDCREST_REQUEST_KEY", kRequestKey},
                   {"HALVERY_IDCREST_NSS_ROOT_TOKEN", kRootToken},
                   {"HALVERY_IDCREST_NSS_USER_TOKEN", kUserToken},
                   {"HALVERY_IDCREST_HOME_DIR_ROOT", dir_.file("home")}};
    for (const auto& [name, value] : setup.env)
      process.env[name] = value;
    if (tables_.pg() != nullptr) {
      process.env["HALVERY_DB_CONNECTION_STRING"] = tables_.pg()->connectionString();
      process.args = {"serve", "--db-provider", "postgresql", "--db-password", "stdin"};
      process.input = tables_.pg()->server().password + "\n";
    } else {
      process.args = {"serve", "--sqlite-file", tables_.file()};
    }
    process.runner = setup.runner;
    process_ = std::make_unique<ServiceProcess>(process);
    const bool up =
        core::testing::waitUntil([&] { return socketAnswers(socket_) || !process_->running(); });
    answering_ = up && process_->running();
    EXPECT_TRUE(answering_) << "the service did not start:\n"
                            << process_->log() << process_->errors();
  }

  bool ready() const { return answering_; }
  ProductTables& tables() { return tables_; }
  ServiceProcess& process() { return *process_; }
  const std::string& socketPath() const { return socket_; }
  Client client() const { return Client::Socket(socket_); }
  // The default home root the service was given.
  std::string homeRoot() const { return dir_.file("home"); }

 private:
  testing_support::TempDir dir_;
  ProductTables tables_;
  std::string socket_;
  std::unique_ptr<ServiceProcess> process_;
  bool answering_ = false;
};

// A JSON document of a test: parse failures fail the test and give an empty document.
inline rapidjson::Document parseJson(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  EXPECT_FALSE(document.HasParseError()) << text;
  if (document.HasParseError())
    document.SetObject();
  return document;
}

// The value at the JSON pointer as compact JSON text; empty when there is none.
inline std::string jsonAt(const std::string& text, const std::string& pointer) {
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  if (document.HasParseError())
    return std::string();
  const rapidjson::Value* value = rapidjson::Pointer(pointer.c_str()).Get(document);
  if (value == nullptr)
    return std::string();
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value->Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The JSON pointer of an attribute of the product's user extension in a User document.
inline std::string userExtensionPointer(const std::string& attribute) {
  return "/" + std::string(kUserExtensionURN) + "/" + attribute;
}

// A JSON text value as the text it stands for, escapes decoded (the JSON itself when it is no
// string).
inline std::string unquoted(const std::string& json) {
  rapidjson::Document document;
  document.Parse(json.c_str(), json.size());
  if (document.HasParseError() || !document.IsString())
    return json;
  return std::string(document.GetString(), document.GetStringLength());
}

// The text with ASCII letters in upper case.
inline std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The id of a created resource (fails the test when the create did not answer 201).
inline std::string createdId(const HttpAnswer& answer) {
  EXPECT_EQ(answer.status, 201) << answer.body << answer.failure;
  return unquoted(jsonAt(answer.body, "/id"));
}

}  // namespace idcrest::testing

#endif  // IDCREST_TESTS_PROGRAM_TEST_SUPPORT_HPP
