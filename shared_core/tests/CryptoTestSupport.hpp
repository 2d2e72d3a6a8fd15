// Helpers for the crypto tests: hex conversion, running the openssl command-line tool, and a
// log destination that keeps the lines it is given.

#ifndef SHARED_CORE_TESTS_CRYPTO_TEST_SUPPORT_HPP
#define SHARED_CORE_TESTS_CRYPTO_TEST_SUPPORT_HPP

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/Error.hpp>
#include <shared_core/ILogDestination.hpp>
#include <shared_core/Logger.hpp>

// Lets crypto tests compare results with known bytes, with what the openssl tool produces and with
// what reaches the log. Binary data is held as Bytes, goes to the tool as hex arguments or files,
// and comes back through files, because the child's output is not captured. A ScopedLogCapture
// registers a CaptureDestination with the logger when built and removes it when destroyed, so a
// test counts the lines logged while that object lives.
extern char** environ;

namespace crypto_test {

// The generic EINVAL error that the crypto functions give for bad input, with its message.
inline void expectGenericInvalid(const core::Error& error, const std::string& message) {
  // EXPECT rather than ASSERT, so a wrong name does not hide a wrong code or message.
  EXPECT_EQ(error.getName(), "generic");
  EXPECT_EQ(error.getCode(), EINVAL);
  EXPECT_EQ(error.getMessage(), message);
}

using Bytes = std::vector<unsigned char>;

// Takes two digits at a time: "0aff" gives 0x0A, 0xFF. An odd last digit is left out, and
// std::stoi throws on a pair that does not start with a number.
inline Bytes fromHex(const std::string& hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

inline std::string toHex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    // High half first, the order fromHex reads: 0xA5 becomes 'a', then '5'.
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 0x0F]);
  }
  return hex;
}

inline Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty result.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `openssl` with `args` as a child process; its exit status, or -1 when it did not run.
inline int runOpenssl(const std::vector<std::string>& args) {
  std::vector<std::string> all{"openssl"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `all`, so that vector must not change before the spawn.
  // The loop variable is non-const because argv needs writable char pointers.
  for (auto& arg : all)
    argv.push_back(arg.data());
  // The argument list has no length; a null pointer marks its end.
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Finds openssl through PATH and hands it this process's environment. The call returns an error
  // number, not -1, when it fails.
  if (::posix_spawnp(&pid, "openssl", nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  int status = 0;
  // Waiting also reaps the child. One ended by a signal has no exit status and so counts as -1.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

class CaptureDestination : public core::log::ILogDestination {
 public:
  explicit CaptureDestination(const std::string& id)
      : ILogDestination(id, core::log::LogLevel::DEBUG, core::log::LogMessageFormatType::PRETTY,
                        false) {}

  void refresh(const core::log::RefreshParams&) override {}

  void writeLog(core::log::LogLevel level, const std::string& message) override {
    // Levels are compared as numbers: a line numerically above this destination's own level is
    // dropped.
    if (static_cast<int>(level) > static_cast<int>(getLogLevel()))
      return;
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.emplace_back(level, message);
  }

  // Lines of `level` whose text holds `text`.
  int count(core::log::LogLevel level, const std::string& text) const {
    std::lock_guard<std::mutex> guard(mutex_);
    int n = 0;
    for (const auto& [lineLevel, line] : lines_) {
      if (lineLevel == level && line.find(text) != std::string::npos)
        ++n;
    }
    return n;
  }

  // An empty text is found at the start of every line, so only the level decides.
  int count(core::log::LogLevel level) const { return count(level, std::string()); }

  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
  }

 private:
  // Mutable so that the const count() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::pair<core::log::LogLevel, std::string>> lines_;
};

// Registers a capturing destination for the lifetime of the object.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(const std::string& id)
      : destination_(std::make_shared<CaptureDestination>(id)) {
    core::log::addLogDestination(destination_);
  }
  ~ScopedLogCapture() { core::log::removeLogDestination(destination_->getId()); }
  // With a copy, the first of the two to be destroyed would end the capture for the other, as both
  // remove the same id.
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  CaptureDestination& operator*() const { return *destination_; }
  CaptureDestination* operator->() const { return destination_.get(); }

 private:
  std::shared_ptr<CaptureDestination> destination_;
};

}  // namespace crypto_test

#endif  // SHARED_CORE_TESTS_CRYPTO_TEST_SUPPORT_HPP
