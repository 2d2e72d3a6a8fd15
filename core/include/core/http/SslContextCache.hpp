// One shared TLS client context per verify flag and certificate-authority text, for the life
// of the process, so that trust anchors are loaded once per key and not once per connection.

#ifndef CORE_HTTP_SSL_CONTEXT_CACHE_HPP
#define CORE_HTTP_SSL_CONTEXT_CACHE_HPP

#include <memory>
#include <string>
#include <utility>

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace core::http::ssl {

class SslContextCache {
 public:
  SslContextCache() = delete;

  // The context for the key, built on first demand. A context whose trust anchors do not
  // load is returned but not cached, so the next call tries again. Never empty; throws the
  // I/O library's system error when no context can be created at all.
  static std::shared_ptr<boost::asio::ssl::context> getContext(
      bool verify, const std::string& certificateAuthority);
  // Later calls with this key build a new context; connections keep the old one alive.
  static void removeCertFromCache(bool verify, const std::string& certificateAuthority);
  static void clearCache();

 private:
  static std::pair<std::shared_ptr<boost::asio::ssl::context>, bool> createContext(
      bool verify, const std::string& certificateAuthority);
};

}  // namespace core::http::ssl

#endif  // CORE_HTTP_SSL_CONTEXT_CACHE_HPP
