#include <core/SecureKeyFile.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <shared_core/Hash.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/system/Environment.hpp>
#include <shared_core/system/PosixSystem.hpp>

#include <core/FileSerializer.hpp>
#include <core/system/Environment.hpp>
#include <core/system/Privileges.hpp>
#include <core/system/Xdg.hpp>

namespace core::key_file {

namespace {

constexpr const char* kSecureKeyContext = "secure key";
constexpr const char* kServerStateDirectory = "/var/lib/vexmoor-server";

std::string keyHash(const std::string& key) {
  return crc32HexHash(key);
}

Error errnoError(int code, const FilePath& path, const ErrorLocation& location) {
  Error error = systemError(code, location);
  error.addProperty("path", path);
  return error;
}

void logCreation(const FilePath& keyFile, const std::string& hash) {
  log::logDebugMessage(
      "Creating secure key file: \"" + keyFile.getPath() + "\" key hash: (" + hash + ")",
      ERROR_LOCATION);
}

// Creates the key file with `key` unless some other process creates it first. Two processes
// starting together must end up with the same key, and no reader may see an empty or half
// written file: the key goes into a private temporary file in the same directory, which is
// then linked to the key file's name. link() never replaces an existing name, so the first
// writer wins and the others take the winner's key.
Error createKeyFile(const std::string& key, const FilePath& keyFile, bool* pCreated) {
  *pCreated = false;
  FilePath directory = keyFile.getParent();
  if (directory.isEmpty())
    directory = FilePath(".");
  Error error = directory.ensureDirectory();
  if (error)
    return error;

  logCreation(keyFile, keyHash(key));

  std::string pattern = directory.getPath() + "/." + keyFile.getFilename() + ".XXXXXX";
  const int fd = ::mkstemp(pattern.data());  // mode 0600
  if (fd < 0)
    return errnoError(errno, keyFile, ERROR_LOCATION);
  const FilePath tempFile(pattern);

  if (!system::posix::writeAll(fd, key))
    error = errnoError(errno, tempFile, ERROR_LOCATION);
  if (!error && ::fsync(fd) != 0)
    error = errnoError(errno, tempFile, ERROR_LOCATION);
  if (::close(fd) != 0 && !error)
    error = errnoError(errno, tempFile, ERROR_LOCATION);

  if (!error) {
    if (::link(pattern.c_str(), keyFile.getPath().c_str()) == 0)
      *pCreated = true;
    else if (errno != EEXIST)
      error = errnoError(errno, keyFile, ERROR_LOCATION);
  }
  ::unlink(pattern.c_str());
  return error;
}

Error readExistingKeyFile(const FilePath& keyFile, std::string* pKey, std::string* pKeyHash,
                          std::string* pKeyFileUsed) {
  *pKeyFileUsed = keyFile.getPath();
  log::logDebugMessage("Using secure key file: " + keyFile.getPath(), ERROR_LOCATION);

  std::string contents;
  Error error = readStringFromFile(keyFile, &contents, string_utils::LineEndingPassthrough);
  if (error)
    return error;
  if (contents.empty()) {
    // Kept as it is: replacing it would silently change the key other hosts share.
    Error empty = systemError(ENOENT, "Secure key file is empty", ERROR_LOCATION);
    empty.addProperty("path", keyFile);
    return empty;
  }

  *pKeyHash = keyHash(contents);
  log::logDebugMessage("Secure key hash: (" + *pKeyHash + ")", ERROR_LOCATION);
  *pKey = std::move(contents);
  return Success();
}

FilePath systemLocation(const FilePath& configured, const std::string& fileName) {
  if (configured.exists())
    return configured;
  return FilePath(kServerStateDirectory).completePath(fileName);
}

}  // namespace

bool readSecureKeyEnv(const std::string& variable, std::string* pKey, std::string* pKeyHash) {
  std::string value = system::getenv(variable);
  if (value.empty())
    return false;
  log::logDebugMessage("Using secure key from environment variable: " + variable, ERROR_LOCATION);
  *pKeyHash = keyHash(value);
  *pKey = std::move(value);
  log::logDebugMessage("Secure key hash: (" + *pKeyHash + ")", ERROR_LOCATION);
  return true;
}

Error writeSecureKeyFile(const std::string& key, const FilePath& keyFile) {
  Error error = keyFile.getParent().ensureDirectory();
  if (error)
    return error;

  logCreation(keyFile, keyHash(key));

  // Empty and closed to others before the key goes in.
  const int fd = ::open(keyFile.getPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return errnoError(errno, keyFile, ERROR_LOCATION);
  ::close(fd);
  error = keyFile.changeFileMode(Mode600);
  if (error)
    return error;

  return writeStringToFile(keyFile, key, string_utils::LineEndingPassthrough, true, 0, true, false);
}

Error readSecureKeyFile(const FilePath& keyFile, std::string* pKey, std::string* pKeyHash,
                        std::string* pKeyFileUsed) {
  if (keyFile.exists())
    return readExistingKeyFile(keyFile, pKey, pKeyHash, pKeyFileUsed);

  const std::string key = system::generateUuid(false);
  bool created = false;
  Error error = createKeyFile(key, keyFile, &created);
  if (error)
    return error;
  if (!created) {
    // Another process created the key file meanwhile: share its key.
    return readExistingKeyFile(keyFile, pKey, pKeyHash, pKeyFileUsed);
  }

  *pKeyFileUsed = keyFile.getPath();
  *pKeyHash = keyHash(key);
  *pKey = key;
  return Success();
}

Error readSecureKeyFile(const FilePath& keyFile, std::string* pKey) {
  std::string hash;
  std::string used;
  return readSecureKeyFile(keyFile, pKey, &hash, &used);
}

Error readSecureKeyFile(const std::string& fileName, std::string* pKey, std::string* pKeyHash,
                        std::string* pKeyFileUsed) {
  FilePath keyFile =
      systemLocation(system::xdg::findSystemConfigFile(kSecureKeyContext, fileName), fileName);

  const bool exists = keyFile.exists();
  bool readable = false;
  if (exists) {
    Error error = keyFile.isReadable(readable);
    if (error) {
      if (error.getProperty("path").empty())
        error.addProperty("path", keyFile);
      log::logError(error, ERROR_LOCATION);
      readable = false;
    }
  }

  if (!system::effectiveUserIsRoot() && !readable) {
    if (exists) {
      log::logWarningMessage("Running without privilege; system secure key at " +
                                 keyFile.getPath() + " is not readable, falling back to user cache",
                             ERROR_LOCATION);
    }
    keyFile = system::xdg::userCacheDir().completePath(fileName);
    if (keyFile.exists()) {
      log::logInfoMessage("Running without privilege; using secure key at " + keyFile.getPath(),
                          ERROR_LOCATION);
    } else {
      log::logInfoMessage(
          "Running without privilege; generating secure key at " + keyFile.getPath(),
          ERROR_LOCATION);
    }
  }

  return readSecureKeyFile(keyFile, pKey, pKeyHash, pKeyFileUsed);
}

Error readSecureKeyFile(const std::string& fileName, std::string* pKey) {
  std::string hash;
  std::string used;
  return readSecureKeyFile(fileName, pKey, &hash, &used);
}

FilePath secureKeyFilePath(const std::string& fileName) {
  return systemLocation(system::xdg::systemConfigFile(fileName), fileName);
}

}  // namespace core::key_file
