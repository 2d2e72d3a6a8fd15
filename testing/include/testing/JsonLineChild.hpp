// A fake server of the tests run as a child (Debian's /usr/bin/python3 and a script): it prints
// one JSON object on its first output line (its ports and files), then answers every JSON
// command line written to its standard input with one JSON line. Destroying the object closes
// that input, which ends the child, and waits for it.

#ifndef TESTING_JSON_LINE_CHILD_HPP
#define TESTING_JSON_LINE_CHILD_HPP

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include <shared_core/json/Json.hpp>

namespace test_support {

class JsonLineChild {
 public:
  // Runs /usr/bin/python3 with `arguments` (the script first); `what` names it in errors.
  JsonLineChild(const std::vector<std::string>& arguments, const std::string& what) : what_(what) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {"python3"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0)
      throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // Debian's python3 and its packages, whatever python3 comes first on PATH.
      ::execv("/usr/bin/python3", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    core::json::Value first;
    const std::string line = readLine();
    if (line.empty() || first.parse(line) || !first.isObject())
      throw std::runtime_error(what_ + " did not start: " + line);
    info_ = first.getObject();
  }

  ~JsonLineChild() {
    ::close(toChild_);
    ::close(fromChild_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  JsonLineChild(const JsonLineChild&) = delete;
  JsonLineChild& operator=(const JsonLineChild&) = delete;

  // The first line.
  core::json::Object& info() { return info_; }

  // One command (a JSON object's text) and the child's reply; a reply that is no object, or
  // (with `refuseErrors`) one with an "error" member, throws.
  core::json::Object control(const std::string& command, bool refuseErrors = false) {
    std::string line = command + "\n";
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t wrote = ::write(toChild_, line.data() + done, line.size() - done);
      if (wrote < 0 && errno == EINTR)
        continue;
      if (wrote <= 0)
        throw std::runtime_error(what_ + " is gone");
      done += static_cast<std::size_t>(wrote);
    }
    core::json::Value reply;
    const std::string text = readLine();
    if (reply.parse(text) || !reply.isObject() ||
        (refuseErrors && reply.getObject().hasMember("error")))
      throw std::runtime_error("bad reply from " + what_ + ": " + text);
    return reply.getObject();
  }

 private:
  std::string readLine() {
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t got = ::read(fromChild_, chunk, sizeof(chunk));
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        return std::string();
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  std::string what_;
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffer_;
  core::json::Object info_;
};

}  // namespace test_support

#endif  // TESTING_JSON_LINE_CHILD_HPP
