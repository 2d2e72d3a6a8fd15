/*
 * Keeps the properties of sessions in a storage object and caches them in the ActiveSession that
 * reads or writes them. ActiveSessions turns an id into such an object through sessionFor; an id
 * for which the storage gives nothing yields a blank session, whose reads return empty text and
 * whose writes do nothing. create stores a first set of properties, while get and list fill the
 * caches ahead of use. trackActiveSessionCount passes on the count when a directory monitor
 * registers and again when it reports changes. GlobalActiveSessions is separate: it reads one
 * settings file per entry below its own root path.
 */
#include <core/r_util/ActiveSessions.hpp>

#include <cerrno>
#include <ctime>

#include <algorithm>

#include <boost/format.hpp>

#include <core/r_util/SessionContext.hpp>
#include <core/r_util/SessionNames.hpp>
#include <core/system/file_monitor/FileMonitor.hpp>
#include <shared_core/DateTime.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/SyslogDestination.hpp>

namespace core::r_util {

namespace {

constexpr char kSystemLogIdentity[] = "tolvane";
constexpr char kActiveSessionsDirectory[] = "sessions/active";
constexpr char kEditorVexmoor[] = "Vexmoor";

// The twenty properties read when all are asked for.
const std::set<std::string>& allKnownProperties() {
  // A property left out of this set is not loaded by cacheAllProperties, but readProperty can
  // still fetch it by name.
  static const std::set<std::string> names = {
      kActiveSessionProject,          kActiveSessionWorkingDirectory,
      kActiveSessionInitial,          kActiveSessionRunning,
      kActiveSessionLastUsed,         kActiveSessionCreated,
      kActiveSessionLaunchParameters, kActiveSessionLabel,
      kActiveSessionActivityState,    kActiveSessionEditor,
      kActiveSessionLastResumed,      kActiveSessionExecuting,
      kActiveSessionProjectId,        kActiveSessionSavePromptRequired,
      kActiveSessionRVersion,         kActiveSessionRVersionHome,
      kActiveSessionRVersionLabel,    kActiveSessionLastStateUpdated,
      kActiveSessionSuspendTimestamp, kActiveSessionBlockingSuspend,
  };
  return names;
}

void writeSystemLog(const std::string& message) {
  core::system::writeToSystemLog(kSystemLogIdentity, log::LogLevel::ERROR, message);
}

// The current UTC time as 2026-12-15T17:31:04.
std::string currentIsoTime() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (::gmtime_r(&now, &utc) == nullptr)
    throw std::runtime_error("could not convert calendar time to UTC time");
  char buffer[32];
  // The text takes 19 characters and a terminator, so it fits the 32 bytes.
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%S", &utc);
  return buffer;
}

}  // namespace

// Default test: the properties are valid when the storage is not empty. On an error *pValid is
// left as the caller set it.
Error ISessionPropertyStorage::checkValid(bool* pValid) {
  bool empty = true;
  Error error = checkEmpty(&empty);
  if (error)
    return error;
  *pValid = !empty;
  return Success();
}

// A storage that cannot read all sessions in one call inherits this refusal, and
// ActiveSessions::list then falls back to sessionIds.
Error IActiveSessionsStorage::listSessionProperties(
    const std::set<std::string>&,
    std::map<std::string, std::map<std::string, std::string>>*) const {
  return systemError(EOPNOTSUPP, ERROR_LOCATION);
}

// --- ActiveSession -------------------------------------------------------------------------

std::string ActiveSession::readProperty(const std::string& name) {
  if (!storage_)
    return std::string();
  // A cached value wins over the storage, so a change made there by others stays unseen until
  // cacheProperties or writeProperty replaces the entry.
  auto cached = propertyCache_.find(name);
  if (cached != propertyCache_.end())
    return cached->second;
  std::string value;
  Error error = storage_->fetchProperty(name, &value);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    return value;
  }
  propertyCache_[name] = value;
  return value;
}

json::Value ActiveSession::readJsonProperty(const std::string& name) {
  std::string text = readProperty(name);
  // An empty property and malformed JSON both give a null value, but only the malformed text is
  // logged here.
  if (text.empty())
    return json::Value();
  json::Value value;
  if (value.parse(text)) {
    log::logWarningMessage("failed to parse property '" + name + "' of session " + id_);
    return json::Value();
  }
  return value;
}

void ActiveSession::writeProperty(const std::string& name, const std::string& value) {
  if (!storage_)
    return;
  // The storage comes first: if it refuses the value, the cache keeps the old one and does not
  // show something that was never stored.
  Error error = storage_->storeProperty(name, value);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    return;
  }
  propertyCache_[name] = value;
}

void ActiveSession::writeProperty(const std::string& name, const json::Value& value) {
  writeProperty(name, value.writeFormatted());
}

Error ActiveSession::cacheProperties(const std::set<std::string>& names,
                                     std::map<std::string, std::string>* pProperties) {
  if (!storage_)
    return Success();
  // An empty set of names stands for all known properties, not for none.
  Error error =
      storage_->fetchProperties(names.empty() ? allKnownProperties() : names, pProperties);
  if (!error) {
    for (const auto& [name, value] : *pProperties)
      propertyCache_[name] = value;
  }
  return error;
}

Error ActiveSession::cacheAllProperties() {
  // The flag is set only after a successful load, so a failed one is tried again on the next call.
  if (propertiesCached_ || !storage_)
    return Success();
  std::map<std::string, std::string> properties;
  Error error = cacheProperties(std::set<std::string>(), &properties);
  if (!error)
    propertiesCached_ = true;
  return error;
}

// Tells whether the storage vouches for this session. No storage, a storage error and an invalid
// result all give false, each with its own message in the system log.
bool ActiveSession::checkMetadata() {
  if (!storage_) {
    writeSystemLog("ActiveSession validation failed on empty session");
    return false;
  }
  bool valid = false;
  Error error = storage_->checkValid(&valid);
  if (error) {
    writeSystemLog("ActiveSession no session metadata - session id: " + id_ +
                   " storage error: " + error.asString());
    return false;
  }
  if (!valid) {
    writeSystemLog("ActiveSession no session metadata - invalid storage for id: " + id_);
    return false;
  }
  return true;
}

// --- ActiveSessions ------------------------------------------------------------------------

ActiveSessions::ActiveSessions(std::shared_ptr<IActiveSessionsStorage> storage,
                               const FilePath& rootStoragePath)
    : storagePath_(rootStoragePath.completeChildPath(kActiveSessionsDirectory)),
      storage_(std::move(storage)) {}

// storagePath_ stays empty here, and sessionFor then gives its sessions an empty scratch path.
ActiveSessions::ActiveSessions(std::shared_ptr<IActiveSessionsStorage> storage)
    : storage_(std::move(storage)) {}

std::shared_ptr<ActiveSession> ActiveSessions::sessionFor(const std::string& id) const {
  std::shared_ptr<ISessionPropertyStorage> storage = storage_->storageFor(id);
  if (!storage)
    return blankSession(id);
  FilePath scratchPath;
  if (!storagePath_.isEmpty())
    scratchPath = storagePath_.completeChildPath("session-" + id);
  return std::shared_ptr<ActiveSession>(new ActiveSession(id, scratchPath, std::move(storage)));
}

std::shared_ptr<ActiveSession> ActiveSessions::blankSession(const std::string& id) {
  return std::shared_ptr<ActiveSession>(new ActiveSession(id));
}

// Draws ids until the storage reports one as not taken, then stores the starting properties in one
// call. An error from the storage ends the call, and *pId is written only on success; pId may be
// null.
Error ActiveSessions::create(const std::string& project, const std::string& workingDir,
                             const json::Value& launchParameters, bool initial,
                             const std::string& editor, std::string* pId) const {
  std::string id;
  while (true) {
    id = generateSessionId();
    bool taken = true;
    Error error = storage_->containsSession(id, &taken);
    if (error)
      return error;
    if (!taken)
      break;
  }

  // One time stamp serves both fields, so a new session starts with last-used equal to created.
  // The text holds milliseconds, which list parses back as a number.
  std::string now = safe_convert::numberToString(date_time::millisecondsSinceEpoch());
  std::map<std::string, std::string> properties = {
      {kActiveSessionProject, project},
      {kActiveSessionWorkingDirectory, workingDir},
      {kActiveSessionInitial, initial ? "1" : "0"},
      {kActiveSessionRunning, "0"},
      {kActiveSessionLastUsed, now},
      {kActiveSessionCreated, now},
      {kActiveSessionLaunchParameters, ""},
      {kActiveSessionLabel, project == "none" ? workingDir : project},
      {kActiveSessionActivityState, kSessionStateLaunching},
      {kActiveSessionEditor, editor},
  };
  if (editor == kEditorVexmoor)
    properties[kActiveSessionLastResumed] = currentIsoTime();

  // Anything but an object leaves the launch parameters as empty text. For the label, project
  // "none" with directory "~/a" gives "~/a", and launch parameters whose name is the string "Job"
  // turn that into "Job".
  if (launchParameters.isObject()) {
    properties[kActiveSessionLaunchParameters] = launchParameters.writeFormatted();
    // A launch without a string "name" keeps the label chosen above.
    const json::Object& object = launchParameters.getObject();
    auto name = object.find("name");
    if (name != object.end() && (*name).getValue().isString())
      properties[kActiveSessionLabel] = (*name).getValue().getString();
  }

  log::logDebugMessage("Creating new session: " + id + ":" + editor + " project: " + project +
                       " dir: " + workingDir);

  std::shared_ptr<ActiveSession> session = sessionFor(id);
  if (session->storage_) {
    Error error = session->storage_->storeProperties(properties);
    if (error)
      return error;
    for (const auto& [name, value] : properties)
      session->propertyCache_[name] = value;
  }
  if (pId != nullptr)
    *pId = id;
  return Success();
}

// Returns an object for any id, known to the storage or not, and only logs a failed load, so a
// non-null result does not show that the session exists.
std::shared_ptr<ActiveSession> ActiveSessions::get(const std::string& id,
                                                   const std::set<std::string>& properties) const {
  std::shared_ptr<ActiveSession> session = sessionFor(id);
  if (session->storage_) {
    if (!properties.empty()) {
      std::map<std::string, std::string> values;
      Error error = session->cacheProperties(properties, &values);
      if (error)
        log::logError(error, ERROR_LOCATION);
    } else {
      Error error = session->cacheAllProperties();
      if (error)
        log::logError(error, ERROR_LOCATION);
    }
  }
  return session;
}

std::vector<std::shared_ptr<ActiveSession>> ActiveSessions::list(
    bool validate, const std::set<std::string>& properties,
    std::vector<std::shared_ptr<ActiveSession>>* pInvalid) const {
  std::map<std::string, std::map<std::string, std::string>> bulk;
  std::vector<std::string> ids;
  // Error converts to true on failure, so listed means that the bulk read worked. Its result then
  // seeds the sessions' caches and spares a storage read for each property it holds.
  bool listed = !storage_->listSessionProperties(properties, &bulk);
  if (listed) {
    for (const auto& entry : bulk)
      ids.push_back(entry.first);
  } else {
    ids = storage_->sessionIds();
  }

  std::vector<std::shared_ptr<ActiveSession>> sessions;
  for (const std::string& id : ids) {
    std::shared_ptr<ActiveSession> session = sessionFor(id);
    if (listed) {
      auto entry = bulk.find(id);
      if (entry != bulk.end()) {
        for (const auto& [name, value] : entry->second)
          session->propertyCache_[name] = value;
        session->propertiesCached_ = true;
      }
    }
    if (!validate) {
      sessions.push_back(session);
    } else if (session->checkMetadata()) {
      // create writes this kind of flag as "0" or "1"; any other text, the empty one included,
      // counts as false.
      session->executing_ = session->readProperty(kActiveSessionExecuting) == "1";
      session->running_ = session->readProperty(kActiveSessionRunning) == "1";
      // A time that cannot be parsed becomes 0, which places the session behind those with a real
      // time in its group.
      session->lastUsed_ =
          safe_convert::parseDoubleOr(session->readProperty(kActiveSessionLastUsed), 0);
      sessions.push_back(session);
    } else if (pInvalid != nullptr) {
      log::logDebugMessage("Returning invalid session: " + id);
      pInvalid->push_back(session);
    } else {
      log::logDebugMessage("Skipping invalid session in list: " + id);
    }
  }

  // Executing sessions come first, then running ones, then the most recently used. An executing
  // session last used at 10 therefore precedes a merely running one last used at 99. The id
  // settles ties, so the order does not depend on how the storage listed them.
  std::sort(sessions.begin(), sessions.end(),
            [](const std::shared_ptr<ActiveSession>& a, const std::shared_ptr<ActiveSession>& b) {
              if (a->executing_ != b->executing_)
                return a->executing_;
              if (a->running_ != b->running_)
                return a->running_;
              if (a->lastUsed_ != b->lastUsed_)
                return a->lastUsed_ > b->lastUsed_;
              return a->id_ > b->id_;
            });
  return sessions;
}

std::vector<std::shared_ptr<ActiveSession>> ActiveSessions::list(
    bool validate, std::vector<std::shared_ptr<ActiveSession>>* pInvalid) const {
  return list(validate, std::set<std::string>(), pInvalid);
}

std::size_t ActiveSessions::count() const {
  return storage_->sessionCount();
}

// The callbacks that count hold the shared ActiveSessions object, which keeps it and its storage
// alive after this function returns. onCountChanged is copied into them too, so whatever it refers
// to must live as long as the monitor may call it.
void trackActiveSessionCount(const std::shared_ptr<IActiveSessionsStorage>& storage,
                             const FilePath& rootStoragePath,
                             const std::function<void(std::size_t)>& onCountChanged) {
  auto sessions = std::make_shared<ActiveSessions>(storage, rootStoragePath);
  core::system::file_monitor::Callbacks callbacks;
  callbacks.onRegistered = [sessions, onCountChanged](core::system::file_monitor::Handle,
                                                      const tree<FileInfo>&) {
    onCountChanged(sessions->count());
  };
  callbacks.onRegistrationError = [](const Error& error) { log::logError(error, ERROR_LOCATION); };
  // The events themselves are ignored: the count is taken afresh from the storage, so merged or
  // repeated events cannot make it drift.
  callbacks.onFilesChanged = [sessions,
                              onCountChanged](const std::vector<core::system::FileChangeEvent>&) {
    onCountChanged(sessions->count());
  };
  core::system::file_monitor::registerMonitor(
      rootStoragePath.completeChildPath(kActiveSessionsDirectory), false,
      std::function<bool(const FileInfo&)>(), callbacks);
}

// --- GlobalActiveSessions ------------------------------------------------------------------

GlobalActiveSession::GlobalActiveSession(const FilePath& filePath) : filePath_(filePath) {
  core::ignore(settings_.initialize(filePath_),
               "an unreadable entry is still listed, with empty settings");
}

GlobalActiveSession::~GlobalActiveSession() = default;

std::shared_ptr<GlobalActiveSession> GlobalActiveSessions::get(const std::string& id) const {
  FilePath filePath = rootPath_.completeChildPath(id);
  if (!filePath.exists())
    return nullptr;
  return std::make_shared<GlobalActiveSession>(filePath);
}

// A missing root directory gives an ordinary empty list; only a failure to read an existing one is
// logged.
std::vector<std::shared_ptr<GlobalActiveSession>> GlobalActiveSessions::list() const {
  std::vector<std::shared_ptr<GlobalActiveSession>> sessions;
  if (!rootPath_.exists())
    return sessions;
  std::vector<FilePath> children;
  Error error = rootPath_.getChildren(children);
  if (error) {
    log::logError(error, ERROR_LOCATION);
    return sessions;
  }
  for (const FilePath& child : children)
    sessions.push_back(std::make_shared<GlobalActiveSession>(child));
  return sessions;
}

}  // namespace core::r_util
