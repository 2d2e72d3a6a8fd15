#include <probewick/kestrune/Kestrune.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <core/StringUtils.hpp>
#include <core/system/Process.hpp>
#include <tools_common/Errors.hpp>

namespace probewick::kestrune {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The length of the character at `at` as a pattern's "any one character" takes it: a
// well-formed UTF-8 sequence whole, any other byte alone.
std::size_t characterLength(std::string_view text, std::size_t at) {
  const std::size_t length = core::string_utils::utf8SequenceLength(text, at);
  return length == 0 ? 1 : length;
}

// Where the rest of `line` begins after the helper's log stamp at its start, or npos when it
// does not start with one. The stamp is a UTC time with a fraction of seconds and the
// helper's name: "2024-05-01T12:00:00.123Z [kestrune]".
std::size_t afterLogStamp(std::string_view line) {
  std::size_t at = 0;
  auto digits = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, ++at) {
      if (at >= line.size() || !isDigit(line[at]))
        return false;
    }
    return true;
  };
  auto literal = [&](std::string_view text) {
    if (line.substr(at, text.size()) != text)
      return false;
    at += text.size();
    return true;
  };
  if (!digits(4) || !literal("-") || !digits(2) || !literal("-") || !digits(2) || !literal("T") ||
      !digits(2) || !literal(":") || !digits(2) || !literal(":") || !digits(2))
    return std::string_view::npos;
  // Any one character separates the seconds from their fraction.
  if (at >= line.size())
    return std::string_view::npos;
  at += characterLength(line, at);
  if (!digits(1))
    return std::string_view::npos;
  while (at < line.size() && isDigit(line[at]))
    ++at;
  if (!literal("Z [kestrune]"))
    return std::string_view::npos;
  return at;
}

// Whether a line of the helper's output is kept in the answer at `verbosity` (below 2).
bool keepLine(std::string_view line, int verbosity) {
  const std::size_t rest = afterLogStamp(line);
  if (rest == std::string_view::npos)
    return true;
  const std::string_view level = line.substr(rest);
  if (level.starts_with(" WARNING") || level.starts_with(" ERROR"))
    return true;
  if (level.starts_with(" INFO"))
    return verbosity > 0;
  return false;
}

// The text a failure of the run shows after "kestrune failed: ".
std::string failureText(const core::system::ProcessResult& result) {
  if (result.signal != 0) {
    std::string name = ::strsignal(result.signal);
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
  }
  if (result.exitCode < 0)
    return "exit status unknown";
  return "exit status " + std::to_string(result.exitCode);
}

// The kernel refuses a single argument longer than 32 pages (with its terminating NUL); the
// child would then only exit with the error number, which reads as an exit status.
bool argumentTooLong(const std::string& argument) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t limit = 32 * static_cast<std::size_t>(page > 0 ? page : 4096);
  return argument.size() + 1 > limit;
}

}  // namespace

core::Result<std::string> Call(const std::string& endpoint, const core::json::Array& params,
                               const tools::log::Logger& logger, int verbosity) {
  core::Result<std::string> path = findKestrunePath();
  if (!path)
    return path;
  return callHelper(*path, endpoint, params, logger, verbosity);
}

core::Result<std::string> callHelper(const std::string& path, const std::string& endpoint,
                                     const core::json::Array& params,
                                     const tools::log::Logger& logger, int verbosity) {
  namespace log = tools::log;
  // An empty array writes as "[]": the helper always gets an array, never null.
  const std::string paramsJson = params.write();
  logger.Debug("Executing kestrune", {log::String("path", path), log::String("endpoint", endpoint),
                                      log::String("params", paramsJson)});

  core::system::ProcessOptions options;
  options.stderrToStdout = true;
  core::system::ProcessResult result;
  core::Error startError;
  if (argumentTooLong(endpoint) || argumentTooLong(paramsJson)) {
    startError = core::systemError(E2BIG, ERROR_LOCATION);
  } else {
    // No shell: the two texts reach the helper as they are. Its standard input is a pipe
    // closed at once, so a helper that reads it sees the end straight away.
    startError =
        core::system::runProgram(path, {endpoint, paramsJson}, std::string(), options, &result);
  }
  const std::string& output = result.stdoutText;
  logger.Debug("Received kestrune output", {log::String("output", output)});

  if (startError) {
    return core::unexpected(tools::newError("kestrune failed: cannot start " + path + ": " +
                                                tools::errorText(startError) +
                                                "\nOutput: " + output,
                                            ERROR_LOCATION));
  }
  if (result.exitCode != 0 || result.signal != 0) {
    return core::unexpected(tools::newError(
        "kestrune failed: " + failureText(result) + "\nOutput: " + output, ERROR_LOCATION));
  }
  // The helper writes "ERROR" only when the call failed, in a log line or in the answer.
  if (output.find("ERROR") != std::string::npos)
    return core::unexpected(tools::newError("kestrune returned error: " + output, ERROR_LOCATION));
  return extractJSONFromOutput(output, verbosity);
}

std::string programDirectory() {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0)
    return {};
  return std::filesystem::path(std::string(self, static_cast<std::size_t>(length)))
      .parent_path()
      .string();
}

std::vector<std::string> kestruneCandidatePaths(const std::string& programDirectory) {
  std::vector<std::string> candidates;
  if (!programDirectory.empty()) {
    const std::filesystem::path directory(programDirectory);
    candidates.push_back((directory / "kestrune").string());
    candidates.push_back((directory / "bin" / "kestrune").string());
  }
  candidates.push_back(kInstalledKestrunePath);
  return candidates;
}

core::Result<std::string> findKestrunePath() {
  return findKestrunePath(programDirectory());
}

core::Result<std::string> findKestrunePath(const std::string& programDirectory) {
  for (const std::string& candidate : kestruneCandidatePaths(programDirectory)) {
    if (fileExists(candidate))
      return candidate;
  }
  return core::unexpected(tools::newError(kKestruneNotFound, ERROR_LOCATION));
}

bool fileExists(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return false;
  return !S_ISDIR(info.st_mode);
}

std::string extractJSONFromOutput(const std::string& output, int verbosity) {
  if (verbosity >= 2)
    return output;
  std::string kept;
  bool any = false;
  for (const std::string& line : core::string_utils::split(output, "\n")) {
    if (line.empty() || !keepLine(line, verbosity))
      continue;
    if (any)
      kept += '\n';
    kept += line;
    any = true;
  }
  return any ? kept : output;
}

}  // namespace probewick::kestrune
