// The standard-error and system-log destinations, watched from outside the process where the
// terminal, the pipe or the system log matters.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/StderrLogDestination.hpp>
#include <shared_core/system/SyslogDestination.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

namespace {

using core::log::LogLevel;
using core::log::LogMessageFormatType;

struct ProcessOutput {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `argv` with stdin from /dev/null and stdout and stderr into files (never a terminal).
ProcessOutput run(const std::vector<std::string>& argv) {
  testing_support::TempDir dir;
  const std::string outPath = dir.file("out");
  const std::string errPath = dir.file("err");
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> args;
    for (const auto& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ProcessOutput result;
  ::waitpid(pid, &result.status, 0);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

// Standard error of this process goes into a pipe while the object lives.
class StderrCapture {
 public:
  StderrCapture() {
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  ~StderrCapture() { restore(); }

  std::string take() {
    restore();
    std::string text;
    char buffer[4096];
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof(buffer))) > 0;)
      text.append(buffer, static_cast<size_t>(n));
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0)
      return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fds_[1]);
    saved_ = -1;
  }
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(StderrLogDestinationTest, WritesWantedLinesUnchanged) {
  core::log::StderrLogDestination destination("stderr", LogLevel::WARNING,
                                              LogMessageFormatType::PRETTY, true);
  EXPECT_EQ(destination.getId(), "stderr");
  EXPECT_TRUE(destination.isReloadable());

  StderrCapture capture;
  destination.writeLog(LogLevel::INFO, "info line\n");
  destination.writeLog(LogLevel::ERROR, "error line\n");
  destination.writeLog(LogLevel::WARNING, "warning; line\n");
  EXPECT_EQ(capture.take(), "error line\nwarning; line\n");
  EXPECT_EQ(destination.getLogLevel(), LogLevel::WARNING);
}

TEST(SyslogDestinationTest, PriorityTable) {
  EXPECT_EQ(core::system::syslogPriority(LogLevel::ERROR), 3);
  EXPECT_EQ(core::system::syslogPriority(LogLevel::WARNING), 4);
  EXPECT_EQ(core::system::syslogPriority(LogLevel::INFO), 6);
  EXPECT_EQ(core::system::syslogPriority(LogLevel::DEBUG), 7);
  EXPECT_EQ(core::system::syslogPriority(LogLevel::TRACE), 6);
  EXPECT_EQ(core::system::syslogPriority(LogLevel::OFF), 6);
}

// "<PRI>" + header + "ident[pid]: " + message, as the C library sends it.
struct Datagram {
  int priority = -1;
  std::string ident;
  std::string message;
};

std::vector<Datagram> datagrams(const std::string& output, std::string* pid) {
  std::vector<Datagram> result;
  std::istringstream lines(output);
  const std::regex form(R"(DGRAM <(\d+)>.*? ([^ ]+)\[(\d+)\]: (.*))");
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("PID ", 0) == 0)
      *pid = line.substr(4);
    std::smatch match;
    if (std::regex_match(line, match, form)) {
      if (match[3] != *pid)
        ADD_FAILURE() << "pid missing from " << line;
      result.push_back({std::stoi(match[1]), match[2], match[4]});
    }
  }
  return result;
}

TEST(SyslogDestinationTest, LinesReachTheSystemLogWithoutPrefix) {
  VX_REQUIRE_ROOT();
  ProcessOutput probe = run({VX_LOG_PROBE_PATH, "syslog"});
  ASSERT_EQ(probe.status, 0) << probe.err;
  // Standard error is a file here, not a terminal: no copies.
  EXPECT_EQ(probe.err, "");

  std::string pid;
  std::vector<Datagram> got = datagrams(probe.out, &pid);
  const int user = 8;  // LOG_USER
  const std::vector<std::tuple<int, std::string, std::string>> expected = {
      {user + 6, "vx-probe", "TRACE trace line\\n"},
      {user + 3, "vx-probe", "ERROR error line\\n"},
      {user + 6, "vx-probe", "no bracket at all\\n"},
      {user + 7, "vx-probe", R"(y","level":"DEBUG"}\n)"},
      {user + 4, "vx-probe", "[p]no-blank WARNING kept\\n"},
      {user + 6, "vx-probe", "INFO cr\\rsecond] part\\n"},
      {user + 4, "vx-probe", "WARNING kept by level\\n"},
      {user + 6, "vx-logger", "INFO through the logger\\n"},
      {user + 4, "vx-oneshot", "one shot"},
  };
  ASSERT_EQ(got.size(), expected.size() + 1) << probe.out;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].priority, std::get<0>(expected[i]));
    EXPECT_EQ(got[i].ident, std::get<1>(expected[i]));
    EXPECT_EQ(got[i].message, std::get<2>(expected[i]));
  }
  // After writeToSystemLog the log was closed, so the identity is the default again.
  EXPECT_NE(got.back().ident, "vx-oneshot");
  EXPECT_EQ(got.back().message, "after the one-shot write");
}

TEST(SyslogDestinationTest, TerminalGetsTheWholeLine) {
  VX_REQUIRE_ROOT();
  if (::access("/usr/bin/script", X_OK) != 0)
    GTEST_SKIP() << "needs script (bsdutils)";
  // script runs the probe with a terminal as its standard error.
  ProcessOutput probe = run({"/usr/bin/script", "-q", "-e", "-c",
                             std::string(VX_LOG_PROBE_PATH) + " syslog", "/dev/null"});
  ASSERT_EQ(probe.status, 0) << probe.out << probe.err;
  EXPECT_NE(probe.out.find("2024-05-01T10:00:00Z [vx-probe] TRACE trace line"), std::string::npos)
      << probe.out;
  EXPECT_NE(probe.out.find("2024-05-01T10:00:00Z [vx-probe] INFO through the logger"),
            std::string::npos);
  EXPECT_EQ(probe.out.find("dropped by level"), std::string::npos);
  EXPECT_NE(probe.out.find("DGRAM <14>"), std::string::npos);
}

TEST(StderrLogDestinationTest, LinesFromManyThreadsStayWhole) {
  const int threads = 8;
  const int lines = 40;
  ProcessOutput probe =
      run({VX_LOG_PROBE_PATH, "stderr-threads", std::to_string(threads), std::to_string(lines)});
  ASSERT_EQ(probe.status, 0);

  const std::regex form(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z \[\] INFO thread (\d+) line (\d+) x{6000} end)");
  std::set<std::pair<int, int>> seen;
  std::istringstream in(probe.err);
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, form)) << line.substr(0, 200);
    seen.emplace(std::stoi(match[2]), std::stoi(match[3]));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(threads * lines));
}

}  // namespace
