// The job metadata record: its escaping, the writer and the parser, the mount list, and the
// reading of a job's record back from its output file, as the job's user, through drastel.

#include <slurm_plugin/JobMetadata.hpp>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include <gtest/gtest.h>

#include <shared_core/system/User.hpp>

#include <core/Base64.hpp>
#include <core/system/UserCache.hpp>

#include <plugin_sdk/ProcessSpawning.hpp>

#include <testing/LogCapture.hpp>
#include <testing/Mounts.hpp>
#include <testing/RandomInput.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

#include <slurm_plugin/SlurmApi.hpp>
#include <slurm_plugin/SlurmError.hpp>

#include "SlurmApiTestSupport.hpp"
#include "SlurmTestSupport.hpp"

namespace job_launcher::impls::slurm {
namespace {

using core::log::LogLevel;
using testing_support::hostMount;
using testing_support::nfsMount;

// The record text of a metadata line; an empty line stands for the empty record.
std::string decodedRecord(const std::string& line) {
  std::string text;
  if (line.empty())
    return text;
  // A decoding failure is reported without ending the test, so the caller's comparison still runs
  // and shows what text came out.
  const core::Error error = core::base64::decode(line, &text);
  EXPECT_FALSE(error) << error.asString();
  return text;
}

// Encodes a record text as it stands, without marshalJobMetadata, so a test can hand the parser
// records with unknown, repeated or malformed fields.
std::string metadataLine(const std::string& record) {
  std::string line;
  EXPECT_FALSE(core::base64::encode(record, &line));
  return line;
}

// Four characters have a meaning in a record and are escaped: "%" as "%p", "," as "%c", ";" as
// "%s" and "=" as "%e". Each row is checked in both directions.
TEST(SlurmMetadataEscaping, Table) {
  const struct {
    const char* decoded;
    const char* encoded;
  } roundTrips[] = {
      {"a%b,c;d=e", "a%pb%cc%sd%ee"}, {"", ""}, {"plain text", "plain text"}, {"%p", "%pp"},
      {"==,,", "%e%e%c%c"},
  };
  // The row "%p" shows why decoding must be a single pass: it is written as "%pp", whose first two
  // characters give back "%" and whose last "p" is plain text. Decoding the result again would
  // turn "%p" into "%".
  for (const auto& row : roundTrips) {
    EXPECT_EQ(escapeMetadataValue(row.decoded), row.encoded) << row.decoded;
    EXPECT_EQ(unescapeMetadataValue(row.encoded), row.decoded) << row.encoded;
  }

  // Texts the writer never produces.
  const struct {
    // Decoding has no failure result. A "%" before a character that is no escape letter is dropped
    // and the character kept, so "%x" gives "x" and "%%s" gives "%" followed by a plain "s". A "%"
    // at the very end has nothing to escape and stays.
    const char* text;
    const char* decoded;
  } decodings[] = {
      {"%%s", "%s"}, {"%x", "x"}, {"a%", "a%"}, {"%", "%"}, {"%%", "%"}, {"%p%", "%%"},
  };
  for (const auto& row : decodings)
    EXPECT_EQ(unescapeMetadataValue(row.text), row.decoded) << row.text;
}

TEST(SlurmMetadataEscaping, ListsDropEmptyItemsAndDecodeOnce) {
  std::vector<std::string> items = {"kept"};
  // The list is cut at its commas first and each item is decoded afterwards, so "b%c" becomes the
  // one item "b,". "%pc" becomes "%c" and is not decoded further to a comma. Results are appended,
  // which is why "kept" is still in front.
  splitMetadataList("a,,b%c,,%pc,", &items);
  EXPECT_EQ(items, (std::vector<std::string>{"kept", "a", "b,", "%c"}));

  items.clear();
  splitMetadataList(",,,", &items);
  EXPECT_TRUE(items.empty());
}

// The writer consults the plugin's options, such as --persist-env-vars, so every test here starts
// from a fresh set of them.
class SlurmMetadataRecord : public ::testing::Test {
 protected:
  // A fatal assertion inside a helper returns from that helper only; the wrapper makes SetUp stop
  // as well.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(test::setTestOptions()); }
};

// A field is written as key, "=", value and a closing ";", and a field the job does not set leaves
// no trace. The parser finds fields by key, but the exact order is pinned here by comparing whole
// records.
TEST_F(SlurmMetadataRecord, FieldsInTheirOrderAndOnlyWhenSet) {
  auto onlyCommand = std::make_shared<Job>();
  onlyCommand->command = "R";
  EXPECT_EQ(decodedRecord(marshalJobMetadata(onlyCommand)), "cmd=R;");

  auto arguments = std::make_shared<Job>();
  // The empty argument in the middle is written too, as nothing between two commas.
  arguments->args = {"a", "", "b"};
  EXPECT_EQ(decodedRecord(marshalJobMetadata(arguments)), "args=a,,b;");

  auto environment = std::make_shared<Job>();
  // The value is escaped twice. "x=y" first becomes "x%ey", so that the item "A=x%ey" has a single
  // separating "="; the item is then escaped as a list element, which gives "A%ex%pey". Reading
  // has to undo the two layers in reverse order.
  environment->environment = {{"A", "x=y"}};
  EXPECT_EQ(decodedRecord(marshalJobMetadata(environment)), "env=A%ex%pey;");

  auto full = std::make_shared<Job>();
  full->args = {"-e", "1;2"};
  full->command = "R";
  full->exe = "/usr/bin/R";
  full->container = Container{};
  full->container->image = "img:1";
  // The mounts are joined with commas and the joined text is escaped as one value, so the comma
  // between the two mounts appears as "%c", whereas the commas between arguments or tags stay
  // plain.
  full->mounts = {hostMount("/data", "/mnt/data", true), hostMount("/s", "/d", false)};
  full->stdin = "input=1";
  full->tags = {"t1", "t,2"};
  full->placementConstraints = {PlacementConstraint{"gpu", "a100", ""}};
  full->group = "staff";
  // A variable with an empty value keeps its separator: "Y" is written as "Y%e", which tells it
  // from an item without any "=".
  full->environment = {{"X", "1"}, {"Y", ""}};
  EXPECT_EQ(decodedRecord(marshalJobMetadata(full)),
            "args=-e,1%s2;cmd=R;exe=/usr/bin/R;image=img:1;"
            "mounts=host:/data:/mnt/data:ro%chost:/s:/d:rw;stdin=input%e1;tags=t1,t%c2;"
            "con=gpu%ea100;group=staff;env=X%e1,Y%e;");

  // With persistence switched off, variables are left out altogether. A job that has nothing but
  // an environment then gives an empty record, and one with a command gives just "cmd=R;".
  ASSERT_NO_FATAL_FAILURE(test::setTestOptions({"--persist-env-vars=false"}));
  EXPECT_EQ(decodedRecord(marshalJobMetadata(environment)), "");
  auto withCommand = std::make_shared<Job>();
  withCommand->command = "R";
  withCommand->environment = {{"SECRET", "1"}};
  EXPECT_EQ(decodedRecord(marshalJobMetadata(withCommand)), "cmd=R;");
}

// One mount that cannot be expressed drops the whole list, including the valid host mount after
// it. The field itself is still written, as "mounts=;", and marshalling goes on to the group. The
// refusal shows up in the log alone, because the writer returns a line and no error.
TEST_F(SlurmMetadataRecord, AMountWithoutHostPathEmptiesTheMountList) {
  test_support::LogCapture log;
  auto job = std::make_shared<Job>();
  job->command = "R";
  job->mounts = {nfsMount("/nfs"), hostMount("/data", "/mnt", false)};
  job->group = "g";
  EXPECT_EQ(decodedRecord(marshalJobMetadata(job)), "cmd=R;mounts=;group=g;");
  EXPECT_EQ(log.count(LogLevel::ERROR,
                      {"Error encountered while getting mount source path while marshalling "
                       "mounts: ",
                       "Slurm plugin does not support NFS mounts."}),
            1u);
}

TEST_F(SlurmMetadataRecord, MountSourcePaths) {
  // Each row sets either path or message, and the loop chooses its checks by which of them is
  // null. A source can be refused because its host path is empty, because it holds no typed source
  // at all, or because its type is not a host mount.
  const struct {
    MountSource source;
    const char* path;     // nullptr: refused
    const char* message;  // the refusal's message
  } cases[] = {
      {MountSource(TypedMountSource(HostMount{"/data"})), "/data", nullptr},
      {MountSource(TypedMountSource(HostMount{""})), nullptr,
       "Empty mount source path provided for destination /dst"},
      {MountSource(), nullptr, "No mount source provided for destination /dst"},
      {MountSource(TypedMountSource(NfsMount{"h", "/p"})), nullptr,
       "Slurm plugin does not support NFS mounts."},
      {MountSource(TypedMountSource(CephFsMount{})), nullptr,
       "Slurm plugin does not support CephFs mounts."},
      {MountSource(TypedMountSource(GlusterFsMount{})), nullptr,
       "Slurm plugin does not support GlusterFs mounts."},
      {MountSource(TypedMountSource(AzureFileMount{})), nullptr,
       "Slurm plugin does not support AzureFile mounts."},
      {MountSource(TypedMountSource(PassthroughMount{})), nullptr,
       "Slurm plugin does not support Passthrough mounts."},
  };
  for (const auto& row : cases) {
    // The destination serves the error text: it is named when the source is empty or absent, so
    // the user can tell which mount is meant.
    const core::Result<std::string> path = getMountSourcePath(row.source, "/dst");
    if (row.path != nullptr) {
      ASSERT_TRUE(path) << path.error().asString();
      EXPECT_EQ(*path, row.path);
    } else {
      ASSERT_FALSE(path) << row.message;
      EXPECT_TRUE(test::isSlurmError(path.error(), SlurmErrorCode::InvalidRequest));
      EXPECT_EQ(path.error().getMessage(), row.message);
    }
  }
}

TEST_F(SlurmMetadataRecord, ParsedFieldsDecodedOrRaw) {
  // The values contain separators to show which fields are stored decoded. Command, executable and
  // image come out as plain text. Arguments, constraints and environment keep their escapes, as in
  // "a%c1", because they must still be cut into items; decoding them first would split "a,1" in
  // two.
  auto job = std::make_shared<Job>();
  job->args = {"a,1"};
  job->command = "c;1";
  job->exe = "e=1";
  job->container = Container{};
  job->container->image = "i%1";
  job->mounts = {hostMount("/s", "/d", true)};
  job->stdin = "in";
  job->tags = {"t"};
  job->placementConstraints = {PlacementConstraint{"n", "v", ""}};
  job->group = "g";
  job->environment = {{"E", "1"}};

  // The description already holds a field from elsewhere; parsing adds to it and must leave that
  // entry alone.
  JobDesc fields = {{JobField::JobId, "7"}};
  // The shell's line feed ends the line read from the output file.
  ASSERT_FALSE(populateJobMetadata(marshalJobMetadata(job) + "\n", &fields));
  // Comparing the whole map also catches a field stored under a wrong or additional key.
  EXPECT_EQ(fields, (JobDesc{{JobField::JobId, "7"},
                             {JobField::Arguments, "a%c1"},
                             {JobField::Command, "c;1"},
                             {JobField::Exe, "e=1"},
                             {JobField::Image, "i%1"},
                             {JobField::Mounts, "host:/s:/d:ro"},
                             {JobField::StdIn, "in"},
                             {JobField::Tags, "t"},
                             {JobField::VexmoorConstraints, "n%ev"},
                             {JobField::Group, "g"},
                             {JobField::Environment, "E%e1"}}));
}

TEST_F(SlurmMetadataRecord, UnknownPiecesAndRepeatedKeys) {
  // The rows cover pieces that are skipped without failing the parse. Of a repeated key the last
  // value wins, a final piece needs no closing ";", and keys are matched with their case, so "CMD"
  // is unknown. Of the unknown pieces here, just the one with an "=" and an empty value is warned
  // about.
  const struct {
    const char* record;
    const char* command;  // "Command" afterwards
    const char* warning;  // nullptr: no warning
  } cases[] = {
      {"foo=;cmd=R;", "R", "Unexpected field in job metadata with name \"foo=\" and value \"\"."},
      {"foo=bar;cmd=R;", "R", nullptr},
      {"cmd=R;;junk;", "R", nullptr},
      {"cmd=R;cmd=S", "S", nullptr},
      {"CMD=R;", "", nullptr},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.record);
    test_support::LogCapture log;
    JobDesc fields = {{JobField::JobId, "1"}};
    ASSERT_FALSE(populateJobMetadata(metadataLine(row.record), &fields));
    // Indexing creates an empty entry when no command was stored, which is what the "CMD=R;" row
    // compares with.
    EXPECT_EQ(fields[JobField::Command], row.command);
    EXPECT_EQ(log.count(LogLevel::WARNING, {"Unexpected field in job metadata"}),
              row.warning != nullptr ? 1u : 0u);
    if (row.warning != nullptr) {
      EXPECT_TRUE(log.contains(LogLevel::WARNING, row.warning));
    }
  }
}

TEST_F(SlurmMetadataRecord, UnreadableLines) {
  const char* const message =
      "Failed to get job metadata line for job 42. Some job details may "
      "be missing.";
  // Empty input, with or without its line feed, fails before anything is decoded and so has no
  // cause. Text that is not base64 carries the decoder's error beneath the same message. One line
  // feed at the end is tolerated, but one followed by more text makes the line unreadable.
  const struct {
    std::string line;
    bool hasCause;  // the decoder's error
  } cases[] = {
      {"", false},
      {"\n", false},
      {"not base64!", true},
      {"Y21kPVI7", false},  // valid, for contrast: "cmd=R;"
      {"Y21kPVI7\nY21k", true},
      {"====", true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.line);
    JobDesc fields = {{JobField::JobId, "42"}};
    const core::Error error = populateJobMetadata(row.line, &fields);
    // The contrast row takes its own branch, since the checks below all expect a failure.
    if (row.line == "Y21kPVI7") {
      EXPECT_FALSE(error) << error.asString();
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_TRUE(test::isSlurmError(error, SlurmErrorCode::ParseError));
    EXPECT_EQ(error.getMessage(), message);
    EXPECT_EQ(static_cast<bool>(error.getCause()), row.hasCause);
    // The one remaining entry is the job id put there above, so a failed parse leaves the
    // description as it was.
    EXPECT_EQ(fields.size(), 1u) << "nothing is stored";
  }
}

TEST(SlurmMetadataMounts, ReadBackOrNothing) {
  // The list is expected to be decoded already: "/a%b" is kept literally. Empty pieces are dropped
  // at both levels, between mounts and within one, so "host:/s::/d::rw" still counts four
  // elements: type, source, destination and mode.
  const std::vector<Mount> mounts = unmarshalMounts("host:/a%b:/dst:ro,,host:/s::/d::rw");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].mountPath, "/dst");
  EXPECT_TRUE(mounts[0].readOnly);
  ASSERT_TRUE(mounts[0].mountSource.typedSource);
  EXPECT_EQ(std::get<HostMount>(*mounts[0].mountSource.typedSource).path, "/a%b");
  EXPECT_EQ(mounts[0].mountSource.type, "host");
  EXPECT_EQ(mounts[1].mountPath, "/d");
  EXPECT_FALSE(mounts[1].readOnly);

  // A bad mount anywhere discards the entire list, also the valid "host:/s:/d:rw" read before it,
  // so callers get either all mounts or none. "host:/a:/b:c:rw" is refused because the colon
  // inside the destination makes a fifth element.
  const struct {
    const char* list;
    const char* error;
  } bad[] = {
      {"host:/s:/d:rw,host:/a:/b:c:rw",
       "Invalid mount string found while decoding job metadata: host:/a:/b:c:rw (expected 4 "
       "elements, found 5)"},
      {"host:/s:/d:rw,nfs:/a:/b:rw",
       "Unsupported mount type found while decoding job metadata: nfs"},
      {"host:/s:/d", "(expected 4 elements, found 3)"},
  };
  for (const auto& row : bad) {
    test_support::LogCapture log;
    EXPECT_TRUE(unmarshalMounts(row.list).empty()) << row.list;
    EXPECT_TRUE(log.contains(LogLevel::ERROR, row.error)) << row.list;
  }
}

// There are hardly any expectations, because the outcome of damaged input is open; what counts is
// that each call returns.
TEST(SlurmMetadataRandomInput, NoCrashNoHang) {
  ASSERT_NO_FATAL_FAILURE(test::setTestOptions());
  auto job = std::make_shared<Job>();
  job->args = {"a", "b,c"};
  job->command = "R";
  job->mounts = {hostMount("/s", "/d", true)};
  job->placementConstraints = {PlacementConstraint{"n", "v=1", ""}};
  job->environment = {{"E", "%1"}};
  // The starting texts are a record from the real writer, one with an unknown empty field, and one
  // whose second mount is incomplete. Mutation therefore begins close to the branches that matter.
  const std::vector<std::string> records = {decodedRecord(marshalJobMetadata(job)), "cmd=R;foo=;",
                                            "mounts=host:/a:/b:ro%cnfs:x;"};
  // Separators, escapes and known words, so that mutations change the structure of a record and
  // not just its letters.
  const std::vector<std::string> tokens = {"%", ",", ";", "=", ":", "%c", "%e", "host", "args="};

  testing_support::forEachRandomInput(0x5107, [&](testing_support::RandomInput& input) {
    // The record is damaged before it is encoded, so that it still decodes and reaches the field
    // parser. In some rounds the encoded line is damaged as well, which exercises the decoder's
    // refusals.
    const std::string record = input.mutate(input.pick(records), tokens);
    JobDesc fields = {{JobField::JobId, "1"}};
    (void)populateJobMetadata(
        input.oneIn(3) ? input.mutate(metadataLine(record)) : metadataLine(record), &fields);
    // Stored values may be raw or decoded depending on the field, so each one is put through both
    // the decoder and the list splitter.
    for (const auto& [name, value] : fields) {
      (void)unescapeMetadataValue(value);
      std::vector<std::string> items;
      splitMetadataList(value, &items);
    }
    (void)unmarshalMounts(input.mutate(input.pick(records), tokens));
    (void)unescapeMetadataValue(input.bytes(64));
  });
}

// ---- reading the record back -----------------------------------------------------------

// Runs as root, with the fixture accounts: the record is read by head as the job's user,
// through the real drastel.
class SlurmMetadataRecovery : public ::testing::Test {
 protected:
  // The directory is opened to others because head runs as vx-alice and has to pass through it to
  // reach the files. The account's numeric id is looked up, not assumed, as it becomes part of the
  // "vx-alice(uid)" text in the job descriptions.
  void SetUp() override {
    VX_REQUIRE_FIXTURE_ACCOUNTS();
    process_spawning::setDrastelPath(VX_DRASTEL);
    ASSERT_NO_FATAL_FAILURE(test::setTestOptions());
    ::chmod(dir_.str().c_str(), 0755);
    core::system::User alice;
    ASSERT_FALSE(core::system::getUserFromUsername("vx-alice", &alice));
    aliceId_ = std::to_string(alice.getUserId());
  }

  // An output file owned by `owner` and readable by it alone, whose first line is `line`.
  std::string outputFile(const std::string& line, const char* owner = "vx-alice") {
    // The counter gives every call its own name, so a test can hold several output files at once.
    const std::string path = dir_.file("job-" + std::to_string(++files_) + ".out");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its owner changes. The second line is there to show that output after the record is
    // not read.
    std::ofstream(path) << line << "\nthe job's own output\n";
    core::system::User account;
    EXPECT_FALSE(core::system::getUserFromUsername(owner, &account));
    EXPECT_EQ(::chown(path.c_str(), account.getUserId(), account.getGroupId()), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    return path;
  }

  // A description as Slurm would report it, with the fields that retrieval depends on: the state
  // decides whether to read, and user, output path and job id say how.
  JobDesc running(const std::string& stdOut, const std::string& state = "RUNNING") const {
    return {{JobField::JobId, "31"},
            {JobField::JobState, state},
            {JobField::Reason, "None"},
            {JobField::ExitCode, "0:0"},
            {JobField::UserId, "vx-alice(" + aliceId_ + ")"},
            {JobField::StdOut, stdOut}};
  }

  static bool marked(const JobPtr& job) {
    const auto found = job->pluginData.find(JobField::PopulatedJobMetadataKey);
    // The mark must be stored as a plain bool; for any other type the cast throws.
    return found != job->pluginData.end() && boost::any_cast<bool>(found->second);
  }

  // The line read for `record` through a SlurmApi as the watcher reads it, taken into `job`,
  // when the job needs one.
  core::Error update(const JobDesc& record, const JobPtr& job) {
    return update(record, job, *api_);
  }
  // Follows the two steps of a real update: ask whether the job needs its record, then read the
  // line and hand the result, a failure included, to updateJobMetadata. Success can therefore also
  // mean that nothing was read, which tests tell apart by the recorded runs or the mark.
  static core::Error update(const JobDesc& record, const JobPtr& job, SlurmApi& api) {
    if (!needsJobMetadata(record, *job))
      return core::Success();
    return updateJobMetadata(record, test::readMetadataLine(api, record), job);
  }

  testing_support::TempDir dir_;
  std::string aliceId_;
  int files_ = 0;
  // Records each command and still runs it, so tests can check both the call and its real effect.
  const std::shared_ptr<test::RecordingCommandUtils> commands_ =
      std::make_shared<test::RecordingCommandUtils>();
  // The order of these members matters. The supervisor and the API use this context, so it has to
  // be built before them, and as members are destroyed in reverse order, it also outlives them.
  test_support::IoThreads io_{2};
  core::system::AsioProcessSupervisor supervisor_{io_.context()};
  const std::shared_ptr<SlurmApi> api_ =
      std::make_shared<SlurmApi>(nullptr, io_.context(), supervisor_, commands_);
};

TEST_F(SlurmMetadataRecovery, RoundTripThroughTheOutputFile) {
  auto submitted = std::make_shared<Job>();
  submitted->id = "31";
  // The values from here on contain separators or texts that look like escapes, since a mistake in
  // the order or number of decodings would show up there.
  submitted->args = {"x,y", "%1"};
  submitted->command = "echo";
  submitted->mounts = {hostMount("/srv/a%cb", "/mnt/%p", true)};
  submitted->stdin = "in;put";
  submitted->tags = {"t=1"};
  submitted->placementConstraints = {PlacementConstraint{"zone", "a=b", ""},
                                     PlacementConstraint{"c%", "%c", ""}};
  submitted->group = "vx-staff";
  submitted->container = Container{};
  submitted->container->image = "docker://r/i:1";
  // "%e,;" passes through two layers: escaped as a value it is "%pe%c%s", and within the list item
  // it becomes "B%e%ppe%pc%ps". Undoing the outer layer gives "B=%pe%c%s", which is split at its
  // "=" before the value is decoded.
  submitted->environment = {{"A", "x=y"}, {"B", "%e,;"}};

  auto rebuilt = std::make_shared<Job>();
  // Apart from its id the job is blank, so everything compared below must have come from the file.
  rebuilt->id = "31";
  const core::Error error = update(running(outputFile(marshalJobMetadata(submitted))), rebuilt);
  ASSERT_FALSE(error) << error.asString();

  EXPECT_EQ(rebuilt->args, submitted->args);
  EXPECT_EQ(rebuilt->command, "echo");
  EXPECT_EQ(rebuilt->exe, "");
  ASSERT_EQ(rebuilt->mounts.size(), 1u);
  EXPECT_EQ(std::get<HostMount>(*rebuilt->mounts[0].mountSource.typedSource).path, "/srv/a%cb");
  EXPECT_EQ(rebuilt->mounts[0].mountPath, "/mnt/%p");
  EXPECT_TRUE(rebuilt->mounts[0].readOnly);
  EXPECT_EQ(rebuilt->stdin, "in;put");
  EXPECT_EQ(rebuilt->tags, submitted->tags);
  ASSERT_EQ(rebuilt->placementConstraints.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(rebuilt->placementConstraints[i].name, submitted->placementConstraints[i].name);
    EXPECT_EQ(rebuilt->placementConstraints[i].value, submitted->placementConstraints[i].value);
    EXPECT_EQ(rebuilt->placementConstraints[i].defaultValue, "");
  }
  EXPECT_EQ(rebuilt->group, "vx-staff");
  ASSERT_TRUE(rebuilt->container);
  EXPECT_EQ(rebuilt->container->image, "docker://r/i:1");
  EXPECT_EQ(rebuilt->environment, submitted->environment);
  EXPECT_TRUE(marked(rebuilt));

  // One run of head for one line, under the name taken from the user field without its "(uid)"
  // part.
  const std::vector<test::RecordingCommandUtils::Run> runs = commands_->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "head");
  EXPECT_EQ(runs[0].user, "vx-alice");
  EXPECT_EQ(runs[0].args[0], "-n1");

  // Read once: a second call runs nothing.
  ASSERT_FALSE(update(running("/nonexistent"), rebuilt));
  // The path does not exist, so an attempt to read it would have returned an error; the mark from
  // the first update prevents the attempt.
  EXPECT_EQ(commands_->runs().size(), 1u);
}

// All paths here lead nowhere, so success already shows that no read was tried, and the empty list
// of runs at the end confirms it for the three jobs together.
TEST_F(SlurmMetadataRecovery, NothingIsReadForMarkedPendingOrStatelessJobs) {
  auto marked = std::make_shared<Job>();
  marked->pluginData[JobField::PopulatedJobMetadataKey] = true;
  EXPECT_FALSE(update(running("/nonexistent"), marked));

  auto pending = std::make_shared<Job>();
  EXPECT_FALSE(update(running("/nonexistent", "PENDING"), pending));
  // A pending job is left unmarked, so its record can still be read once it runs. The qualifier is
  // needed because the local variable of the same name hides the function.
  EXPECT_FALSE(this->marked(pending));

  test_support::LogCapture log;
  JobDesc noState = running("/nonexistent");
  noState.erase(JobField::JobState);
  auto stateless = std::make_shared<Job>();
  EXPECT_FALSE(update(noState, stateless));
  EXPECT_TRUE(log.contains(LogLevel::DEBUG, "Job state not found in Slurm Job Description."));

  EXPECT_TRUE(commands_->runs().empty());
}

TEST_F(SlurmMetadataRecovery, UnreadableFilesLeaveNoMark) {
  // In both rows head itself starts and then fails, so the cause carries its exit status and its
  // error output.
  const struct {
    std::string path;
    const char* headMessage;  // part of head's error output
  } cases[] = {
      {dir_.file("missing.out"), "No such file or directory"},
      // Root could read it; vx-alice cannot, so head ran as vx-alice.
      {outputFile("Y21kPVI7", "vx-bob"), "Permission denied"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.path);
    auto job = std::make_shared<Job>();
    const core::Error error = update(running(row.path), job);
    ASSERT_TRUE(error);
    EXPECT_TRUE(test::isSlurmError(error, SlurmErrorCode::JobMetadataUnavailable));
    EXPECT_EQ(error.getMessage(),
              "Failed to get job metadata line for job 31. Some job details may be missing.");
    const core::Error& cause = error.getCause();
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause.getCode(), 1) << "head's exit status";
    const std::string description = cause.getProperty("description");
    // Searching backwards from position 0 can match at the start only, so this tests for a prefix.
    // What head adds after it is checked separately, by a part of its wording.
    EXPECT_EQ(
        description.rfind(
            "Failed to open output file \"" + row.path + "\" for user vx-alice with message: ", 0),
        0u)
        << description;
    EXPECT_NE(description.find(row.headMessage), std::string::npos) << description;
    // Without a mark the job still counts as needing its record, so a later update can try again.
    EXPECT_FALSE(marked(job));
  }
}

// head that could not be started at all (here: no descriptor to spare for its pipes) is named
// by the runner's error, kept beneath the read's.
TEST_F(SlurmMetadataRecovery, AHeadThatCannotStartKeepsTheRunnersError) {
  // Replaces the runner with one that fails before any process exists, which leaves neither an
  // exit status nor error output to report.
  struct NotStarting : CommandUtils {
    core::Error runUserCommand(core::system::AsioProcessSupervisor&, const SlurmCommand&,
                               const std::string&, const std::string&, const core::system::Options&,
                               const core::system::ProcessCallbacks&,
                               std::shared_ptr<core::system::AsioAsyncChildProcess>*,
                               bool) const override {
      return core::systemError(EMFILE, ERROR_LOCATION);
    }
  };
  SlurmApi notStarting(nullptr, io_.context(), supervisor_, std::make_shared<NotStarting>());
  auto job = std::make_shared<Job>();
  const core::Error error = update(running(dir_.file("job.out")), job, notStarting);
  ASSERT_TRUE(error);
  // Three levels are expected: the update's error, the read's error with code -1 in place of an
  // exit status, and the runner's EMFILE at the bottom.
  const core::Error& read = error.getCause();
  EXPECT_EQ(read.getCode(), -1) << read;
  ASSERT_TRUE(read.hasCause()) << read;
  EXPECT_EQ(read.getCause().getCode(), EMFILE);
  EXPECT_FALSE(marked(job));
}

// The job's owner decides what its output file is: a pipe nobody writes is given up at the
// read's deadline, a first line of more than the read keeps is cut off (or, when head's exit
// comes before the rest of its output, found without its end); neither leaves a mark.
TEST_F(SlurmMetadataRecovery, ReadsOfFilesThatNeverEndAreCutOff) {
  // Shortens the deadline, because the pipe case has to wait for it in full.
  ASSERT_NO_FATAL_FAILURE(test::setTestOptions({"--slurm-command-timeout-seconds=1"}));
  const std::string pipe = dir_.file("pipe.out");
  // Opening a pipe for reading blocks until someone opens it for writing, which nobody does here,
  // so head hangs before it reads a byte.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
  // One byte more than the read keeps, with the line feed only after it, so the kept part can
  // never contain the line's end.
  const std::string huge = outputFile(std::string(kMaxFirstLineBytes + 1, 'A'));
  const struct {
    std::string path;
    std::string why;
  } cases[] = {{pipe, "timed out after 1 s"}, {huge, std::to_string(kMaxFirstLineBytes)}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.path);
    auto job = std::make_shared<Job>();
    const core::Error error = update(running(row.path), job);
    EXPECT_TRUE(test::isSlurmError(error, SlurmErrorCode::JobMetadataUnavailable))
        << error.asString();
    // The whole error text is searched, not just the message, so the reason may stand in a cause.
    EXPECT_NE(error.asString().find(row.why), std::string::npos) << error.asString();
    EXPECT_FALSE(marked(job));
  }
}

TEST_F(SlurmMetadataRecovery, WhatTheJobHasIsKept) {
  // Every field offers a new value, while the job below lacks only some of them. Tags are taken
  // because it has none; arguments, command and group stay. "/new" is not taken although the job
  // has no executable, since it already has a command.
  const std::string record = "args=new;cmd=new;exe=/new;group=newgroup;stdin=/dev/null;tags=new;";
  auto job = std::make_shared<Job>();
  job->args = {"old"};
  job->command = "old";
  job->group = "oldgroup";
  ASSERT_FALSE(update(running(outputFile(metadataLine(record))), job));
  EXPECT_EQ(job->args, std::vector<std::string>{"old"});
  EXPECT_EQ(job->command, "old");
  EXPECT_EQ(job->exe, "") << "command and executable come together";
  EXPECT_EQ(job->group, "oldgroup");
  EXPECT_EQ(job->tags, std::vector<std::string>{"new"});
  EXPECT_EQ(job->stdin, "") << "\"/dev/null\" is never copied";
  EXPECT_FALSE(job->container) << "no image field, no container";

  // With neither command nor executable set, the recorded executable is taken. For the container
  // the presence of the field decides, not its value: "image=;" creates one with an empty image.
  auto empty = std::make_shared<Job>();
  ASSERT_FALSE(update(running(outputFile(metadataLine("exe=/x;image=;"))), empty));
  EXPECT_EQ(empty->exe, "/x");
  ASSERT_TRUE(empty->container);
  EXPECT_EQ(empty->container->image, "");
  EXPECT_FALSE(empty->container->runAsUserId);
}

TEST_F(SlurmMetadataRecovery, MalformedItemsEndTheAttempt) {
  // Constraints are taken before the environment and are not rolled back. In the first row "a=1"
  // is already added when "NOEQUALS" fails, hence the count of 1. In the second, "a%e1%e2" decodes
  // to "a=1=2", whose second "=" is unescaped and makes the item itself invalid.
  const struct {
    std::string record;
    const char* message;
    std::size_t constraints;  // added before the error
  } cases[] = {
      {"con=a%e1;env=A%e1,NOEQUALS;",
       "Unexpected format for \"environment\" field in job metadata for job 31: NOEQUALS", 1},
      {"con=a%e1%e2;",
       "Unexpected format for \"constraint\" field in job metadata for job 31: "
       "a=1=2",
       0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.record);
    auto job = std::make_shared<Job>();
    job->id = "31";
    const core::Error error = update(running(outputFile(metadataLine(row.record))), job);
    ASSERT_TRUE(error);
    EXPECT_TRUE(test::isSlurmError(error, SlurmErrorCode::ParseError));
    EXPECT_EQ(error.getMessage(), row.message);
    EXPECT_EQ(job->placementConstraints.size(), row.constraints);
    EXPECT_FALSE(marked(job));
  }
}

TEST_F(SlurmMetadataRecovery, RetrievalFieldsAndUserNames) {
  const struct {
    const char* missing;
    const char* message;
  } missing[] = {
      {"UserId", "Job user not found in job metadata"},
      {"StdOut", "Job output file not found in job metadata"},
      {"JobId", "Job id not found in job metadata"},
  };
  for (const auto& row : missing) {
    test_support::LogCapture log;
    // The path is irrelevant, as a description without one of these fields is refused before any
    // command runs; the count at the end of the test includes these cases.
    JobDesc job = running("/x");
    job.erase(row.missing);
    auto launcherJob = std::make_shared<Job>();
    const core::Error error = update(job, launcherJob);
    EXPECT_TRUE(test::isSlurmError(error, SlurmErrorCode::InvalidResponse)) << row.missing;
    EXPECT_EQ(error.getMessage(), row.message);
    EXPECT_TRUE(log.contains(LogLevel::ERROR, row.message));
  }

  // Without "(uid)" the whole text names the user.
  JobDesc plain = running(outputFile("Y21kPVI7"));
  plain[JobField::UserId] = "vx-alice";
  auto job = std::make_shared<Job>();
  ASSERT_FALSE(update(plain, job));
  EXPECT_EQ(job->command, "R");

  // No name at all is refused rather than read with the plugin's own rights.
  JobDesc nameless = running(outputFile("Y21kPVI7"));
  // Cutting off "(0)" leaves an empty name, although the file itself is readable and holds a valid
  // record.
  nameless[JobField::UserId] = "(0)";
  const core::Error error = update(nameless, std::make_shared<Job>());
  EXPECT_TRUE(test::isSlurmError(error, SlurmErrorCode::ParseError));
  EXPECT_EQ(error.getMessage(),
            "Failed to parse username for job 31 while reading job metadata. Some job details "
            "may be missing.");
  // The single run belongs to the description with the plain user name; neither the missing fields
  // nor the nameless user got as far as head.
  EXPECT_EQ(commands_->runs().size(), 1u);
}

}  // namespace
}  // namespace job_launcher::impls::slurm
