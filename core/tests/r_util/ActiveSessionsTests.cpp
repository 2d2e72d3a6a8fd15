/*
 * Checks how sessions are listed, created, cached and counted, mostly against property stores held
 * in memory. A test fills a store, builds the session collection over it, acts through that
 * collection, and then compares both the returned sessions and the store's own map. Because the
 * stores hand out shared pointers, a test can switch on failures or change values behind a live
 * session and read how many fetches got through. The system log test runs its body in a child
 * process with a private /dev, while count tracking and the settings files work on temporary
 * directories.
 */
#include <core/r_util/ActiveSessions.hpp>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/r_util/SessionNames.hpp>
#include <core/system/file_monitor/FileMonitor.hpp>
#include <testing/TestSupport.hpp>

#include <testing/ChildProcess.hpp>
#include <testing/LogCapture.hpp>

using core::Error;
using core::FilePath;
using core::log::LogLevel;
using core::r_util::ActiveSession;
using core::r_util::ActiveSessions;
using Properties = std::map<std::string, std::string>;

namespace {

// Properties of one session in memory; counts the fetches that reach it.
class MemorySessionStorage : public core::r_util::ISessionPropertyStorage {
 public:
  // The counter rises before the failure check, so a failed read counts as a fetch too. A name
  // that is not in the map gives an empty string and success, which means a caller cannot tell a
  // missing property from an empty one.
  Error fetchProperty(const std::string& name, std::string* pValue) override {
    ++fetches;
    if (failReads)
      return core::systemError(EIO, ERROR_LOCATION);
    auto it = properties.find(name);
    *pValue = it != properties.end() ? it->second : std::string();
    return core::Success();
  }
  // Counts one fetch however many names are asked for. Each requested name gets an entry in the
  // result, empty when the session lacks it, and the lookup uses find so that reading adds nothing
  // to the stored map.
  Error fetchProperties(const std::set<std::string>& names, Properties* pValues) override {
    ++fetches;
    if (failReads)
      return core::systemError(EIO, ERROR_LOCATION);
    for (const std::string& name : names) {
      auto it = properties.find(name);
      (*pValues)[name] = it != properties.end() ? it->second : std::string();
    }
    return core::Success();
  }
  // A refused write returns before touching the map, so the old value stays there for a test to
  // compare with what the session reports.
  Error storeProperty(const std::string& name, const std::string& value) override {
    if (failWrites)
      return core::systemError(EROFS, ERROR_LOCATION);
    properties[name] = value;
    return core::Success();
  }
  // Merges into the map: names that are not among the values keep what they had.
  Error storeProperties(const Properties& values) override {
    if (failWrites)
      return core::systemError(EROFS, ERROR_LOCATION);
    for (const auto& [name, value] : values)
      properties[name] = value;
    return core::Success();
  }
  // On failure the flag is left as the caller set it; only the returned error tells that nothing
  // was learned.
  Error checkEmpty(bool* pEmpty) override {
    if (failCheck)
      return core::systemError(EIO, ERROR_LOCATION);
    *pEmpty = properties.empty();
    return core::Success();
  }

  // Public so that tests can seed values, and inspect them without going through a session's cache
  // or raising the fetch counter.
  Properties properties;
  int fetches = 0;
  bool failReads = false;
  bool failWrites = false;
  bool failCheck = false;
};

// Keeps sessions in a map ordered by id, so ids are handed out in ascending order. That makes the
// descending order expected from the unvalidated listing a result of the code under test and not
// of the store.
class MemorySessionsStorage : public core::r_util::IActiveSessionsStorage {
 public:
  std::vector<std::string> sessionIds() const override {
    std::vector<std::string> ids;
    for (const auto& entry : sessions)
      ids.push_back(entry.first);
    return ids;
  }
  std::size_t sessionCount() const override { return sessions.size(); }
  std::shared_ptr<core::r_util::ISessionPropertyStorage> storageFor(
      const std::string& id) const override {
    auto it = sessions.find(id);
    if (it != sessions.end())
      return it->second;
    // A mere lookup of an unknown id inserts an empty session here, which also raises
    // sessionCount. Tests that need an id without storage must turn the switch off first.
    if (createOnDemand) {
      auto storage = std::make_shared<MemorySessionStorage>();
      sessions[id] = storage;
      return storage;
    }
    return nullptr;
  }
  Error containsSession(const std::string& id, bool* pHasSession) const override {
    ++containsCalls;
    // Simulates id collisions. It works only if the caller presets the flag to true, because this
    // branch returns success without writing it. With takenAnswers = 2 the first two calls report
    // "taken" and the third looks in the map.
    if (takenAnswers > 0) {
      --takenAnswers;
      return core::Success();  // the flag stays preset: taken
    }
    *pHasSession = sessions.count(id) != 0;
    return core::Success();
  }

  // Replaces a session that has the same id. The returned pointer shares the object with the
  // store, so later changes through it are seen by sessions that read from there.
  std::shared_ptr<MemorySessionStorage> add(const std::string& id, const Properties& properties) {
    auto storage = std::make_shared<MemorySessionStorage>();
    storage->properties = properties;
    sessions[id] = storage;
    return storage;
  }

  // Mutable because storageFor and containsSession are const in the interface, yet create entries
  // and update counters here.
  mutable std::map<std::string, std::shared_ptr<MemorySessionStorage>> sessions;
  bool createOnDemand = true;
  mutable int takenAnswers = 0;
  mutable int containsCalls = 0;
};

// Answers listSessionProperties in bulk.
class BulkSessionsStorage : public MemorySessionsStorage {
 public:
  // Reads the maps directly, so a bulk listing leaves the fetch counters alone. The subscript
  // inserts an empty entry for a name the session lacks, so a session added without properties is
  // no longer empty afterwards. With no names, the result holds no ids at all.
  Error listSessionProperties(const std::set<std::string>& names,
                              std::map<std::string, Properties>* pProperties) const override {
    for (const auto& [id, storage] : sessions) {
      for (const std::string& name : names)
        (*pProperties)[id][name] = storage->properties[name];
    }
    return core::Success();
  }
};

// Reduces sessions to their ids in the given order, so one comparison checks both membership and
// order.
std::vector<std::string> ids(const std::vector<std::shared_ptr<ActiveSession>>& sessions) {
  std::vector<std::string> result;
  for (const auto& session : sessions)
    result.push_back(session->id());
  return result;
}

}  // namespace

// The data separates the sort keys. a0000001 leads because it is executing, despite running=0 and
// a low last_used; a0000002 follows because it is running; then last_used decides, 30 before 5.
// The two sessions with last_used 5 tie and come in descending id order, a0000005 before a0000004.
TEST(ActiveSessions, ValidatedListOrder) {
  auto storage = std::make_shared<MemorySessionsStorage>();
  storage->add("a0000001", {{"executing", "1"}, {"running", "0"}, {"last_used", "10"}});
  storage->add("a0000002", {{"running", "1"}, {"last_used", "20"}});
  storage->add("a0000003", {{"running", "0"}, {"last_used", "30"}});
  storage->add("a0000004", {{"last_used", "5"}});
  storage->add("a0000005", {{"last_used", "5"}});
  storage->add("a0000006", {{"last_used", "soon"}});
  storage->add("a0000007", {});  // empty: invalid
  ActiveSessions sessions(storage, FilePath("/srv/root"));

  std::vector<std::shared_ptr<ActiveSession>> invalid;
  auto listed = sessions.list(true, &invalid);
  EXPECT_EQ((std::vector<std::string>{"a0000001", "a0000002", "a0000003", "a0000005", "a0000004",
                                      "a0000006"}),
            ids(listed));
  // "soon" is not a number and reads as 0.0, which puts a0000006 behind the sessions with
  // last_used 5.
  EXPECT_EQ(0.0, listed.back()->lastUsed());
  EXPECT_EQ(std::vector<std::string>{"a0000007"}, ids(invalid));
  EXPECT_EQ("/srv/root/sessions/active/session-a0000001", listed.front()->scratchPath().getPath());

  // Without validation: descending ids, the invalid one included.
  EXPECT_EQ((std::vector<std::string>{"a0000007", "a0000006", "a0000005", "a0000004", "a0000003",
                                      "a0000002", "a0000001"}),
            ids(sessions.list(false)));
  // Validation drops the session without properties, leaving six, while count() does not validate
  // and reports seven.
  EXPECT_EQ(6u, sessions.list(true).size());
  EXPECT_EQ(7u, sessions.count());
}

// The listing must leave "project" in the cache of each returned session, whether or not the store
// is asked again later.
TEST(ActiveSessions, BulkListingFillsTheCache) {
  auto storage = std::make_shared<BulkSessionsStorage>();
  auto one = storage->add("b0000001", {{"project", "/p1"}, {"running", "1"}});
  ActiveSessions sessions(storage);
  auto listed = sessions.list(false, {"project"});
  ASSERT_EQ(1u, listed.size());
  // The baseline is taken after the listing, so only fetches made by the later reads would show up
  // in the comparison.
  int before = one->fetches;
  EXPECT_EQ("/p1", listed[0]->readProperty("project"));
  EXPECT_EQ(before, one->fetches);
  // This collection was built without a root path, so its sessions have no scratch directory.
  EXPECT_TRUE(listed[0]->scratchPath().isEmpty());
  EXPECT_FALSE(listed[0]->cacheAllProperties());
  EXPECT_EQ(before, one->fetches);  // already marked as cached
}

TEST(ActiveSessions, CreateWritesTheProperties) {
  auto storage = std::make_shared<MemorySessionsStorage>();
  // Two candidate ids are rejected as taken and the third is accepted, hence the three calls
  // expected below.
  storage->takenAnswers = 2;
  ActiveSessions sessions(storage, FilePath("/srv/root"));
  std::string id;
  ASSERT_FALSE(sessions.create("none", "~/work", core::json::Value(), true, "Vexmoor", &id));
  EXPECT_EQ(3, storage->containsCalls);
  ASSERT_EQ(8u, id.size());
  const Properties& p = storage->sessions.at(id)->properties;
  EXPECT_EQ("none", p.at("project"));
  EXPECT_EQ("~/work", p.at("working_directory"));
  EXPECT_EQ("1", p.at("initial"));
  EXPECT_EQ("0", p.at("running"));
  // Both properties must hold the same text, so one moment has to serve for the two; two separate
  // clock readings could differ.
  EXPECT_EQ(p.at("created"), p.at("last_used"));
  EXPECT_NE(std::string::npos, p.at("created").find(".000000"));
  EXPECT_EQ("", p.at("launch_parameters"));
  // With the project "none" and no launch parameters, the label falls back to the working
  // directory.
  EXPECT_EQ("~/work", p.at("label"));
  EXPECT_EQ("launching", p.at("activity_state"));
  EXPECT_EQ("Vexmoor", p.at("editor"));
  // Nineteen characters with a T at index 10 fit the shape YYYY-MM-DDTHH:MM:SS: ten for the day,
  // one separator, eight for the time.
  ASSERT_EQ(19u, p.at("last_resumed").size());
  EXPECT_EQ('T', p.at("last_resumed")[10]);
  // The exact count makes the test fail when creation starts to store a further property, even one
  // that is not checked above.
  EXPECT_EQ(11u, p.size());

  core::json::Value launch;
  ASSERT_FALSE(launch.parse(std::string("{\"name\": \"My job\", \"cpus\": 2}")));
  ASSERT_FALSE(sessions.create("/home/u/proj", "/home/u/proj", launch, false, "Other", &id));
  const Properties& q = storage->sessions.at(id)->properties;
  EXPECT_EQ("My job", q.at("label"));
  EXPECT_EQ("0", q.at("initial"));
  // last_resumed is written for the session created as initial, and must be missing altogether
  // here, not just empty.
  EXPECT_EQ(0u, q.count("last_resumed"));
  core::json::Value stored;
  ASSERT_FALSE(stored.parse(q.at("launch_parameters")));
  // Both sides are formatted again after parsing, so the comparison does not depend on how the
  // stored text is spaced.
  EXPECT_EQ(launch.writeFormatted(), stored.writeFormatted());

  // Launch parameters without a string "name" keep the label of the project.
  ASSERT_FALSE(launch.parse(std::string("{\"name\": 7}")));
  ASSERT_FALSE(sessions.create("/home/u/proj", "/w", launch, false, "Other", &id));
  EXPECT_EQ("/home/u/proj", storage->sessions.at(id)->properties.at("label"));
  ASSERT_FALSE(launch.parse(std::string("{}")));
  ASSERT_FALSE(sessions.create("/home/u/proj", "/w", launch, false, "Other", &id));
  EXPECT_EQ("/home/u/proj", storage->sessions.at(id)->properties.at("label"));
}

// Covers two different outcomes: an id for which the store has no property storage still counts as
// created, while a storage that refuses the write makes creation fail.
TEST(ActiveSessions, CreateReturnsTheStoreError) {
  auto storage = std::make_shared<MemorySessionsStorage>();
  storage->createOnDemand = false;
  ActiveSessions sessions(storage);
  // No property storage for the new id: nothing to store, still a session id.
  std::string id;
  EXPECT_FALSE(sessions.create("none", "/w", core::json::Value(), false, "Other", &id));
  EXPECT_EQ(8u, id.size());

  storage->createOnDemand = true;
  // Each storage is switched to refusing writes before it is handed out. The cast is valid because
  // the base class creates MemorySessionStorage objects, and the pointer is not null because
  // createOnDemand is true by default.
  class FailingStorage : public MemorySessionsStorage {
   public:
    std::shared_ptr<core::r_util::ISessionPropertyStorage> storageFor(
        const std::string& id) const override {
      auto storage =
          std::static_pointer_cast<MemorySessionStorage>(MemorySessionsStorage::storageFor(id));
      storage->failWrites = true;
      return storage;
    }
  };
  ActiveSessions failing(std::make_shared<FailingStorage>());
  // The output id may be assigned only once the properties are stored, so a caller that gets an
  // error keeps its old value.
  std::string untouched = "unchanged";
  Error error = failing.create("none", "/w", core::json::Value(), false, "Other", &untouched);
  EXPECT_EQ(EROFS, error.getCode());
  EXPECT_EQ("unchanged", untouched);
}

TEST(ActiveSession, ReadsAndWritesThroughTheCache) {
  auto storage = std::make_shared<MemorySessionsStorage>();
  auto one = storage->add("c0000001", {{"project", "/p"}, {"launch_parameters", "{broken"}});
  ActiveSessions sessions(storage);
  auto session = sessions.get("c0000001", {"project"});
  // Taken after get(), so whatever the preloading of "project" cost is left out.
  int fetches = one->fetches;
  EXPECT_EQ("/p", session->readProperty("project"));
  EXPECT_EQ("", session->readProperty("editor"));
  // The second read must come from the cache even though the value is empty: an empty answer is
  // cached like any other, so the two reads of "editor" cost one fetch together.
  EXPECT_EQ("", session->readProperty("editor"));
  EXPECT_EQ(fetches + 1, one->fetches);

  // Must exist before the reads and writes whose messages are checked below.
  test_support::LogCapture capture;
  // "{broken" is not valid JSON. The caller gets a null value and the problem appears only as a
  // warning that names the property and the session.
  EXPECT_TRUE(session->readJsonProperty("launch_parameters").isNull());
  EXPECT_TRUE(capture.contains(LogLevel::WARNING,
                               "failed to parse property 'launch_parameters' of session c0000001"));

  session->writeProperty("editor", std::string("Other"));
  EXPECT_EQ("Other", one->properties["editor"]);
  // writeProperty gives the caller no error to check here: the failure is logged, and the cache
  // must keep "Other" so that it still agrees with the store.
  one->failWrites = true;
  session->writeProperty("editor", std::string("Lost"));
  EXPECT_EQ("Other", session->readProperty("editor"));
  // Accepts either the symbolic name or the system's text for EROFS, "Read-only file system", so
  // the check does not depend on which of them the log message carries.
  EXPECT_TRUE(capture.contains(LogLevel::ERROR, "EROFS") ||
              capture.contains(LogLevel::ERROR, "file system"));

  // working_directory has not been read before, so this read has to reach the store. The failure
  // turns into an empty string.
  one->failReads = true;
  EXPECT_EQ("", session->readProperty("working_directory"));

  // An id without storage.
  storage->createOnDemand = false;
  // get() returns a usable object even for an id without storage. Such a session reports itself as
  // empty and its reads give empty strings, so callers need no null check.
  auto empty = sessions.get("c0000009", {});
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(empty->scratchPath().isEmpty());
  EXPECT_EQ("", empty->readProperty("project"));
}

namespace {

// Runs `body` in a child with its own mount namespace whose /dev holds only a datagram
// socket at /dev/log, and returns what reached that socket. Empty when the namespace could
// not be made (the caller skips).
struct SystemLogResult {
  // False when any step of the child's setup failed; messages then tells nothing about the body.
  bool available = false;
  std::string messages;
};

// The work is done in a child because unshare changes the mount namespace of the calling process,
// and the test runner must keep its own /dev. Exit codes 10 to 13 tell which setup step failed;
// each of them leaves available false.
SystemLogResult captureSystemLog(const std::function<void()>& body) {
  core::testing::ChildResult result = core::testing::runInChild([&body](int out) {
    if (::unshare(CLONE_NEWNS) != 0)
      return 10;
    // Where mounts are shared, as on many systems, a new namespace still passes mount events on to
    // its peers. Making the whole tree private first keeps the tmpfs below from covering /dev
    // outside the child.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return 11;
    // The empty tmpfs hides the real /dev/log, so the path is free for the bind below.
    if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
      return 12;
    // The socket has to be bound before the body runs, or the log calls would find nobody
    // listening at /dev/log.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
      return 13;
    body();
    char buffer[4096];
    ssize_t n;
    // Messages the body sent are already queued on the socket, so the loop can drain it without
    // waiting; once the queue is empty, MSG_DONTWAIT makes recv return -1 instead of blocking.
    // Each call takes one datagram, cut off at 4096 bytes, and the added line break keeps messages
    // apart.
    while ((n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
      core::testing::writeText(out, std::string(buffer, static_cast<std::size_t>(n)) + "\n");
    }
    return 0;
  });
  SystemLogResult captured;
  captured.available = result.exitCode == 0;
  captured.messages = result.output;
  return captured;
}

}  // namespace

// Each of the three ids takes a different path through checkMetadata: d0000001 has storage without
// properties, d0000002 has storage whose emptiness check fails, and d0000404 has no storage
// because creation on demand is off. Mounting a private /dev is what needs root.
TEST(ActiveSession, InvalidSessionsWriteToTheSystemLog) {
  VX_REQUIRE_ROOT();
  auto storage = std::make_shared<MemorySessionsStorage>();
  storage->add("d0000001", {});
  auto broken = storage->add("d0000002", {{"project", "/p"}});
  broken->failCheck = true;
  storage->createOnDemand = false;
  ActiveSessions sessions(storage);

  SystemLogResult log = captureSystemLog([&sessions]() {
    sessions.get("d0000001", {"project"})->checkMetadata();
    sessions.get("d0000002", {"project"})->checkMetadata();
    sessions.get("d0000404", {"project"})->checkMetadata();
  });
  if (!log.available)
    GTEST_SKIP() << "no private mount namespace for a /dev/log of the test's own";
  EXPECT_NE(std::string::npos, log.messages.find("tolvane"));
  EXPECT_NE(std::string::npos,
            log.messages.find("ActiveSession no session metadata - invalid storage for id: "
                              "d0000001"));
  EXPECT_NE(std::string::npos,
            log.messages.find("ActiveSession no session metadata - session id: d0000002 "
                              "storage error: "));
  EXPECT_NE(std::string::npos,
            log.messages.find("ActiveSession validation failed on empty session"));
  // LOG_ERR with the user facility: priority 11.
  EXPECT_NE(std::string::npos, log.messages.find("<11>"));
}

namespace {

// Delivers the monitor's callbacks until `done` holds; gives up after many rounds so that a
// lost event fails the test instead of hanging it.
bool pumpUntil(const std::function<bool()>& done) {
  // With a sleep of 1 ms a round, the limit comes to at least 20 seconds. The condition is tested
  // before each round and once more at the end, so an event delivered in the last round still
  // counts.
  for (int round = 0; round < 20000 && !done(); ++round) {
    core::system::file_monitor::checkForChanges();
    ::usleep(1000);
  }
  return done();
}

}  // namespace

// The reported number comes from the storage, while changes below sessions/active only trigger a
// new report. The test therefore changes the store and the directory separately.
TEST(ActiveSessions, TrackActiveSessionCount) {
  testing_support::TempDir root;
  std::filesystem::create_directories(root.path() / "sessions/active");
  auto storage = std::make_shared<MemorySessionsStorage>();
  storage->add("e0000001", {{"project", "/p"}});

  core::system::file_monitor::initialize();
  std::vector<std::size_t> counts;
  core::r_util::trackActiveSessionCount(storage, FilePath(root.str()),
                                        [&counts](std::size_t count) { counts.push_back(count); });
  // Callbacks come only from checkForChanges; wait for the registration's report.
  ASSERT_TRUE(pumpUntil([&counts]() { return !counts.empty(); }));
  EXPECT_EQ(std::vector<std::size_t>{1}, counts);

  // The store is changed before the file appears. In the other order the event could be handled
  // while the store still held one session, and the report would be 1.
  storage->add("e0000002", {});
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // monitor is polled.
  std::ofstream((root.path() / "sessions/active/session-e0000002").string()) << "x";
  ASSERT_TRUE(pumpUntil([&counts]() { return counts.size() >= 2; }));
  EXPECT_EQ(2u, counts[1]);

  // A change that leaves the count alone is reported too.
  std::ofstream((root.path() / "sessions/active/other").string()) << "y";
  ASSERT_TRUE(pumpUntil([&counts]() { return counts.size() >= 3; }));
  EXPECT_EQ(2u, counts[2]);
  // The callback refers to the local counts, which is gone once the test returns.
  core::system::file_monitor::stop();
}

// The file name serves as the session id. Quotes around a value in the file are not part of the
// value read, an unknown id gives a null result, and a directory that does not exist lists as
// empty.
TEST(GlobalActiveSessions, ReadsSettingsFiles) {
  testing_support::TempDir root;
  std::ofstream(root.file("s1")) << "project=\"/p1\"\n";
  std::ofstream(root.file("s2")) << "project=\"/p2\"\n";
  core::r_util::GlobalActiveSessions sessions{FilePath(root.str())};
  auto one = sessions.get("s1");
  ASSERT_TRUE(one);
  EXPECT_EQ("/p1", one->settings().get("project"));
  EXPECT_FALSE(sessions.get("missing"));
  EXPECT_EQ(2u, sessions.list().size());
  EXPECT_TRUE(core::r_util::GlobalActiveSessions(FilePath(root.file("none"))).list().empty());
}
