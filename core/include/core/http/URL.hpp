// Absolute URLs split into scheme, authority and the rest, and the path operations that
// resolve references and dot segments.

#ifndef CORE_HTTP_URL_HPP
#define CORE_HTTP_URL_HPP

#include <iosfwd>
#include <string>
#include <vector>

namespace core::http {

class URL {
 public:
  URL() = default;
  // Accepts http, https, file, ftp and ftps in any letter case; any other text leaves
  // protocol, host and path empty. Never fails.
  explicit URL(const std::string& absoluteURL);

  const std::string& absoluteURL() const { return absoluteURL_; }
  // The scheme as written, without "://"; empty when the text did not parse.
  const std::string& protocol() const { return protocol_; }
  // The whole authority: user information, port and IPv6 brackets included.
  const std::string& host() const { return host_; }
  // Everything after the authority, query and fragment included.
  const std::string& path() const { return path_; }

  // The host without port and brackets.
  std::string hostname() const;
  // The port as written, else "80" for exactly "http" and "443" otherwise.
  std::string portString() const;
  // portString() as a number; 80 when it is empty or not a number.
  int port() const;

  // `target` resolved against `base` (an absolute URL or a path), dot segments removed.
  static std::string complete(const std::string& base, const std::string& target);
  // The path of `target` relative to the directory of the absolute path `base`.
  static std::string relativize(std::string base, const std::string& target);

 private:
  std::string absoluteURL_;
  std::string protocol_;
  std::string host_;
  std::string path_;
};

std::ostream& operator<<(std::ostream& stream, const URL& url);

namespace util {

// Resolves "." and ".." in the directory part; the last name and any query or fragment stay
// as they are.
std::string normalizePath(const std::string& path);
// Splits at the first "?", or else the first "#"; the rest keeps that character.
void splitPathAndQuery(const std::string& text, std::string* path, std::string* rest);
// Drops empty and "." segments; ".." removes the last kept segment, or vanishes.
void normalizePathSegments(std::vector<std::string>& segments);

}  // namespace util

}  // namespace core::http

#endif  // CORE_HTTP_URL_HPP
