// The built admin service as its callers meet it: a copy of the program in a temporary "bin/"
// beside "www-pannet/config" (the web root it finds from its own path), its configuration
// folder, its socket or its loopback port (in a network namespace of the test's own, as the
// port is fixed), and curl as the client.

#ifndef PANNET_TESTS_PANNET_SERVICE_SUPPORT_HPP
#define PANNET_TESTS_PANNET_SERVICE_SUPPORT_HPP

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ChildProcess.hpp>
#include <testing/ChildProgram.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WaitUntil.hpp>

#include "PannetTestSupport.hpp"

namespace pannet_test {

// A network namespace of `ip netns` with its loopback up, removed again.
class NetworkNamespace {
 public:
  NetworkNamespace() {
    static std::atomic<int> counter{0};
    name_ = "vx-pannet-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    ok_ =
        core::testing::runShell("ip netns add " + name_ + " && ip -n " + name_ + " link set lo up")
            .status == 0;
  }
  ~NetworkNamespace() {
    if (ok_)
      (void)core::testing::runShell("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // The command line that runs a program inside.
  std::string exec() const { return "ip netns exec " + name_ + " "; }

 private:
  std::string name_;
  bool ok_ = false;
};

struct HttpAnswer {
  int status = 0;
  std::string headers;
  std::string body;
  // A header's value (the first, in any letter case), or empty.
  std::string header(const std::string& name) const {
    std::istringstream lines(headers);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos &&
          ::strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0)
        return line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return {};
  }
};

inline std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The resident memory the process has ever used, in KiB.
inline long peakMemoryKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0)
      return std::atol(line.c_str() + 6);
  }
  return -1;
}

class Service {
 public:
  struct Options {
    Options(std::string program, std::vector<std::string> args = {}, bool socket = true,
            std::map<std::string, std::string> env = {})
        : program(std::move(program)), args(std::move(args)), socket(socket), env(std::move(env)) {}

    std::string program;
    std::vector<std::string> args;
    // Over the socket (owned by vx-alice) unless false: then on the fixed port, inside a
    // network namespace.
    bool socket;
    std::map<std::string, std::string> env;
    // A command the program runs under (the program and its arguments follow it).
    std::vector<std::string> wrapper;
    // The file-creation mask it starts with, when set.
    std::optional<mode_t> umask;
  };

  explicit Service(Options options) : options_(std::move(options)) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_.file("bin"));
    fs::create_directories(dir_.file("www-pannet/config/assets"));
    fs::create_directories(dir_.file("run"));
    fs::copy_file(options_.program, dir_.file("bin/pannet"));
    fs::permissions(dir_.file("bin/pannet"),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::ofstream(dir_.file("www-pannet/config/index.html")) << "<html>the pages</html>\n";
    std::ofstream(dir_.file("www-pannet/config/assets/app.js")) << "console.log(1);\n";
    std::ofstream(dir_.file("www-pannet/secret.txt")) << "outside the web root\n";
  }

  ~Service() { stop(); }

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const ConfigDir& config() const { return config_; }
  std::string socketPath() const { return dir_.file("run/pannet.sock"); }
  std::string dir() const { return dir_.str(); }
  std::string output() const { return testing_support::readFile(dir_.file("out")); }
  std::string errors() const { return testing_support::readFile(dir_.file("err")); }
  bool inNamespace() const { return !options_.socket; }
  const NetworkNamespace& network() const { return *network_; }

  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> env = {
        {"VEXMOOR_CONFIG_DIR", config_.path("")},
        {"HALVERY_SERVICE_USER", "vx-alice"},
        {"HALVERY_ADMIN_SOCKET_PATH", options_.socket ? socketPath() : ""},
    };
    for (const auto& [name, value] : options_.env)
      env[name] = value;
    return env;
  }

  // Starts the service; runs it to its end when `wait` (for modes that exit).
  void launch() {
    std::string program = dir_.file("bin/pannet");
    std::vector<std::string> args = options_.args;
    if (!options_.wrapper.empty()) {
      args.insert(args.begin(), program);
      args.insert(args.begin(), options_.wrapper.begin() + 1, options_.wrapper.end());
      program = options_.wrapper.front();
    }
    if (!options_.socket) {
      network_ = std::make_unique<NetworkNamespace>();
      args.insert(args.begin(), {"netns", "exec", networkName(), program});
      program = "/usr/sbin/ip";
    }
    test_support::ExecArguments exec(program, args, environment());
    const std::string out = dir_.file("out");
    const std::string err = dir_.file("err");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (options_.umask)
        ::umask(*options_.umask);
      ::execve(program.c_str(), exec.argv.data(), exec.envp.data());
      ::_exit(127);
    }
  }

  // Launches and waits until it answers; false (with its output in the test's failure) when
  // it ended first.
  bool start() {
    launch();
    const bool up = testing_support::waitUntil(
        [&] { return exited() || get("/api/config/v1/schema").status == 200; },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    if (!up || exited()) {
      ADD_FAILURE() << "the service did not start:\n" << output() << errors();
      return false;
    }
    return true;
  }

  // Runs the program to its end: its exit status.
  int run() {
    launch();
    return waitForExit();
  }

  bool exited() { return test_support::childEnded(&pid_, &exitCode_); }
  // The process started: the service, or its wrapper; inside a namespace `ip`, which becomes
  // the service.
  pid_t pid() const { return pid_; }

  int waitForExit() {
    if (!testing_support::waitUntil([&] { return exited(); }, std::chrono::seconds(60)))
      stop();
    return exitCode_;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!testing_support::waitUntil([&] { return exited(); }, std::chrono::seconds(30))) {
        ::kill(pid_, SIGKILL);
        (void)waitForExit();
      }
    }
  }

  // curl with the options (before the address), over the socket or, inside the namespace, on
  // the port; `runAs` runs curl as that account.
  HttpAnswer curl(const std::string& options, const std::string& path,
                  const std::string& runAs = "") const {
    testing_support::TempDir scratch;
    std::string command;
    if (!options_.socket)
      command += "ip netns exec " + networkName() + " ";
    if (!runAs.empty())
      command += "setpriv --reuid " + runAs + " --regid " + runAs + " --clear-groups ";
    command += "curl -s --path-as-is -o " + scratch.file("body") + " -D " +
               scratch.file("headers") + " -w '%{http_code}' " + options + " ";
    if (options_.socket)
      command +=
          "--unix-socket " + shellQuoted(socketPath()) + " " + shellQuoted("http://pannet" + path);
    else
      command += shellQuoted("http://localhost:3031" + path);
    if (!runAs.empty())
      ::chmod(scratch.str().c_str(), 0777);
    const core::testing::ShellResult result = core::testing::runShell(command);
    HttpAnswer answer;
    answer.status = std::atoi(result.output.c_str());
    answer.headers = testing_support::readFile(scratch.file("headers"));
    answer.body = testing_support::readFile(scratch.file("body"));
    return answer;
  }
  HttpAnswer get(const std::string& path) const { return curl("", path); }
  // Several may run at once: each body has a file of its own.
  HttpAnswer post(const std::string& path, const std::string& body) const {
    static std::atomic<int> counter{0};
    const std::string file = dir_.file("post-body-" + std::to_string(++counter));
    std::ofstream(file, std::ios::binary) << body;
    return curl("-X POST --data-binary @" + shellQuoted(file), path);
  }

 private:
  std::string networkName() const { return network_->name(); }

  Options options_;
  testing_support::TempDir dir_;
  ConfigDir config_;
  std::unique_ptr<NetworkNamespace> network_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

}  // namespace pannet_test

#endif  // PANNET_TESTS_PANNET_SERVICE_SUPPORT_HPP
