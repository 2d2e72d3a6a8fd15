#include <core/http/SslContextCache.hpp>

#include <map>
#include <mutex>

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>

#include <shared_core/Logger.hpp>

#include <core/http/SslUtils.hpp>

namespace core::http::ssl {

namespace {

using Key = std::pair<bool, std::string>;
using Context = boost::asio::ssl::context;

// OpenSSL registers its own clean-up at exit when it first initialises. Initialising it here,
// before the cache below exists, makes that clean-up run after the cache is destroyed, so the
// cached contexts are never freed after OpenSSL has torn itself down.
struct InitializeOpenSslFirst {
  InitializeOpenSslFirst() { ::OPENSSL_init_ssl(0, nullptr); }
};
const InitializeOpenSslFirst s_initializeOpenSslFirst;

std::mutex s_mutex;
std::map<Key, std::shared_ptr<Context>> s_cache;

std::string describe(bool verify, const std::string& certificateAuthority) {
  // The authority's text stays out of the log; only whether there is one.
  return std::string("(verify=") + (verify ? "true" : "false") +
         ", customCA=" + (certificateAuthority.empty() ? "false" : "true") + ")";
}

}  // namespace

std::pair<std::shared_ptr<Context>, bool> SslContextCache::createContext(
    bool verify, const std::string& certificateAuthority) {
  auto context = std::make_shared<Context>(Context::tls_client);
  bool initialized = initializeSslContext(context.get(), verify, certificateAuthority);
  return {context, initialized};
}

std::shared_ptr<Context> SslContextCache::getContext(bool verify,
                                                     const std::string& certificateAuthority) {
  Key key(verify, certificateAuthority);
  {
    std::lock_guard<std::mutex> guard(s_mutex);
    auto found = s_cache.find(key);
    if (found != s_cache.end())
      return found->second;
  }

  // Built without the lock: loading a whole trust store is slow, and other keys must not wait.
  auto [context, initialized] = createContext(verify, certificateAuthority);

  if (!initialized) {
    std::size_t size = 0;
    {
      std::lock_guard<std::mutex> guard(s_mutex);
      size = s_cache.size();
    }
    if (log::isLogLevel(log::LogLevel::DEBUG)) {
      log::logDebugMessage("Error creating new SSL context - not caching " +
                               describe(verify, certificateAuthority) +
                               " - cache size: " + std::to_string(size),
                           ERROR_LOCATION);
    }
    return context;
  }

  std::size_t sizeBefore = 0;
  {
    std::lock_guard<std::mutex> guard(s_mutex);
    sizeBefore = s_cache.size();
    auto [position, inserted] = s_cache.emplace(key, context);
    if (!inserted)
      return position->second;  // another thread won the race; ours is dropped
  }
  if (log::isLogLevel(log::LogLevel::DEBUG)) {
    log::logDebugMessage("Created new SSL context " + describe(verify, certificateAuthority) +
                             " - cache size: " + std::to_string(sizeBefore),
                         ERROR_LOCATION);
  }
  return context;
}

void SslContextCache::removeCertFromCache(bool verify, const std::string& certificateAuthority) {
  std::shared_ptr<Context> removed;  // released after the lock, outside the critical section
  bool found = false;
  std::size_t size = 0;
  {
    std::lock_guard<std::mutex> guard(s_mutex);
    auto position = s_cache.find(Key(verify, certificateAuthority));
    if (position != s_cache.end()) {
      found = true;
      removed = std::move(position->second);
      s_cache.erase(position);
    }
    size = s_cache.size();
  }
  if (!log::isLogLevel(log::LogLevel::DEBUG))
    return;
  if (found) {
    log::logDebugMessage(
        "Removed cached SSL context for: cert - cacheSize: " + std::to_string(size),
        ERROR_LOCATION);
  } else {
    log::logDebugMessage("No cached SSL context for: cert - cacheSize: " + std::to_string(size),
                         ERROR_LOCATION);
  }
}

void SslContextCache::clearCache() {
  std::lock_guard<std::mutex> guard(s_mutex);
  s_cache.clear();
  if (log::isLogLevel(log::LogLevel::DEBUG))
    log::logDebugMessage("Cleared SSL context cache", ERROR_LOCATION);
}

}  // namespace core::http::ssl
