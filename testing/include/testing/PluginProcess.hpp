// Runs a plugin program as the launcher does: its standard input and output on pipes, its
// standard error in a file. Frames are written whole, split at given byte counts or batched
// into one write, and read back with a deadline.

#ifndef TESTING_PLUGIN_PROCESS_HPP
#define TESTING_PLUGIN_PROCESS_HPP

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <launcher_protocol/PluginMessageHandler.hpp>

#include <testing/TestSupport.hpp>

namespace test_support {

class PluginProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `program` with `arguments` and this process's environment plus `environment`
  // ("NAME=value" entries, which win); check isRunning. Frames longer than `maxFrameSize` end
  // the reading, as they end a plugin's.
  PluginProcess(const std::string& program, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment = {},
                std::uint32_t maxFrameSize =
                    job_launcher::plugins::PluginMessageHandler::kDefaultMaxMessageSize)
      : stderrPath_(dir_.file("stderr.log")), framing_(maxFrameSize) {
    // A plugin that has gone must show up as a failed write, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0)
      return;
    if (::pipe2(output, O_CLOEXEC) != 0) {
      ::close(input[0]);
      ::close(input[1]);
      return;
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (std::string& argument : argv)
      args.push_back(argument.data());
    args.push_back(nullptr);
    std::vector<std::string> env = environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('=') + 1);
      bool overridden = false;
      for (const std::string& extra : environment)
        overridden = overridden || extra.rfind(name, 0) == 0;
      if (!overridden)
        env.push_back(text);
    }
    std::vector<char*> envp;
    for (std::string& entry : env)
      envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      const int errFd = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(input[0], STDIN_FILENO);
      ::dup2(output[1], STDOUT_FILENO);
      if (errFd >= 0)
        ::dup2(errFd, STDERR_FILENO);
      ::execve(program.c_str(), args.data(), envp.data());
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    stdin_ = input[1];
    stdout_ = output[0];
    if (pid_ < 0) {
      closeStdin();
      ::close(stdout_);
      stdout_ = -1;
    }
  }

  ~PluginProcess() {
    closeStdin();
    if (pid_ > 0 && !exitStatus_) {
      ::kill(pid_, SIGKILL);
      waitForExit(std::chrono::seconds(10));
    }
    if (stdout_ >= 0)
      ::close(stdout_);
  }

  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  bool isRunning() const { return pid_ > 0 && !exitStatus_; }

  // Writes raw bytes in one write call (as one chunk, as far as the pipe allows).
  bool writeBytes(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t written = ::write(stdin_, bytes.data() + done, bytes.size() - done);
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        return false;
      done += static_cast<std::size_t>(written);
    }
    return true;
  }

  bool writeFrame(const std::string& payload) {
    return writeBytes(job_launcher::plugins::PluginMessageHandler::formatMessage(payload));
  }

  // All frames in one write.
  bool writeFrames(const std::vector<std::string>& payloads) {
    std::string bytes;
    for (const std::string& payload : payloads)
      bytes += job_launcher::plugins::PluginMessageHandler::formatMessage(payload);
    return writeBytes(bytes);
  }

  // The frame in pieces of the given sizes (the rest in a last piece), with a pause between
  // pieces so that the plugin reads them separately.
  bool writeSplit(const std::string& payload, const std::vector<std::size_t>& sizes,
                  std::chrono::milliseconds pause = std::chrono::milliseconds(20)) {
    const std::string frame = job_launcher::plugins::PluginMessageHandler::formatMessage(payload);
    std::size_t offset = 0;
    for (std::size_t size : sizes) {
      if (!writeBytes(frame.substr(offset, size)))
        return false;
      offset += size;
      std::this_thread::sleep_for(pause);
    }
    return offset >= frame.size() || writeBytes(frame.substr(offset));
  }

  void closeStdin() {
    if (stdin_ >= 0)
      ::close(stdin_);
    stdin_ = -1;
  }

  // The next frame's payload, or nothing when none completes within `timeout` or the pipe
  // ends. `pause` comes after each read of the pipe (a slow reader).
  std::optional<std::string> readFrame(std::chrono::milliseconds timeout,
                                       std::chrono::milliseconds pause = {}) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (pending_.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || stdout_ < 0)
        return std::nullopt;
      pollfd fd{stdout_, POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready <= 0)
        return std::nullopt;
      char buffer[65536];
      const ssize_t got = ::read(stdout_, buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        return std::nullopt;
      if (pause.count() > 0)
        std::this_thread::sleep_for(pause);
      std::vector<std::string> messages;
      if (framing_.handleBytes(buffer, static_cast<std::size_t>(got), &messages))
        return std::nullopt;
      pending_.insert(pending_.end(), messages.begin(), messages.end());
    }
    std::string next = std::move(pending_.front());
    pending_.pop_front();
    return next;
  }

  // Every frame that arrives within `window`.
  std::vector<std::string> readFramesFor(std::chrono::milliseconds window) {
    std::vector<std::string> frames;
    const Clock::time_point end = Clock::now() + window;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0)
        break;
      if (std::optional<std::string> frame = readFrame(left))
        frames.push_back(*frame);
    }
    return frames;
  }

  // Standard output as plain bytes until the program closes it or `timeout` passes; for
  // output that is not framed.
  std::string readRawUntilClosed(std::chrono::milliseconds timeout) {
    std::string text;
    const Clock::time_point deadline = Clock::now() + timeout;
    while (stdout_ >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0)
        break;
      pollfd fd{stdout_, POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready <= 0)
        break;
      char buffer[4096];
      const ssize_t got = ::read(stdout_, buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

  pid_t pid() const { return pid_; }

  void terminate() {
    if (isRunning())
      ::kill(pid_, SIGTERM);
  }

  // The exit code, or nothing when the program did not exit (normally) within `timeout`.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!exitStatus_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exitStatus_ = status;
        break;
      }
      if (done < 0 && errno != EINTR)
        return std::nullopt;
      if (Clock::now() >= deadline)
        return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!WIFEXITED(*exitStatus_))
      return std::nullopt;
    return WEXITSTATUS(*exitStatus_);
  }

  std::string stderrText() const { return testing_support::readFile(stderrPath_); }

  // How many times `text` occurs in standard error.
  std::size_t stderrCount(const std::string& text) const {
    return testing_support::countOccurrences(stderrText(), text);
  }

 private:
  testing_support::TempDir dir_;
  std::string stderrPath_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::optional<int> exitStatus_;
  job_launcher::plugins::PluginMessageHandler framing_;
  std::deque<std::string> pending_;
};

}  // namespace test_support

#endif  // TESTING_PLUGIN_PROCESS_HPP
