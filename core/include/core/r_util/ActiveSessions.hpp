// The registry of one owner's active R sessions over storage the caller supplies, and the
// session entries kept as settings files in a shared directory.

#ifndef CORE_R_UTIL_ACTIVE_SESSIONS_HPP
#define CORE_R_UTIL_ACTIVE_SESSIONS_HPP

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>

#include <core/Settings.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/json/Json.hpp>

namespace core::r_util {

// The properties of one session.
class ISessionPropertyStorage {
 public:
  virtual ~ISessionPropertyStorage() = default;

  virtual Error fetchProperty(const std::string& name, std::string* pValue) = 0;
  virtual Error fetchProperties(const std::set<std::string>& names,
                                std::map<std::string, std::string>* pValues) = 0;
  virtual Error storeProperty(const std::string& name, const std::string& value) = 0;
  virtual Error storeProperties(const std::map<std::string, std::string>& properties) = 0;
  // Sets the flag when the storage holds no session data.
  virtual Error checkEmpty(bool* pEmpty) = 0;
  // Valid means not empty.
  virtual Error checkValid(bool* pValid);
};

// The sessions of one owner.
class IActiveSessionsStorage {
 public:
  virtual ~IActiveSessionsStorage() = default;

  virtual std::vector<std::string> sessionIds() const = 0;
  virtual std::size_t sessionCount() const = 0;
  // Empty when the id has no storage.
  virtual std::shared_ptr<ISessionPropertyStorage> storageFor(const std::string& id) const = 0;
  virtual Error containsSession(const std::string& id, bool* pHasSession) const = 0;
  // The named properties of every session at once; storages that cannot list in bulk keep
  // this body, which answers EOPNOTSUPP.
  virtual Error listSessionProperties(
      const std::set<std::string>& names,
      std::map<std::string, std::map<std::string, std::string>>* pProperties) const;
};

class ActiveSessions;

class ActiveSession {
 public:
  const std::string& id() const { return id_; }
  const FilePath& scratchPath() const { return scratchPath_; }
  bool empty() const { return storage_ == nullptr; }

  // Storage errors are logged and give the empty text; values are cached once read.
  std::string readProperty(const std::string& name);
  // Null for an empty or unparsable value (the latter logged at WARNING).
  json::Value readJsonProperty(const std::string& name);
  // Storage errors are logged and leave the cache as it was.
  void writeProperty(const std::string& name, const std::string& value);
  void writeProperty(const std::string& name, const json::Value& value);

  // Reads the named properties (all known ones for an empty set) into the map and the cache.
  Error cacheProperties(const std::set<std::string>& names,
                        std::map<std::string, std::string>* pProperties);
  Error cacheAllProperties();

  // False for a session without storage or with empty storage; the reason goes to the
  // system log.
  bool checkMetadata();

  // The sort keys that a validating list fills.
  bool executing() const { return executing_; }
  bool running() const { return running_; }
  double lastUsed() const { return lastUsed_; }

 private:
  friend class ActiveSessions;
  explicit ActiveSession(const std::string& id) : id_(id) {}
  ActiveSession(const std::string& id, const FilePath& scratchPath,
                std::shared_ptr<ISessionPropertyStorage> storage)
      : id_(id), scratchPath_(scratchPath), storage_(std::move(storage)) {}

  std::string id_;
  FilePath scratchPath_;
  std::shared_ptr<ISessionPropertyStorage> storage_;
  bool executing_ = false;
  bool running_ = false;
  double lastUsed_ = 0;
  std::map<std::string, std::string> propertyCache_;
  bool propertiesCached_ = false;
};

class ActiveSessions {
 public:
  // The sessions directory is rootStoragePath/"sessions/active".
  ActiveSessions(std::shared_ptr<IActiveSessionsStorage> storage, const FilePath& rootStoragePath);
  explicit ActiveSessions(std::shared_ptr<IActiveSessionsStorage> storage);

  // Creates a session under a fresh id; the storage's error when the properties could not be
  // stored.
  Error create(const std::string& project, const std::string& workingDir,
               const json::Value& launchParameters, bool initial, const std::string& editor,
               std::string* pId = nullptr) const;

  std::shared_ptr<ActiveSession> get(const std::string& id,
                                     const std::set<std::string>& properties) const;

  // With `validate`, invalid sessions are left out (or handed to `pInvalid`) and the rest
  // ordered executing, running, most recently used, then by descending id.
  std::vector<std::shared_ptr<ActiveSession>> list(
      bool validate, const std::set<std::string>& properties,
      std::vector<std::shared_ptr<ActiveSession>>* pInvalid = nullptr) const;
  std::vector<std::shared_ptr<ActiveSession>> list(
      bool validate, std::vector<std::shared_ptr<ActiveSession>>* pInvalid = nullptr) const;

  std::size_t count() const;

  std::shared_ptr<ActiveSession> sessionFor(const std::string& id) const;
  static std::shared_ptr<ActiveSession> blankSession(const std::string& id);

  const FilePath& storagePath() const { return storagePath_; }

 private:
  FilePath storagePath_;
  std::shared_ptr<IActiveSessionsStorage> storage_;
};

// Reports the session count once the sessions directory is monitored and after every change
// in it. The callbacks run where the file monitor delivers them.
void trackActiveSessionCount(const std::shared_ptr<IActiveSessionsStorage>& storage,
                             const FilePath& rootStoragePath,
                             const std::function<void(std::size_t)>& onCountChanged);

// One session entry of the shared directory: its settings file.
class GlobalActiveSession : boost::noncopyable {
 public:
  explicit GlobalActiveSession(const FilePath& filePath);
  virtual ~GlobalActiveSession();

  const FilePath& filePath() const { return filePath_; }
  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
  FilePath filePath_;
};

class GlobalActiveSessions {
 public:
  explicit GlobalActiveSessions(const FilePath& rootPath) : rootPath_(rootPath) {}

  // Empty when the directory holds no file of that name.
  std::shared_ptr<GlobalActiveSession> get(const std::string& id) const;
  std::vector<std::shared_ptr<GlobalActiveSession>> list() const;

 private:
  FilePath rootPath_;
};

}  // namespace core::r_util

#endif  // CORE_R_UTIL_ACTIVE_SESSIONS_HPP
