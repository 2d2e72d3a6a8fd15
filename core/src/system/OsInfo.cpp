#include <core/system/OsInfo.hpp>

#include <cerrno>
#include <istream>
#include <memory>
#include <regex>
#include <sstream>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <shared_core/Logger.hpp>

namespace core::system {

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string stripQuotes(const std::string& text) {
  return boost::algorithm::trim_copy_if(text, boost::algorithm::is_any_of("\""));
}

// The first number (with at most one dot) that follows a white-space character.
std::string versionFromLine(const std::string& line) {
  static const std::regex kVersion(R"(\s(\d+(?:\.\d+)?))");
  std::smatch match;
  if (std::regex_search(line, match, kVersion))
    return match[1].str();
  return std::string();
}

// Opens `path` for reading; null when it cannot be opened.
std::shared_ptr<std::istream> openFile(const std::string& path) {
  std::shared_ptr<std::istream> stream;
  if (FilePath(path).openForRead(stream))
    return nullptr;
  return stream;
}

std::string redhatId(const std::string& line) {
  if (line.find("Red Hat") != std::string::npos)
    return "rhel";
  if (line.find("CentOS") != std::string::npos)
    return "centos";
  if (line.find("Fedora") != std::string::npos)
    return "fedora";
  if (log::isLogLevel(log::LogLevel::DEBUG))
    log::logDebugMessage("Unknown RHEL-based distribution: " + line + ". Coerced to 'rhel'.",
                         ERROR_LOCATION);
  return "rhel";
}

std::string suseVersion(const std::string& path) {
  std::string version;
  std::shared_ptr<std::istream> stream = openFile(path);
  if (!stream)
    return version;
  std::string line;
  while (std::getline(*stream, line)) {
    if (!startsWith(line, "VERSION"))
      continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos)
      continue;
    version = stripQuotes(boost::algorithm::trim_copy(line.substr(equals + 1)));
    break;
  }
  if (version.empty()) {
    // Older files carry the version only in their first line ("SUSE Linux ... 11 (x86_64)").
    std::shared_ptr<std::istream> again = openFile(path);
    if (again && std::getline(*again, line))
      version = versionFromLine(line);
  }
  return version;
}

}  // namespace

OSInfo parseOsRelease(const std::string& text) {
  OSInfo info;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::string* pField = nullptr;
    std::size_t keyLength = 0;
    if (startsWith(line, "VERSION_CODENAME=")) {
      pField = &info.versionCodename;
      keyLength = 17;
    } else if (startsWith(line, "ID=")) {
      pField = &info.id;
      keyLength = 3;
    } else if (startsWith(line, "VERSION_ID=")) {
      pField = &info.versionId;
      keyLength = 11;
    }
    if (pField != nullptr && pField->empty())
      *pField = stripQuotes(line.substr(keyLength));
  }
  return info;
}

namespace detail {

Error getOsInfo(const FilePath& root, OSInfo* pInfo) {
  const std::string prefix = root.getPath() == "/" ? std::string() : root.getPath();

  if (std::shared_ptr<std::istream> stream = openFile(prefix + "/etc/os-release")) {
    std::ostringstream text;
    text << stream->rdbuf();
    *pInfo = parseOsRelease(text.str());
    return Success();
  }

  log::logWarningMessage(
      "Failed to read /etc/os-release, falling back to distribution-specific "
      "files",
      ERROR_LOCATION);
  OSInfo info;
  if (FilePath::exists(prefix + "/etc/debian_version")) {
    info.id = "debian";
  } else if (std::shared_ptr<std::istream> redhat = openFile(prefix + "/etc/redhat-release")) {
    std::string line;
    std::getline(*redhat, line);
    boost::algorithm::trim(line);
    info.id = redhatId(line);
    info.versionId = versionFromLine(line);
  } else if (openFile(prefix + "/etc/SuSE-release")) {
    info.id = "suse";
    info.versionId = suseVersion(prefix + "/etc/SuSE-release");
  } else if (openFile(prefix + "/etc/SUSE-brand")) {
    info.id = "suse";
    info.versionId = suseVersion(prefix + "/etc/SUSE-brand");
  } else {
    return systemError(ENOENT,
                       "Unable to determine OS information: /etc/os-release, "
                       "/etc/debian_version, /etc/redhat-release, /etc/SuSE-release, and "
                       "/etc/SUSE-brand files not found.",
                       ERROR_LOCATION);
  }
  *pInfo = info;
  return Success();
}

}  // namespace detail

Error getOsInfo(OSInfo* pInfo) {
  return detail::getOsInfo(FilePath("/"), pInfo);
}

}  // namespace core::system
