/*
 * Splits absolute URLs into protocol, host and path, and does the path arithmetic for resolving
 * and shortening references. complete and relativize share their helpers: splitPathAndQuery sets
 * the query or fragment aside, takeApart cuts a path into directory segments and a last name, and
 * normalizePathSegments resolves the dots. Text that does not match the URL pattern leaves the
 * three parts empty, which is how complete tells relative references from absolute ones.
 */
#include <core/http/URL.hpp>

#include <cstring>
#include <ostream>

#include <boost/regex.hpp>

#include <core/RegexUtils.hpp>
#include <shared_core/SafeConvert.hpp>

namespace core::http {

namespace {

// A path taken apart: leading "/", the directory segments and the last name.
struct PathParts {
  bool absolute = false;
  std::vector<std::string> segments;
  // Empty when the path ends in a slash. Being separate from the segments, it is not touched by
  // normalizing.
  std::string name;
};

// "/a/b/c" gives an absolute path with the segments a and b and the name c. "a/b/" gives a, b and
// an empty segment with an empty name; the empty segment stays until normalizePathSegments drops
// it.
PathParts takeApart(std::string path) {
  PathParts parts;
  if (!path.empty() && path[0] == '/') {
    parts.absolute = true;
    path.erase(0, 1);
  }
  std::string directory;
  std::size_t last = path.rfind('/');
  if (last == std::string::npos) {
    parts.name = path;
  } else if (last == path.size() - 1) {
    directory = path;
  } else {
    parts.name = path.substr(last + 1);
    directory = path.substr(0, last);
  }
  if (!directory.empty() || last != std::string::npos) {
    std::size_t start = 0;
    while (true) {
      std::size_t slash = directory.find('/', start);
      parts.segments.push_back(directory.substr(start, slash - start));
      if (slash == std::string::npos)
        break;
      start = slash + 1;
    }
  }
  return parts;
}

// The text up to and including the last "/" of its path part.
std::string directoryOf(const std::string& text) {
  std::string path;
  util::splitPathAndQuery(text, &path, nullptr);
  std::size_t last = path.rfind('/');
  return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

}  // namespace

URL::URL(const std::string& absoluteURL) : absoluteURL_(absoluteURL) {
  // Compiled per URL: URLs are built per request or redirect, never in tight loops.
  const boost::regex pattern("(http|https|file|ftp|ftps)://([^/#?]+)(.*)",
                             boost::regex::perl | boost::regex::icase);
  const char* begin = absoluteURL_.c_str();
  const char* end = begin + std::strlen(begin);
  // The matches point into absoluteURL_, so that string must not change before the parts are
  // copied out.
  boost::cmatch results;
  if (regex_utils::match(begin, end, results, pattern)) {
    protocol_ = results[1].str();
    host_ = results[2].str();
    path_ = results[3].str();
  }
}

std::string URL::hostname() const {
  // Brackets enclose an IPv6 address, whose own colons must not be taken for the port separator:
  // "[a:b]:8080" gives "a:b".
  if (!host_.empty() && host_[0] == '[') {
    std::size_t close = host_.find(']');
    if (close != std::string::npos)
      return host_.substr(1, close - 1);
  }
  return host_.substr(0, host_.find(':'));
}

std::string URL::portString() const {
  if (!host_.empty() && host_[0] == '[') {
    std::size_t close = host_.find("]:");
    if (close != std::string::npos && close + 2 < host_.size())
      return host_.substr(close + 2);
  } else {
    std::size_t colon = host_.find(':');
    if (colon != std::string::npos)
      return host_.substr(colon + 1);
  }
  return protocol_ == "http" ? "80" : "443";
}

int URL::port() const {
  return safe_convert::stringTo<int>(portString()).value_or(80);
}

std::string URL::complete(const std::string& base, const std::string& target) {
  URL targetUrl(target);
  if (!targetUrl.protocol().empty() && !targetUrl.host().empty())
    return target;

  std::string prefix;
  std::string directory;
  URL baseUrl(base);
  if (!baseUrl.protocol().empty() && !baseUrl.host().empty()) {
    prefix = baseUrl.protocol() + "://" + baseUrl.host();
    directory = directoryOf(baseUrl.path());
    // Without this, a base that has a host but no path would run into the target: host "h" and
    // target "c" would become "hc".
    if (directory.empty())
      directory = "/";
  } else {
    directory = directoryOf(base);
  }

  // With the base path "/a/b" the directory is "/a/", so the target "../c" becomes "/a/../c" and
  // normalizes to "/c". A target with a leading slash replaces the directory altogether.
  if (!target.empty() && target[0] == '/')
    directory = target;
  else
    directory += target;
  return prefix + util::normalizePath(directory);
}

std::string URL::relativize(std::string base, const std::string& target) {
  std::string basePath;
  util::splitPathAndQuery(base, &basePath, nullptr);
  std::string targetPath;
  std::string rest;
  util::splitPathAndQuery(target, &targetPath, &rest);

  PathParts baseParts = takeApart(basePath);
  if (!baseParts.absolute)
    return targetPath;

  PathParts targetParts = takeApart(targetPath);
  // A relative target is resolved against the base first, so that both segment lists start at the
  // root and can be compared.
  if (!targetParts.absolute)
    targetParts = takeApart(complete(basePath, targetPath));
  // Without this, the empty segment that "/a/b/" yields would count as a directory and add one
  // "../" too many.
  util::normalizePathSegments(baseParts.segments);
  util::normalizePathSegments(targetParts.segments);

  std::size_t common = 0;
  while (common < baseParts.segments.size() && common < targetParts.segments.size() &&
         baseParts.segments[common] == targetParts.segments[common])
    ++common;

  // From "/a/b/c" to "/a/d/e?q" one segment is shared. Leaving b adds "../", then "d/", the name
  // and the query follow, which gives "../d/e?q".
  std::string result;
  for (std::size_t i = common; i < baseParts.segments.size(); ++i)
    result += "../";
  for (std::size_t i = common; i < targetParts.segments.size(); ++i)
    result += targetParts.segments[i] + "/";
  return result + targetParts.name + rest;
}

std::ostream& operator<<(std::ostream& stream, const URL& url) {
  return stream << url.absoluteURL();
}

namespace util {

// Dots after the path are left alone: "/a/./b/../c?x=../y" becomes "/a/c?x=../y".
std::string normalizePath(const std::string& path) {
  std::string pathPart;
  std::string rest;
  splitPathAndQuery(path, &pathPart, &rest);
  PathParts parts = takeApart(pathPart);
  normalizePathSegments(parts.segments);
  std::string result = parts.absolute ? "/" : "";
  for (const auto& segment : parts.segments)
    result += segment + "/";
  return result + parts.name + rest;
}

// Either output may be null. `rest` keeps its leading mark, so "/a?b" splits into "/a" and "?b".
// `path` must not point at `text` itself, which is read again for `rest`.
void splitPathAndQuery(const std::string& text, std::string* path, std::string* rest) {
  std::size_t pos = text.find('?');
  if (pos == std::string::npos)
    pos = text.find('#');
  if (path != nullptr)
    *path = text.substr(0, pos);
  if (rest != nullptr)
    *rest = pos == std::string::npos ? std::string() : text.substr(pos);
}

void normalizePathSegments(std::vector<std::string>& segments) {
  std::vector<std::string> kept;
  kept.reserve(segments.size());
  for (auto& segment : segments) {
    if (segment.empty() || segment == ".")
      continue;
    if (segment == "..") {
      // A ".." with nothing left to remove is dropped, so the segments "..", "a" give just "a".
      if (!kept.empty())
        kept.pop_back();
      continue;
    }
    kept.push_back(std::move(segment));
  }
  segments = std::move(kept);
}

}  // namespace util

}  // namespace core::http
