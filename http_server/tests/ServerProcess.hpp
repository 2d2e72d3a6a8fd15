// The test server program (tests/programs/TestServer.cpp) as a child process: started with
// the given arguments (optionally under `prlimit`), its endpoint read from its first line,
// its standard error kept in a file for assertions on the log, and stopped with SIGTERM.

#ifndef HTTP_SERVER_TESTS_SERVER_PROCESS_HPP
#define HTTP_SERVER_TESTS_SERVER_PROCESS_HPP

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <testing/ChildProgram.hpp>
#include <testing/TestSupport.hpp>

#include "ConnectionHarness.hpp"

namespace http_server_test {

// Waits (at most 30 s) until `done` holds; the caller asserts on the outcome.
inline bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// One figure of the test server's "/counts" answer ("<name> <value>" lines); -1 if absent.
inline long countOf(const std::string& counts, const std::string& name) {
  auto at = counts.find(name + " ");
  return at == std::string::npos ? -1 : std::stol(counts.substr(at + name.size() + 1));
}

// The program's path in the build tree (TestServerPath.cpp).
const char* testServerProgram();

class ServerProcess {
 public:
  // `prefix`: a command put in front of the program (for example prlimit and its options).
  explicit ServerProcess(const std::vector<std::string>& args,
                         const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> command = prefix;
    command.push_back(testServerProgram());
    command.insert(command.end(), args.begin(), args.end());
    test_support::ExecArguments exec(command.front(),
                                     std::vector<std::string>(command.begin() + 1, command.end()),
                                     {{"ASAN_OPTIONS", "detect_leaks=0"}});
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    const std::string errPath = dir_.file("stderr");
    pid_ = ::fork();
    if (pid_ == 0) {
      int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::execvpe(command.front().c_str(), exec.argv.data(), exec.envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    readEndpoint();
  }
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0)
      ::close(out_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Empty when the program did not start serving.
  const std::string& endpointText() const { return endpointText_; }
  bool serving() const { return !endpointText_.empty(); }
  Endpoint endpoint(Transport transport = Transport::Tcp) const {
    Endpoint endpoint;
    endpoint.transport = transport;
    if (transport == Transport::Unix)
      endpoint.path = endpointText_;
    else
      endpoint.port = static_cast<unsigned short>(
          std::stoi(endpointText_.substr(endpointText_.rfind(':') + 1)));
    return endpoint;
  }
  std::string url(const std::string& path) const { return "http://" + endpointText_ + path; }
  pid_t pid() const { return pid_; }
  std::string log() const { return testing_support::readFile(dir_.file("stderr")); }
  std::size_t logCount(const std::string& text) const {
    return testing_support::countOccurrences(log(), text);
  }

  // SIGTERM, then the exit status (128 + signal when it died of one).
  int terminate() {
    ::kill(pid_, SIGTERM);
    return wait();
  }
  // Waits for the program to end by itself; its exit status as terminate gives it.
  int wait() {
    if (!exited_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      exited_ = true;
    }
    return exitStatus_;
  }
  // How many descriptors the program has open.
  std::size_t openDescriptors() const {
    std::size_t count = 0;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
    if (dir == nullptr)
      return 0;
    while (dirent* entry = ::readdir(dir))
      count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
    return count;
  }

 private:
  void readEndpoint() {
    std::string text;
    // Start-up under the sanitizers can be slow; a program that fails ends its output.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < limit) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0)
        continue;
      char buffer[256];
      ssize_t n = ::read(out_, buffer, sizeof(buffer));
      if (n <= 0)
        break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string marker = "listening ";
    auto at = text.find(marker);
    if (at != std::string::npos)
      endpointText_ = text.substr(at + marker.size(), text.find('\n', at) - at - marker.size());
  }

  testing_support::TempDir dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  int exitStatus_ = -1;
  std::string endpointText_;
};

// One request on a fresh connection; everything the server sends until it closes.
inline std::string roundTrip(const Endpoint& endpoint, const std::string& request) {
  Client client(endpoint);
  client.send(request);
  return client.readAll();
}

inline std::string get(const Endpoint& endpoint, const std::string& uri,
                       const std::string& headers = "") {
  return roundTrip(endpoint, "GET " + uri + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n");
}

}  // namespace http_server_test

#endif  // HTTP_SERVER_TESTS_SERVER_PROCESS_HPP
