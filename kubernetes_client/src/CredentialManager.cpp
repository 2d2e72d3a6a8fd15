#include <kubernetes_client/CredentialManager.hpp>

#include <exception>
#include <system_error>

#include <boost/algorithm/string/trim.hpp>

#include <shared_core/Logger.hpp>

#include <core/FileSerializer.hpp>

#include "LogUnexpected.hpp"

namespace job_launcher::impls::kubernetes {

namespace {

// Runs `body` under `mutex`; a lock failure or an escaping exception is logged and reported
// as false, so callers fall back to their documented empty value.
template <typename Body>
bool runLocked(std::mutex& mutex, Body&& body) {
  try {
    std::lock_guard<std::mutex> guard(mutex);
    body();
    return true;
  } catch (...) {
    logUnexpected(std::current_exception());
  }
  return false;
}

}  // namespace

CredentialManager::CredentialManager(const std::string& token, const std::string& tokenPath) {
  setAuthToken(token);
  setAuthTokenPath(tokenPath);
}

CredentialManager::CredentialManager(const std::string& tokenPath) {
  setAuthTokenPath(tokenPath);
}

void CredentialManager::setAuthToken(const std::string& token) {
  runLocked(tokenMutex_, [&] { authToken_ = token; });
}

std::string CredentialManager::getAuthToken() {
  std::string token;
  if (!runLocked(tokenMutex_, [&] { token = authToken_; }))
    return std::string();
  return token;
}

void CredentialManager::setAuthTokenPath(std::string path) {
  setAuthTokenFilePath(core::FilePath(path));
}

void CredentialManager::setAuthTokenFilePath(const core::FilePath& path) {
  runLocked(pathMutex_, [&] { authTokenPath_ = path; });
}

core::FilePath CredentialManager::getAuthTokenPath() {
  core::FilePath path;
  if (!runLocked(pathMutex_, [&] { path = authTokenPath_; }))
    return core::FilePath();
  return path;
}

core::Error CredentialManager::reloadAuthToken() {
  const core::FilePath path = getAuthTokenPath();
  std::string contents;
  core::Error error = core::readStringFromFile(path, &contents);
  if (error)
    return error;
  // The file's mode is not looked at: a rotated in-cluster token is read whatever its mode.
  boost::algorithm::trim_if(contents, boost::algorithm::is_any_of(" \t\n\r\f\v"));
  setAuthToken(contents);
  return core::Success();
}

}  // namespace job_launcher::impls::kubernetes
