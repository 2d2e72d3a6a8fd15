// Helpers for the file path tests: a log destination that keeps every line, and a way to run
// checks in a child process (as another account, or with its own environment).

#ifndef SHARED_CORE_TESTS_FILE_PATH_TEST_SUPPORT_HPP
#define SHARED_CORE_TESTS_FILE_PATH_TEST_SUPPORT_HPP

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <shared_core/ILogDestination.hpp>
#include <shared_core/Logger.hpp>

namespace core::test {

// Keeps every line it is handed, with its level. Registered for the life of the object.
class CapturedLog {
 public:
  CapturedLog() : destination_(std::make_shared<Destination>(nextId())) {
    log::addLogDestination(destination_);
  }
  ~CapturedLog() { log::removeLogDestination(destination_->getId()); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> lines(log::LogLevel level) const {
    std::lock_guard<std::mutex> guard(destination_->mutex);
    std::vector<std::string> found;
    for (const auto& [lineLevel, line] : destination_->lines) {
      if (lineLevel == level)
        found.push_back(line);
    }
    return found;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> guard(destination_->mutex);
    return destination_->lines.size();
  }
  void clear() {
    std::lock_guard<std::mutex> guard(destination_->mutex);
    destination_->lines.clear();
  }

 private:
  struct Destination : log::ILogDestination {
    explicit Destination(const std::string& id)
        : ILogDestination(id, log::LogLevel::TRACE, log::LogMessageFormatType::PRETTY, false) {}
    void refresh(const log::RefreshParams&) override {}
    void writeLog(log::LogLevel level, const std::string& message) override {
      std::lock_guard<std::mutex> guard(mutex);
      lines.emplace_back(level, message);
    }
    std::mutex mutex;
    std::vector<std::pair<log::LogLevel, std::string>> lines;
  };

  static std::string nextId() {
    static std::atomic<int> counter{0};
    return "file-path-test-capture-" + std::to_string(counter++);
  }

  std::shared_ptr<Destination> destination_;
};

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs `check` in a forked child and answers what it reported: the empty text when every
// expectation held, otherwise the child's description of what did not. With an account
// name the child first switches to that account for good, so that mode bits apply to it.
inline std::string runInChild(const std::function<std::string()>& check,
                              const char* account = nullptr) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (account != nullptr) {
    struct passwd* entry = ::getpwnam(account);
    if (entry == nullptr)
      return std::string("no account ") + account;
    uid = entry->pw_uid;
    gid = entry->pw_gid;
  }

  int fds[2];
  if (::pipe(fds) != 0)
    return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0)
    return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    if (account != nullptr &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      report = "could not switch to the account";
    } else {
      try {
        report = check();
      } catch (...) {
        report = "the check threw";
      }
    }
    std::size_t written = 0;
    while (written < report.size()) {
      ssize_t n = ::write(fds[1], report.data() + written, report.size() - written);
      if (n <= 0)
        break;
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }

  ::close(fds[1]);
  std::string report;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0)
    report.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    report += " (child ended abnormally, status " + std::to_string(status) + ")";
  return report;
}

// Collects failed expectations inside a child as text.
class ChildReport {
 public:
  void expect(bool condition, const std::string& what) {
    if (!condition)
      text_ += what + "; ";
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace core::test

#endif  // SHARED_CORE_TESTS_FILE_PATH_TEST_SUPPORT_HPP
