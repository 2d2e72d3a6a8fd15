// Logging set-up as the programs do it, in a child program built for the tests: initialisers,
// reload on a real SIGHUP, the terminal notice under `script`, and a broken logging.conf.

#include <core/system/LogSetup.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include <testing/ChildProgram.hpp>

namespace {

// The path of the child program comes from a macro that the build has to define; every child in
// these tests runs this program, directly or through script.
const std::string kLogSetupProgram = VX_LOG_SETUP_PROGRAM;

// The logging variables of this process must not leak into the children.
std::map<std::string, std::string> childEnvironment(const std::string& configDir) {
  // Each logging variable is given an explicit value. Only VEXMOOR_CONFIG_DIR has content, so the
  // logging.conf a test writes into its temporary directory is the one the child finds.
  return {{"VEXMOOR_CONFIG_DIR", configDir},
          {"XDG_CONFIG_DIRS", ""},
          {"VX_LOG_LEVEL", ""},
          {"VX_LOGGER_TYPE", ""},
          {"VX_LOG_MESSAGE_FORMAT", ""},
          {"VX_LOG_DIR", ""},
          {"VX_LOG_CONF_FILE", ""}};
}

void writeFile(const std::string& path, const std::string& text) {
  // The stream is a temporary that closes at the end of the statement, so the whole text is in the
  // file before the caller goes on to start a child or send a signal. Truncating matters when a
  // shorter text replaces a longer one.
  std::ofstream(path, std::ios::trunc) << text;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A last line without a line feed still counts, and a final line feed adds no empty line:
  // "a\nb\n" and "a\nb" both give two lines, and empty text gives none.
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// True when one single line holds all the parts, in any order. Parts spread over several lines do
// not count, so a level and a message must belong to the same log entry.
bool hasLine(const std::string& text, const std::vector<std::string>& parts) {
  for (const std::string& line : linesOf(text)) {
    bool all = true;
    for (const std::string& part : parts)
      all = all && line.find(part) != std::string::npos;
    if (all)
      return true;
  }
  return false;
}

// The child program with a pipe on stdin and on stdout, stderr in a file, talked to line by
// line: every wait is for a line the child writes, never for time.
class InteractiveChild {
 public:
  InteractiveChild(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& errPath) {
    int in[2], out[2];
    // On failure the members keep their initial values: readLine then gives empty lines and the
    // destructor finds no child to stop.
    if (::pipe(in) != 0 || ::pipe(out) != 0)
      return;
    // The argument and environment arrays are built before the fork, so the child has only system
    // calls to make between fork and execve.
    test_support::ExecArguments exec(kLogSetupProgram, args, env);

    pid_ = ::fork();
    if (pid_ == 0) {
      // The child closes its copy of in[1] as well: while it held that write end open, closing the
      // input in the parent would never give it end of input. If execve fails it leaves with 127
      // and must not return into the test code.
      int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      ::execve(kLogSetupProgram.c_str(), exec.argv.data(), exec.envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // With out[1] closed on this side, the child's exit ends the output, and readLine returns
    // instead of blocking on a pipe the parent itself holds open.
    toChild_ = in[1];
    fromChild_ = ::fdopen(out[0], "r");
  }

  // A failed ASSERT leaves the test early, so the destructor also has to end a child that is still
  // running and collect it.
  ~InteractiveChild() {
    closeInput();
    if (fromChild_ != nullptr)
      ::fclose(fromChild_);
    // After wait() the process id is free for reuse, so a signal sent to it then could reach some
    // other process.
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // The next line the child writes; empty at end of output.
  std::string readLine() {
    std::string line;
    if (fromChild_ == nullptr)
      return line;
    // The line feed is consumed but not stored, so an empty line and the end of output look the
    // same to the caller. The character is kept in an int because EOF must differ from every byte
    // value.
    for (int c; (c = std::fgetc(fromChild_)) != EOF && c != '\n';)
      line.push_back(static_cast<char>(c));
    return line;
  }

  // Writes straight to the pipe without a buffer, so the child can read the line at once and a
  // following readLine does not wait for text still held here.
  void send(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(toChild_, text.data(), text.size()));
  }

  // May be called more than once: a test calls it to end the child and the destructor calls it
  // again. The -1 keeps the second call from closing a descriptor number that may be in use
  // elsewhere by then.
  void closeInput() {
    if (toChild_ >= 0)
      ::close(toChild_);
    toChild_ = -1;
  }

  // The exit code, or 128 + the signal that ended the child.
  int wait() {
    // This blocks until the child ends, so the input is closed first to let it finish. A normal
    // exit with 0 gives 0, and a child ended by SIGKILL, signal 9, gives 137.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  // Positive only once the fork has worked; the destructor signals nothing otherwise.
  pid_t pid_ = -1;
  int toChild_ = -1;
  FILE* fromChild_ = nullptr;
  bool waited_ = false;
};

// Signal n is bit n - 1 of the mask. SIGHUP is 1, so its bit is the lowest: "1" gives true and "2"
// gives false. Text that is no hexadecimal number makes stoull throw, so callers first check that
// the child sent its masks.
bool sighupInMask(const std::string& hexMask) {
  return (std::stoull(hexMask, nullptr, 16) & (1ull << (SIGHUP - 1))) != 0;
}

std::string notice(const std::string& confPath, const std::string& target) {
  return "TTY detected. Printing informational message about logging configuration. "
         "Logging configuration loaded from '" +
         confPath + "'. Logging to '" + target + "'.\n";
}

}  // namespace

// One child goes through three rounds: the starting settings, a valid change and a rejected one.
// Its stdout carries the answers the test waits for, its stderr file the log lines.
TEST(LogSetup, ReloadOnSighup) {
  testing_support::TempDir dir;
  const std::string conf = dir.file("logging.conf");
  const std::string errPath = dir.file("stderr");
  writeFile(conf, "[*]\nlogger-type=stderr\n");

  InteractiveChild child({"reload", "vx-reload-test"}, childEnvironment(dir.str()), errPath);
  // SIGHUP is blocked in the main thread and in a thread it started later.
  const std::vector<std::string> ready = linesOf(child.readLine());
  // An empty answer gives no lines at all, and ready[0] would then read past the vector; with ""
  // instead, the check of the word below fails cleanly.
  std::istringstream words(ready.empty() ? "" : ready[0]);
  std::string word, mainMask, laterMask;
  words >> word >> mainMask >> laterMask;
  ASSERT_EQ("ready", word);
  EXPECT_TRUE(sighupInMask(mainMask)) << mainMask;
  EXPECT_TRUE(sighupInMask(laterMask)) << laterMask;

  child.send("log");
  // The log file is read only after this answer, so that the probes have been written by then.
  ASSERT_EQ("logged", child.readLine());
  std::string err = test_support::readWholeFile(errPath);
  EXPECT_TRUE(hasLine(err, {"[vx-reload-test]", "INFO", "probe info"})) << err;
  EXPECT_FALSE(hasLine(err, {"probe debug"})) << err;

  // A good change: JSON lines at DEBUG from the rebuilt destinations.
  writeFile(conf, "[*]\nlogger-type=stderr\nlog-level=debug\nlog-message-format=json\n");
  ASSERT_EQ(0, ::kill(child.pid(), SIGHUP));
  // The reload runs on its own thread in the child, so the next command waits for the callback;
  // sent earlier, it could still be logged with the old settings.
  ASSERT_EQ("callback 1", child.readLine());
  child.send("log");
  ASSERT_EQ("logged", child.readLine());
  err = test_support::readWholeFile(errPath);
  EXPECT_TRUE(hasLine(err, {"INFO", "Reloading logging configuration..."})) << err;
  // The success message must already be in JSON, which shows that it went through the new
  // destinations; the start message above is checked for level and text only.
  EXPECT_TRUE(hasLine(err, {"{", "\"INFO\"", "Successfully reloaded logging configuration"}))
      << err;
  EXPECT_TRUE(hasLine(err, {"{", "\"service\":\"vx-reload-test\"", "\"DEBUG\"", "probe debug"}))
      << err;

  // A broken change: the reload fails, the callback still runs and logging goes on through the
  // same destinations with the same settings.
  const std::size_t before = err.size();
  // Two of the keys are valid on their own. Neither may take effect, which the DEBUG probe in JSON
  // on stderr shows below.
  writeFile(conf, "[*]\nlogger-type=file\nlog-level=error\nno-such-key=1\n");
  ASSERT_EQ(0, ::kill(child.pid(), SIGHUP));
  ASSERT_EQ("callback 2", child.readLine());
  child.send("log");
  ASSERT_EQ("logged", child.readLine());
  // Only the text added since the second round counts; the earlier DEBUG lines would otherwise
  // satisfy these checks.
  err = test_support::readWholeFile(errPath).substr(before);
  EXPECT_TRUE(hasLine(err, {"{", "\"ERROR\"", "no-such-key", conf})) << err;
  EXPECT_TRUE(hasLine(err, {"{", "\"ERROR\"", "Failed to reload logging configuration"})) << err;
  EXPECT_TRUE(hasLine(err, {"{", "\"DEBUG\"", "probe debug"})) << err;
  EXPECT_FALSE(hasLine(err, {"Cleared all previously registered"})) << err;

  // Still up after both signals; ends normally at the end of its input.
  child.closeInput();
  // A child ended by SIGHUP would give 129 here.
  EXPECT_EQ(0, child.wait());
}

TEST(LogSetup, InitialisersRegisterTheDefaultDestination) {
  testing_support::TempDir dir;
  const std::string logDir = dir.file("logs");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string conf;  // empty: none
    // What the child prints after its first line; empty when only parts of it are checked.
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"file logging in the given directory",
       {"init", "file", "vx-init", logDir},
       "",
       "ok\nfile=1 stderr=0 sighupBlocked=1 loggerType=2 lowest=INFO\n"},
      {"stderr logging",
       {"init", "stderr", "vx-init"},
       "",
       "ok\nfile=0 stderr=1 sighupBlocked=1 loggerType=0 lowest=INFO\n"},
      {"the file switches a file program to stderr at debug",
       {"init", "file", "vx-init", logDir},
       "[*]\nlogger-type=stderr\nlog-level=debug\n",
       "ok\nfile=0 stderr=1 sighupBlocked=1 loggerType=0 lowest=DEBUG\n"},
      {"a malformed file registers nothing and starts no reload thread",
       {"init", "stderr", "vx-init"},
       "[*]\nlog-level=debug\nunknown-key=2\n",
       "error description=Unknown param unknown-key specified in file " + dir.file("logging.conf") +
           "\nfile=0 stderr=0 sighupBlocked=0 loggerType=0 lowest=INFO\n"},
      {"a file that is no INI file", {"init", "file", "vx-init", logDir}, "[*\nlog-level\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(dir.file("logging.conf").c_str());
    // The file of the case before has been removed by now, so a case without text runs with no
    // logging.conf.
    if (!c.conf.empty())
      writeFile(dir.file("logging.conf"), c.conf);
    const test_support::ChildResult result =
        test_support::runChild(kLogSetupProgram, c.args, childEnvironment(dir.str()));
    // The child exits with 0 even when the initialiser fails; the error is part of its output.
    ASSERT_EQ(0, result.exitCode) << result.err;
    // These starting values differ from the ones in each full expected text, so the values printed
    // later come from the initialiser, also in the malformed case, where the level stays INFO
    // although the file asks for debug.
    const std::string before = "before loggerType=1 lowest=WARNING\n";
    ASSERT_EQ(before, result.out.substr(0, before.size()));
    const std::string rest = result.out.substr(before.size());
    if (c.expected.empty()) {
      EXPECT_TRUE(hasLine(rest, {"error description=", " in file " + dir.file("logging.conf")}))
          << rest;
      EXPECT_NE(std::string::npos, rest.find("file=0 stderr=0 sighupBlocked=0")) << rest;
    } else {
      EXPECT_EQ(c.expected, rest);
    }
  }
  // The file destination of the first case took the probe, at its level, in the pretty form.
  const std::string logged = test_support::readWholeFile(logDir + "/vx-init.log");
  EXPECT_TRUE(hasLine(logged, {"[vx-init]", "INFO", "probe info"})) << logged;
}

// The child runs the whole sequence by itself and the log is read after it has ended. The DEBUG
// probe must be present and the hidden one absent.
TEST(LogSetup, AddedFileDestinationSurvivesReloadAndIsRaised) {
  testing_support::TempDir dir;
  const std::string logDir = dir.file("logs");
  const test_support::ChildResult result = test_support::runChild(
      kLogSetupProgram, {"addfile", "vx-addfile", logDir}, childEnvironment(dir.str()));
  ASSERT_EQ(0, result.exitCode) << result.err;
  const std::string logged = test_support::readWholeFile(logDir + "/vx-addfile.log");
  EXPECT_TRUE(hasLine(logged, {"INFO", "probe one"})) << logged;
  EXPECT_TRUE(hasLine(logged, {"INFO", "probe two"})) << logged;
  EXPECT_FALSE(hasLine(logged, {"probe hidden"})) << logged;
  EXPECT_TRUE(hasLine(logged, {"DEBUG", "probe three"})) << logged;
}

TEST(LogSetup, TerminalNoticeAtStartAndAfterReload) {
  testing_support::TempDir dir;
  const std::string logDir = dir.file("logs");
  const std::string conf = dir.file("logging.conf");
  // script hands this text to a shell, which splits it at spaces, so the paths in it must not
  // contain one.
  const std::string command = kLogSetupProgram + " notice vx-notice " + logDir;
  struct Case {
    const char* what;
    std::string conf;  // empty: none
    std::string expected;
  };
  const std::string fileNotice = notice(conf, logDir + "/vx-notice.log");
  // Each notice is expected twice, once for the start and once for the reload. In the last case
  // the log itself goes to the terminal, and the warn level keeps out INFO lines such as those a
  // reload writes.
  const std::vector<Case> cases = {
      {"file destination", "", fileNotice + fileNotice},
      {"syslog destination", "[*]\nlogger-type=syslog\nlog-level=warn\n",
       notice(conf, "syslog") + notice(conf, "syslog")},
      {"stderr destination: no notice", "[*]\nlogger-type=stderr\nlog-level=warn\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(conf.c_str());
    if (!c.conf.empty())
      writeFile(conf, c.conf);
    // script gives the child a terminal. -q leaves out script's own messages, which would spoil
    // the exact comparison, -e passes on the child's exit code, and /dev/null takes the recording.
    const test_support::ChildResult result = test_support::runChild(
        "/usr/bin/script", {"-q", "-e", "-c", command, "/dev/null"}, childEnvironment(dir.str()));
    ASSERT_EQ(0, result.exitCode) << result.out << result.err;
    // The terminal turns each line feed into a carriage return and a line feed.
    std::string output;
    for (char ch : result.out) {
      if (ch != '\r')
        output.push_back(ch);
    }
    EXPECT_EQ(c.expected, output);
  }

  // Without a terminal on stderr nothing is written there.
  ::unlink(conf.c_str());
  const test_support::ChildResult plain = test_support::runChild(
      kLogSetupProgram, {"notice", "vx-notice", logDir}, childEnvironment(dir.str()));
  ASSERT_EQ(0, plain.exitCode);
  EXPECT_EQ("", plain.err);
}
