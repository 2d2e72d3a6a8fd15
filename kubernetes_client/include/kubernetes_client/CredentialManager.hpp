// The bearer token every request to the Kubernetes API server carries, and the file it can
// be read again from after the server answered 401. Any thread may call any operation; the
// token and the path each have their own lock and no operation holds both.

#ifndef KUBERNETES_CLIENT_CREDENTIAL_MANAGER_HPP
#define KUBERNETES_CLIENT_CREDENTIAL_MANAGER_HPP

#include <mutex>
#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace job_launcher::impls::kubernetes {

class CredentialManager {
 public:
  // `tokenPath` empty: no token file, so a 401 is never answered by a reload.
  CredentialManager(const std::string& token, const std::string& tokenPath);
  explicit CredentialManager(const std::string& tokenPath);
  virtual ~CredentialManager() = default;

  CredentialManager(const CredentialManager&) = delete;
  CredentialManager& operator=(const CredentialManager&) = delete;

  void setAuthToken(const std::string& token);
  // A copy; empty when none is known (or the lock failed, which is logged).
  std::string getAuthToken();
  void setAuthTokenPath(std::string path);
  void setAuthTokenFilePath(const core::FilePath& path);
  // A copy; empty when no token file is configured.
  core::FilePath getAuthTokenPath();

  // Reads the token file again and stores its contents without the surrounding blanks
  // (space, tab, CR, LF, FF, VT). A read failure is returned unchanged and the old token
  // stays. The path's emptiness is the caller's to check.
  core::Error reloadAuthToken();

 private:
  std::string authToken_;
  core::FilePath authTokenPath_;
  std::mutex tokenMutex_;
  std::mutex pathMutex_;
};

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_CLIENT_CREDENTIAL_MANAGER_HPP
