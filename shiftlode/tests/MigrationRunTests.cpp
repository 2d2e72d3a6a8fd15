// The built program against the PostgreSQL test server, one database per test.

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ShiftlodeTestSupport.hpp"

namespace shiftlode_test {
namespace {

using testing_support::readFile;

// The version row that most hand-written target scripts below insert. Their sqlite sources spell
// the same two texts in their own INSERT, and the preparation compares versions as texts, so
// changing one side alone stops those runs with mismatched versions before any row is copied.
const std::string kInsertVersion =
    "INSERT INTO schema_version (current_version, release_name) VALUES ('20240501120000000000', "
    "'Ivory Kestrel');\n";

// Reads the PostgreSQL half of the product fixtures; productSource is given the same directory for
// the sqlite half. Tests append their own tables and triggers after this text, so those may refer
// to the product tables.
std::string productScript() {
  return readFile(std::string(VX_PRODUCT_DB_FIXTURES) + "/postgresql.sql");
}

// The product tables and the shapes a copy must carry: a self-reference, reals, bytes, text
// timestamps, booleans, NULLs, an empty serial table, and a table whose name would end the
// statement it is spliced into.
const char* const kExtraSource = R"SQL(
CREATE TABLE nodes (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES nodes(id), label TEXT);
CREATE TABLE samples (id INTEGER PRIMARY KEY, ratio REAL, payload BLOB, noted TEXT, flag boolean,
                      note TEXT);
CREATE TABLE empty_serial (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);
CREATE TABLE "x""; DROP TABLE y; --" (id INTEGER PRIMARY KEY, v TEXT);
CREATE TABLE y (id INTEGER PRIMARY KEY, v TEXT);
INSERT INTO licensed_users (user_name, user_id, posix_name, display_name, is_admin)
  VALUES ('alice', 1001, 'alice', NULL, 1), ('bob', 1002, 'bob', 'Bob B', 0),
         ('carol', 1003, 'carol', 'Carol', 0);
INSERT INTO groups (gid, name, uuid, display_name) VALUES (500, 'staff', 'u1', 'Staff'),
                                                          (501, 'ops', 'u2', 'Ops');
INSERT INTO groups_licensed_users VALUES (1, 1, 'a'), (2, 1, NULL), (3, 2, 'c');
INSERT INTO login_state (username, state) VALUES ('alice', 's1'), ('bob', 's2');
INSERT INTO nodes VALUES (3, 2, 'leaf'), (2, 1, 'branch'), (1, NULL, 'root');
INSERT INTO samples VALUES (1, 2.5, X'00ff41', '2024-05-01 10:00:00.5', 1, NULL),
                           (2, -0.125, X'', '2024-05-01T10:00:00Z', 0, 'it''s \');
INSERT INTO "x""; DROP TABLE y; --" VALUES (1, 'kept');
INSERT INTO y VALUES (7, 'still here');
)SQL";

// The target's side of the tables in kExtraSource, with the same names and columns but PostgreSQL
// types. The difference that matters most is `noted`: text in the source, timestamptz here, which
// sends it through the time parsing in RowMatches instead of the plain comparison.
const char* const kExtraScript = R"SQL(
CREATE TABLE nodes (id serial PRIMARY KEY, parent_id integer REFERENCES nodes(id), label text);
CREATE TABLE samples (id serial PRIMARY KEY, ratio double precision, payload bytea,
                      noted timestamptz, flag boolean, note text);
CREATE TABLE empty_serial (id serial PRIMARY KEY, v text);
CREATE TABLE "x""; DROP TABLE y; --" (id serial PRIMARY KEY, v text);
CREATE TABLE y (id serial PRIMARY KEY, v text);
)SQL";

// One successful run over the product tables and the extra shapes, after which everything is read
// from that single result: the order of the tables, the rows in the target, the sequences, the log
// and the screen. The nextval query changes the sequences it reads, so a second look at them would
// give other numbers.
TEST(MigrationRun, FullRunCopiesVerifiesAndSetsSequences) {
  VX_REQUIRE_MIGRATION_RUNS(server);
  Migration m(server);
  m.productSource(VX_PRODUCT_DB_FIXTURES);
  m.source(kExtraSource);
  // The script is longer than the screen shows of one text.
  const std::string script = productScript() + kExtraScript;
  // The screen cuts a long text to its first 512 characters and adds "...". With a shorter script
  // the later checks, that the whole script is in the log but not on the screen, could not hold,
  // so the test stops here.
  ASSERT_GT(script.size(), 513u);
  m.script(script);
  // A same-named table with rows in the schema that the role's search path puts first.
  m.target(
      "CREATE SCHEMA vx_test; CREATE TABLE vx_test.licensed_users (other int);"
      "INSERT INTO vx_test.licensed_users VALUES (1);");
  // The temporary stream is closed at the end of this statement, so the line is on disk before the
  // program starts. Its absence from the log afterwards shows that a run starts its log anew
  // instead of appending.
  std::ofstream(m.logFile()) << "a line of an earlier run\n";

  const RunResult run = m.expectRun(0);

  // Parents before children.
  std::smatch order;
  // The dot does not match a line break, so the greedy group runs from the first bracket to the
  // last one on that same line and takes in the inner brackets.
  ASSERT_TRUE(std::regex_search(run.out, order, std::regex("migration order: (\\[.*\\])\n")))
      << run.out;
  const std::string tables = order[1];
  // The braces are part of what is searched for: a bare `groups` would also be found inside
  // `groups_licensed_users`. A parent missing from the list gives npos, the largest position, and
  // fails the comparison.
  EXPECT_LT(tables.find("{licensed_users}"), tables.find("{groups_licensed_users}")) << tables;
  EXPECT_LT(tables.find("{groups}"), tables.find("{groups_licensed_users}")) << tables;
  // SQLite itself makes sqlite_sequence once a table uses AUTOINCREMENT, as empty_serial does, and
  // the target has no such table. The mismatch is therefore expected here and stays a warning: the
  // run still exits with 0.
  EXPECT_TRUE(contains(run.out, "\x1b[33m\u26a0 columns in sqlite_sequence do not match\x1b[0m"));
  EXPECT_TRUE(contains(run.out, "\x1b[32m\n\u2713 row counts match for valid tables\x1b[0m"));
  // These two fragments are common to the per-row messages of RowMatches and of the lookup of a
  // missing row, whatever the table or key, so their absence means that no compared row was
  // reported as different.
  EXPECT_FALSE(contains(run.out, "does not match for row")) << run.out;
  EXPECT_FALSE(contains(run.out, "not found in postgres table")) << run.out;
  EXPECT_TRUE(contains(run.out, "\ncopied 3 rows into table: licensed_users\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "\u2713 all 3 rows compared in table licensed_users match"));
  EXPECT_TRUE(contains(run.out, "\x1b[32m\n\u2713 migration complete\n\x1b[0m\n")) << run.out;

  // The rows as the source holds them.
  EXPECT_EQ(m.target("SELECT id, user_name, display_name IS NULL, is_admin FROM "
                     "public.licensed_users ORDER BY id;"),
            "1|alice|t|t\n2|bob|f|f\n3|carol|f|f\n");
  // coalesce turns NULL into a visible word; otherwise a NULL that arrived as an empty string
  // would look the same in this output.
  EXPECT_EQ(m.target("SELECT user_id, group_id, coalesce(display, 'NULL') FROM "
                     "groups_licensed_users ORDER BY user_id;"),
            "1|1|a\n2|1|NULL\n3|2|c\n");
  // The source inserts the leaf first, but an INTEGER PRIMARY KEY is SQLite's rowid, and a plain
  // scan returns rows 1, 2, 3. Each parent thus reaches the target before the child that refers to
  // it.
  EXPECT_EQ(m.target("SELECT id, coalesce(parent_id, 0), label FROM nodes ORDER BY id;"),
            "1|0|root\n2|1|branch\n3|2|leaf\n");
  // PostgreSQL prints a timestamptz in the session's time zone, so the zone is fixed in the same
  // session as the query. The second row also carries a quote and a trailing backslash, which must
  // arrive as plain characters.
  EXPECT_EQ(m.target("SET TimeZone TO 'UTC'; SELECT id, ratio, encode(payload, 'hex'), noted, "
                     "flag, coalesce(note, 'NULL') FROM samples ORDER BY id;"),
            "1|2.5|00ff41|2024-05-01 10:00:00.5+00|t|NULL\n"
            "2|-0.125||2024-05-01 10:00:00+00|f|it's \\\n");
  // Spliced in without doubling its quote, the name would close the identifier and run DROP TABLE
  // y. Both tables still holding their rows shows that the name was treated as one identifier
  // throughout.
  EXPECT_EQ(m.target("SELECT v FROM \"x\"\"; DROP TABLE y; --\"; SELECT id, v FROM y;"),
            "kept\n7|still here\n");
  // The source has two rows in login_state and the target ends with none, yet the run succeeds:
  // Verify leaves this table out of both the row counts and the row comparison.
  EXPECT_EQ(m.target("SELECT count(*) FROM login_state;"), "0\n");
  // The decoy comes first on the search path, so a statement that reached it by the bare table
  // name would have changed it or failed on its only column, `other`. It keeps its one row, while
  // the copied users were read from `public` above.
  EXPECT_EQ(m.target("SELECT other FROM vx_test.licensed_users;"), "1\n");
  // Each serial's next value follows the highest copied, or starts at 1.
  EXPECT_EQ(m.target("SELECT nextval('licensed_users_id_seq'), nextval('nodes_id_seq'), "
                     "nextval('empty_serial_id_seq'), nextval('login_state_id_seq'), "
                     "nextval('y_id_seq');"),
            "4|4|1|1|8\n");

  // The log: the earlier run's lines gone, every line stamped, no colour, whole texts, its
  // owner's alone.
  struct stat info {};
  // The fields of `info` mean something only when stat succeeded, hence an ASSERT before the mode
  // is looked at.
  ASSERT_EQ(::stat(m.logFile().c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions. The file was there before the
  // run with the mode the test's stream gave it, so 0600 must hold for an existing log too, not
  // just for a new one.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(contains(run.log, "earlier run"));
  EXPECT_FALSE(contains(run.log, "\x1b"));
  // Only the first line is matched against this. A text of several lines gets one stamp in front
  // and none on the lines after it, which is why the script is found below as one unbroken piece
  // behind a single "] ".
  const std::regex stamp(R"(^\[root\] \[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z\] )");
  std::istringstream first(run.log);
  std::string line;
  std::getline(first, line);
  EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  EXPECT_TRUE(contains(run.log, "] " + script + "\n"));
  EXPECT_FALSE(contains(run.out, script));
  // The screen's copy is the first 512 characters and the dots, on lines of its own. The log has
  // the same text in full, so the cut belongs to the screen alone.
  EXPECT_TRUE(contains(run.out, "\n" + script.substr(0, 512) + "...\n"));
  // A colour first, then a line break: the stamp stands alone on its line.
  EXPECT_TRUE(std::regex_search(run.log, std::regex(R"(\[root\] \[[^\]]+\] \n)" +
                                                    std::string("\u2713 migration complete\n"))));
  // Bold around every header, on standard error.
  EXPECT_EQ(testing_support::countOccurrences(run.err, "\x1b[1m\x1b[0m"),
            testing_support::countOccurrences(run.out, "\u2500\u2500\u2500\u2500\u2500 "));
}

// The ways a run can end before it copies anything. No source is ever filled in, so a run whose
// connections work stops at "no tables to migrate" with exit code 2, while one that fails to
// connect exits with 1. The code alone thus tells how far each run got.
TEST(MigrationRun, CommandLineAndConnections) {
  VX_REQUIRE_MIGRATION_RUNS(server);
  Migration m(server);
  // Asking for help counts as success, and the usage goes to standard error: standard output stays
  // empty.
  const RunResult help = m.expectRun(0, {{"-h"}});
  EXPECT_TRUE(contains(help.err, "Usage of shiftlode:")) << help.err;
  EXPECT_TRUE(contains(help.err,
                       "  -db-password value\n    \tHow to read the database password, "
                       "one of \"none\", \"stdin\", or \"stdin-interactive\""));
  EXPECT_EQ(help.out, "");

  const RunResult refused = m.expectRun(2, {{"--db-password=stdin-interactive"}});
  EXPECT_TRUE(contains(refused.err, "invalid value \"stdin-interactive\"")) << refused.err;
  EXPECT_TRUE(contains(refused.err, "Usage of shiftlode:"));

  // The braces fill the run's options in order: arguments, text for standard input, environment
  // variables and, in the last run of this test, a user id. This connection string has a host and
  // a port but no database name; as the output is compared whole, nothing else may be printed
  // before the refusal.
  const RunResult noDbname = m.expectRun(
      1,
      {{}, "", {{"HALVERY_DB_CONNECTION_STRING", "host=" + server.host + " port=" + server.port}}});
  EXPECT_EQ(noDbname.out,
            "could not prepare database connections for migration: Database name not found in "
            "connection string\n");

  // A password of quotes and backslashes, read from standard input: the run gets past the
  // connections (to the empty source) and never shows it.
  const std::string role = "vx_odd_" + m.target().name();
  m.target("CREATE ROLE " + role + " LOGIN PASSWORD 'it''s a \\ pass';");
  const std::string asRole = m.target().connectionString() + " user=" + role;
  // The input has spaces around the password and a second line. Logging in succeeds only if the
  // spaces are cut off and reading stops at the first line break. PGPASSWORD is emptied so that no
  // password from the environment can stand in for the one read.
  const RunResult odd =
      m.expectRun(2, {{"--db-password=stdin"},
                      "  it's a \\ pass  \nnot read\n",
                      {{"HALVERY_DB_CONNECTION_STRING", asRole}, {"PGPASSWORD", ""}}});
  // The echoed settings tell that a password was read, as ReadPass:1, but not what it was; the
  // check on "it's a" below covers both the screen and the log.
  EXPECT_TRUE(contains(odd.out, "Username:" + role + " ConnectionStr:" + asRole + " ReadPass:1 "))
      << odd.out;
  EXPECT_TRUE(contains(odd.out, "no tables to migrate")) << odd.out;
  EXPECT_FALSE(contains(odd.out + odd.log, "it's a")) << odd.out;
  // The same run with the backslash left out of the password. That it fails shows the server does
  // check passwords for this role, without which the successful login before would prove nothing.
  const RunResult wrong =
      m.expectRun(1, {{"--db-password=stdin"},
                      "it's a pass\n",
                      {{"HALVERY_DB_CONNECTION_STRING", asRole}, {"PGPASSWORD", ""}}});
  EXPECT_TRUE(contains(wrong.out, "could not prepare database connections for migration: "))
      << wrong.out;
  EXPECT_TRUE(contains(wrong.out, "password authentication failed")) << wrong.out;
  // Dropping the test's database would leave the role behind on the server. PostgreSQL refuses to
  // drop a role that owns objects; the runs made with it found no tables to migrate and so created
  // none.
  m.target("DROP ROLE " + role + ";");

  // A password inside the connection string is masked.
  const std::string withPassword =
      m.target().connectionString() + " password='" + server.password + "'";
  // Exit code 2 means the run got as far as the empty source, so the password in the string was
  // really used to connect and was masked only where the string is shown.
  const RunResult masked = m.expectRun(
      2, {{}, "", {{"HALVERY_DB_CONNECTION_STRING", withPassword}, {"PGPASSWORD", ""}}});
  EXPECT_TRUE(contains(masked.out, "password=****")) << masked.out;
  EXPECT_FALSE(contains(masked.out + masked.log, server.password));

  // A user id without a name in the user database.
  const RunResult nameless =
      m.expectRun(1, {{"--logfile=" + m.dir() + "/nameless.log"}, "", {}, 4242});
  // The run is made under user id 4242, which must have no entry in the test machine's user
  // database; giving that id to an account would break this check.
  EXPECT_TRUE(contains(nameless.out, "could not get current user\n")) << nameless.out;
}

// Each case is one reason to stop while preparing, with the text it must report and the number of
// tables it may leave behind. All of them exit with 2, so the message is what tells them apart.
TEST(MigrationRun, PreparationRefusals) {
  VX_REQUIRE_MIGRATION_RUNS(server);
  struct Case {
    std::string name;
    std::string source;
    std::string script;
    std::string message;
    int tablesLeft;  // in the target's "public" afterwards
  };
  // The first two scripts only insert into schema_version without creating it, so executing them
  // would fail with another message: both refusals must come before the script runs. '7' and '07'
  // are equal as numbers but not as texts. In the cycle one foreign key is added by ALTER TABLE,
  // as neither table can refer to one that does not exist yet; its script succeeds and leaves
  // groups, users and schema_version, hence 3. The failing script creates two tables before its
  // broken statement, and neither may remain.
  const std::vector<Case> cases = {
      {"no schema version", "CREATE TABLE t (a int);", kInsertVersion,
       "Error reading schema version from sqlite3: no such table: schema_version", 0},
      {"versions compared as texts",
       "CREATE TABLE schema_version (current_version text, release_name text);"
       "INSERT INTO schema_version VALUES ('7', 'Seven');",
       "INSERT INTO schema_version (current_version, release_name) VALUES ('07', 'x');",
       "Migration cannot proceed with mismatched schema versions. Please install the version of "
       "Halvery that matches the SQLite schema version: Seven",
       0},
      {"cycle",
       "CREATE TABLE groups (id INTEGER PRIMARY KEY, owner INTEGER REFERENCES users(id));"
       "CREATE TABLE users (id INTEGER PRIMARY KEY, grp INTEGER REFERENCES groups(id));"
       "CREATE TABLE schema_version (current_version text, release_name text);"
       "INSERT INTO schema_version VALUES ('20240501120000000000', 'Ivory Kestrel');",
       "CREATE TABLE groups (id int PRIMARY KEY, owner int);"
       "CREATE TABLE users (id int PRIMARY KEY, grp int REFERENCES groups(id));"
       "ALTER TABLE groups ADD FOREIGN KEY (owner) REFERENCES users(id);"
       "CREATE TABLE schema_version (current_version text, release_name text);\n" +
           kInsertVersion,
       "foreign-key dependency cycle detected; cannot determine a safe migration order for "
       "tables: groups, users",
       3},
      {"failing script",
       "CREATE TABLE schema_version (current_version text, release_name text);"
       "INSERT INTO schema_version VALUES ('20240501120000000000', 'Ivory Kestrel');",
       "CREATE TABLE schema_version (current_version text, release_name text);\n" + kInsertVersion +
           "CREATE TABLE made (a int);\nCREATE TABLEX broken;\n",
       "could not execute create tables from CreateTables.postgresql", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Migration for each case, so the count of tables afterwards sees only what this case's
    // script made.
    Migration m(server);
    m.source(c.source);
    m.script(c.script);
    const RunResult run = m.expectRun(2);
    EXPECT_TRUE(contains(run.out, c.message)) << run.out;
    EXPECT_TRUE(contains(run.out, "An error occurred during preparation:\n")) << run.out;
    // Nothing of a failed script stays; a failure after it leaves the new tables.
    EXPECT_EQ(m.target("SELECT count(*) FROM information_schema.tables WHERE "
                       "table_schema = 'public';"),
              std::to_string(c.tablesLeft) + "\n");
  }
  // No file at the source path: an empty database is made there, and there is nothing to do.
  Migration m(server);
  const RunResult run = m.expectRun(2);
  EXPECT_TRUE(
      contains(run.out, "no tables found in " + m.sqliteFile() + "\nno tables to migrate\n"))
      << run.out;
  EXPECT_TRUE(std::filesystem::exists(m.sqliteFile()));
}

// The same target is run against twice, first with a wrong answer and then with the right one. The
// order matters: the refused run must leave the dump unchanged, and the confirmed one replaces the
// very rows that dump describes.
TEST(MigrationRun, AsksBeforeDestroyingRows) {
  VX_REQUIRE_MIGRATION_RUNS(server);
  Migration m(server);
  m.productSource(VX_PRODUCT_DB_FIXTURES);
  // The names differ on purpose: 'g' in the source, 'target' in the target. Reading the name
  // afterwards tells whose row survived.
  m.source("INSERT INTO groups (gid, name, uuid, display_name) VALUES (1, 'g', 'u', 'G');");
  m.script(productScript());
  // The target holds rows in the third table the source lists.
  m.target(productScript() +
           "INSERT INTO groups (gid, name, uuid, display_name) "
           "VALUES (9, 'target', 'u9', 'T');");
  const std::string db = m.target().name();
  const std::string before = m.dump();

  const RunResult refused = m.expectRun(2, {{}, "x\n"});
  // Matched as one piece to fix the order: the target is searched table by table, empty ones are
  // passed over, and the first table with a row leads straight to the question. The refusal then
  // appears twice, where it happens and again in the closing report.
  EXPECT_TRUE(contains(refused.out,
                       "SELECT * FROM \"licensed_users\" LIMIT 1\n"
                       "\x1b[90mno rows in table: licensed_users, skipping\x1b[0m\n"
                       "SELECT * FROM \"sqlite_sequence\" LIMIT 1\n"
                       "\x1b[90mno rows in table: sqlite_sequence, skipping\x1b[0m\n"
                       "SELECT * FROM \"groups\" LIMIT 1\n"
                       "\n\x1b[33mdata already exists in the \"" +
                           db +
                           "\" database. \x1b[1mAll tables in this database will be dropped,"
                           "\x1b[22m so please create a backup beforehand.\n"
                           "x\nInput \"x\" did not match database name \"" +
                           db + "\". Migration aborted\nAn error occurred during preparation:\n" +
                           "Input \"x\" did not match database name \"" + db +
                           "\". Migration aborted\n"))
      << refused.out;
  // The question's warning is on standard output, but the prompt itself is on standard error.
  EXPECT_TRUE(contains(refused.err, "Type in the name of the database to proceed: \x1b[1m\x1b[0m"));
  EXPECT_EQ(m.dump(), before);

  // Only the first word counts; the tables after the one asked about are not looked at.
  const RunResult proceeded = m.expectRun(0, {{}, "  " + db + " more words\n"});
  EXPECT_TRUE(contains(proceeded.out, db + "\nproceeding\n\n\u2500")) << proceeded.out;
  // The pattern joins the statement to the start of the grey line that reports an empty table, so
  // it looks for this table's turn in the search for rows and not for the bare statement.
  EXPECT_FALSE(
      contains(proceeded.out, "SELECT * FROM \"groups_licensed_users\" LIMIT 1\n\x1b[90m"));
  // Only the source's row is left: the target's own 'target' row went with its dropped table.
  EXPECT_EQ(m.target("SELECT name FROM groups;"), "g\n");

  // Rows only in a table the source does not have are asked about too.
  Migration other(server);
  other.productSource(VX_PRODUCT_DB_FIXTURES);
  other.script(productScript());
  other.target("CREATE TABLE extra_only (v text); INSERT INTO extra_only VALUES ('precious');");
  const RunResult asked = other.expectRun(2, {{}, "\n"});
  // The question follows directly on the statement for extra_only, so that table's row is what
  // caused it. The product source has no such table, which means the search also covers tables
  // known to the target alone.
  EXPECT_TRUE(contains(asked.out,
                       "SELECT * FROM \"extra_only\" LIMIT 1\n\n\x1b[33mdata already "
                       "exists"))
      << asked.out;
  EXPECT_TRUE(contains(asked.out, "Input \"\" did not match database name"));
  EXPECT_EQ(other.target("SELECT v FROM extra_only;"), "precious\n");
}

// With the password on standard input, the confirmation is read from the controlling
// terminal (a pseudo-terminal of `script`): a re-migration goes ahead on the typed name.
// Without a terminal it stops before anything in the target changes, saying how to go on;
// a first migration into an empty target asks nothing and runs.
TEST(MigrationRun, PasswordOnStandardInputConfirmsOnTheTerminal) {
  VX_REQUIRE_MIGRATION_RUNS(server);
  const std::string password = server.password + "\n";
  // Shared by all the runs below: with PGPASSWORD empty, the password on standard input is the one
  // that has to work.
  const std::map<std::string, std::string> noPassword = {{"PGPASSWORD", ""}};
  Migration m(server);
  m.productSource(VX_PRODUCT_DB_FIXTURES);
  m.source("INSERT INTO groups (gid, name, uuid, display_name) VALUES (1, 'g', 'u', 'G');");
  m.script(productScript());
  const std::string db = m.target().name();

  // The target is still empty, so there is nothing to confirm. This run also sets up the rest of
  // the test: it leaves the product tables in the target with a row that later runs would destroy.
  const RunResult first = m.expectRun(0, {{"--db-password=stdin"}, password, noPassword});
  EXPECT_FALSE(contains(first.err, "Type in the name of the database")) << first.err;
  EXPECT_EQ(m.target("SELECT name FROM groups;"), "g\n");

  // A row the source does not have. It shows up in the dump while nothing is dropped, and its
  // absence at the end proves that the confirmed run rebuilt the table.
  m.target("INSERT INTO groups (gid, name, uuid, display_name) VALUES (9, 'added', 'u9', 'A');");
  const std::string before = m.dump();
  // Standard input was used up by the password and no terminal is given, so there is nowhere to
  // read an answer from. The run must stop without even printing the prompt, and the dump must
  // stay the same.
  const RunResult stopped = m.expectRun(2, {{"--db-password=stdin"}, password, noPassword});
  const std::string message =
      "Migration aborted: confirming that the tables of \"" + db +
      "\" may be dropped needs a terminal, and standard input held the password. Put the "
      "password into the connection string (password=... in HALVERY_DB_CONNECTION_STRING) or "
      "run shiftlode from a terminal";
  EXPECT_TRUE(
      contains(stopped.out, message + "\nAn error occurred during preparation:\n" + message + "\n"))
      << stopped.out;
  EXPECT_FALSE(contains(stopped.err, "Type in the name of the database")) << stopped.err;
  EXPECT_EQ(m.dump(), before);

  // At a terminal: a wrong name aborts as it always did, the right one goes ahead.
  RunOptions wrong({"--db-password=stdin"}, password, noPassword);
  // Setting `typed` gives the run a terminal and enters this text there, while standard input
  // still carries only the password. The wrong name is tried before the right one because `before`
  // describes the target only until a run goes ahead.
  wrong.typed = "not-" + db + "\n";
  const RunResult refused = m.expectRun(2, wrong);
  EXPECT_TRUE(contains(refused.out, "Input \"not-" + db + "\" did not match database name"))
      << refused.out;
  EXPECT_EQ(m.dump(), before);
  RunOptions typed({"--db-password=stdin"}, password, noPassword);
  typed.typed = db + "\n";
  const RunResult confirmed = m.expectRun(0, typed);
  EXPECT_TRUE(contains(confirmed.err, "Type in the name of the database to proceed: "))
      << confirmed.err;
  EXPECT_TRUE(contains(confirmed.out, db + "\nproceeding\n")) << confirmed.out;
  EXPECT_TRUE(contains(confirmed.out, "\u2713 migration complete")) << confirmed.out;
  // The row 'added' is gone and the source's row is back, so the typed name led to a full new
  // migration.
  EXPECT_EQ(m.target("SELECT name FROM groups;"), "g\n");
}

// Each table leads the check down a different path: p64 ends on a full page, p31 on a short one,
// `dropped` loses a row to a trigger, and `times` holds one instant in many spellings. A second
// migration then covers a copy that the target breaks off.
TEST(MigrationRun, CopyAndVerification) {
  VX_REQUIRE_MIGRATION_RUNS(server);
  Migration m(server);
  std::string source =
      "CREATE TABLE schema_version (current_version text, release_name text);"
      "INSERT INTO schema_version VALUES ('20240501120000000000', 'Ivory Kestrel');"
      "CREATE TABLE p64 (id INTEGER PRIMARY KEY, v TEXT);"
      "CREATE TABLE p31 (id INTEGER PRIMARY KEY, v TEXT);"
      "CREATE TABLE dropped (id INTEGER PRIMARY KEY, v TEXT);"
      "CREATE TABLE times (id INTEGER PRIMARY KEY, t TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 64) "
      "INSERT INTO p64 SELECT i, 'v' || i FROM n;"
      "INSERT INTO p31 SELECT id, v FROM p64 WHERE id <= 31;"
      "INSERT INTO dropped VALUES (1, 'a'), (2, 'b'), (3, 'c');";
  // The forms of a time the target reads, each the same instant, and one it reads that the
  // comparison cannot.
  const std::vector<std::string> forms = {"2024-05-01 10:00:00",
                                          "2024-05-01T10:00:00Z",
                                          "2024-05-01T12:00:00.000+02:00",
                                          "Wed, 01 May 2024 10:00:00 UTC",
                                          "Wed, 01 May 2024 12:00:00 +0200",
                                          "01 May 24 10:00 UTC",
                                          "01 May 24 11:00 +0100",
                                          "Wed May  1 10:00:00 2024",
                                          "Wed May  1 10:00:00 UTC 2024",
                                          "Wed May 01 10:00:00 +0000 2024",
                                          "2024-05-01 10:00"};
  // The ids count from 1, so the last form becomes id 11, the row that the expected messages name.
  // A form added anywhere in the list shifts that id and the total of 11.
  for (std::size_t i = 0; i < forms.size(); ++i)
    source += "INSERT INTO times VALUES (" + std::to_string(i + 1) + ", '" + forms[i] + "');";
  m.source(source);
  // A BEFORE INSERT row trigger that returns NULL makes PostgreSQL skip the row without an error.
  // The copy therefore sees no failure for id 2, and only the verification can notice that it is
  // missing.
  m.script("CREATE TABLE schema_version (current_version text, release_name text);\n" +
           kInsertVersion +
           "CREATE TABLE p64 (id int PRIMARY KEY, v text);\n"
           "CREATE TABLE p31 (id int PRIMARY KEY, v text);\n"
           "CREATE TABLE dropped (id int PRIMARY KEY, v text);\n"
           "CREATE TABLE times (id int PRIMARY KEY, t timestamptz);\n"
           // A trigger that silently keeps one row out.
           "CREATE FUNCTION keep_out() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "IF NEW.id = 2 THEN RETURN NULL; END IF; RETURN NEW; END $$;\n"
           "CREATE TRIGGER keep_out BEFORE INSERT ON dropped FOR EACH ROW EXECUTE FUNCTION "
           "keep_out();\n");
  // The differences fail the run; the summary names each table, the row by its keys and the
  // column.
  const RunResult run = m.expectRun(2);
  // 64 rows fill two pages of 32. As 64 % 32 is 0, the check also logs the empty page that ends
  // the table, giving offsets 0, 32 and 64. The 31 rows of p31 end inside their first page, so one
  // statement is enough there.
  EXPECT_EQ(testing_support::countOccurrences(run.out, "SELECT * FROM \"p64\" LIMIT 32 OFFSET "),
            3u);
  EXPECT_TRUE(contains(run.out, "SELECT * FROM \"p64\" LIMIT 32 OFFSET 64;\n"));
  EXPECT_EQ(testing_support::countOccurrences(run.out, "SELECT * FROM \"p31\" LIMIT 32 OFFSET "),
            1u);
  EXPECT_TRUE(contains(run.out, "\u2713 all 64 rows compared in table p64 match"));
  EXPECT_TRUE(contains(run.out, "\u2713 all 31 rows compared in table p31 match"));
  EXPECT_TRUE(contains(run.out,
                       "row counts do not match for table: dropped\nsqlite:   3\n"
                       "postgres: 2\n"));
  EXPECT_TRUE(contains(run.out,
                       "\x1b[33m\n\u26a0 a discrepancy was found between the row counts "
                       "in the sqlite and postgres tables\x1b[0m\n"));
  // The lookup statement is logged once for the table, then the page, then only rows with
  // something to report: row 1 matches and leaves no line, so the missing row 2 follows the page
  // directly.
  EXPECT_TRUE(contains(run.out,
                       "SELECT * FROM \"dropped\" WHERE \"id\"=$1\n"
                       "SELECT * FROM \"dropped\" LIMIT 32 OFFSET 0;\n"
                       "row with keys [id=2] not found in postgres table: dropped\n"))
      << run.out;
  // The form without seconds is accepted by PostgreSQL but not by the program's own parser.
  // RowMatches then logs the failed parse and counts the column as different, although both sides
  // mean the same instant; the two lines after it give the kinds of the values.
  EXPECT_TRUE(contains(run.out,
                       "could not parse the time in column \"t\" of row with keys [id=11] in "
                       "table: times\n\u26a0 column \"t\" does not match for row with keys "
                       "[id=11] in table: times\n"
                       "  sqlite:    (string)\n"
                       "  postgres:  (time)\n"))
      << run.out;
  EXPECT_TRUE(contains(run.out, "\u26a0 1 of 11 rows compared in table times differ"));
  EXPECT_TRUE(contains(run.out,
                       "\u26a0 a discrepancy was found between the rows in the sqlite and "
                       "postgres tables"));
  EXPECT_FALSE(contains(run.out, "migration complete")) << run.out;
  // The text that could not be parsed is a row's value and must not be printed either. The line
  // break in the pattern keeps it from matching longer times that merely begin the same way.
  EXPECT_FALSE(contains(run.out, "2024-05-01 10:00\n")) << run.out;
  // Differences in the counts are collected in a first pass over all tables, differences in rows
  // in a second one. So `dropped` appears twice, first for its count and then for its missing row,
  // before `times` follows.
  const std::string summary =
      "An error occurred during verification:\n"
      "the copy differs from the source:\n"
      "  table dropped: 3 rows in sqlite, 2 in postgres\n"
      "  table dropped: row with keys [id=2] not found in postgres\n"
      "  table times: row with keys [id=11]: column \"t\" does not match\n";
  // The summary has to be the very end of the output. Without std::min an output shorter than the
  // summary would make the unsigned subtraction wrap around and substr throw; with it the start is
  // 0 and the comparison fails showing both texts.
  EXPECT_EQ(run.out.substr(run.out.size() - std::min(run.out.size(), summary.size())), summary)
      << run.out;
  EXPECT_TRUE(contains(run.log, "] the copy differs from the source:\n")) << run.log;

  // A row with every column NULL names no column: the target refuses it and the copy ends,
  // keeping the rows before it.
  Migration failing(server);
  // `id` is not a primary key here on purpose: SQLite would replace a NULL in an INTEGER PRIMARY
  // KEY with a number of its own, and there would be no row of NULLs.
  failing.source(
      "CREATE TABLE schema_version (current_version text, release_name text);"
      "INSERT INTO schema_version VALUES ('20240501120000000000', 'Ivory Kestrel');"
      "CREATE TABLE t (id INTEGER, v TEXT);"
      "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (NULL, NULL), (4, 'd');");
  failing.script("CREATE TABLE schema_version (current_version text, release_name text);\n" +
                 kInsertVersion + "CREATE TABLE t (id int, v text);\n");
  const RunResult refused = failing.expectRun(2);
  // NULL columns are left out of the INSERT, so this row yields empty lists, which PostgreSQL
  // rejects as a syntax error. The row is named by its place, 3, since it has no key to name it
  // by.
  EXPECT_TRUE(contains(refused.out,
                       "INSERT INTO \"t\" () VALUES ()\nthe target refused row 3 of table: t\n"))
      << refused.out;
  EXPECT_TRUE(contains(refused.out,
                       "could not insert row into table \"t\"\nAn error occurred during row "
                       "migration:\n"))
      << refused.out;
  EXPECT_TRUE(contains(failing.target("SELECT id, v FROM t ORDER BY id;"), "1|a\n2|b\n"));
}

// Rows holding password hashes, tokens and mail addresses are copied and compared without a
// value ever reaching the screen or the log: the log names tables, counts and row keys, and
// stays small with many rows. A row the target changed (a trigger there rewrites one address)
// fails the run, naming its table, key and column.
TEST(MigrationRun, RowValuesNeverReachTheLogAndAChangedRowFailsTheRun) {
  VX_REQUIRE_MIGRATION_RUNS(server);
  Migration m(server);
  m.productSource(VX_PRODUCT_DB_FIXTURES);
  // Every sensitive value carries a recognizable piece, such as HASHof or TOKEN-of, which the loop
  // below searches for. A value added here needs such a piece in that list as well.
  m.source(
      "INSERT INTO licensed_users (user_name, user_id, posix_name, shadow, email) VALUES "
      "('alice', 1001, 'alice', '$6$rounds=5000$vxsalt$HASHofALICE', 'alice@mail.test'), "
      "('bob', 1002, 'bob', '$6$rounds=5000$vxsalt$HASHofBOB', 'bob@mail.test');"
      "INSERT INTO oauth2_tokens VALUES ('alice', 'oauth-TOKEN-of-alice');"
      "INSERT INTO idcrest_tokens VALUES ('bob', 'idcrest-TOKEN-of-bob');"
      "CREATE TABLE bulk (id INTEGER PRIMARY KEY, v TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
      "INSERT INTO bulk SELECT i, 'bulk-value-' || i FROM n;");
  // The trigger turns bob's address into upper case, so the row arrives but with another value.
  // The counts stay equal, and only the comparison row by row can find it.
  m.script(productScript() +
           "CREATE TABLE bulk (id int PRIMARY KEY, v text);\n"
           "CREATE FUNCTION rewrite_mail() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "IF NEW.user_name = 'bob' THEN NEW.email := upper(NEW.email); END IF; "
           "RETURN NEW; END $$;\n"
           "CREATE TRIGGER rewrite_mail BEFORE INSERT ON licensed_users FOR EACH ROW EXECUTE "
           "FUNCTION rewrite_mail();\n");
  const RunResult run = m.expectRun(2);
  // Shows that the values did reach the target. If nothing had been copied, their absence from the
  // output would prove nothing.
  EXPECT_EQ(m.target("SELECT count(*) FROM bulk; SELECT token FROM oauth2_tokens;"),
            "2500\noauth-TOKEN-of-alice\n");
  // "@MAIL" covers the upper-case address that exists only in the target, "@mail.test" the one in
  // the source: neither side of a differing column may be shown.
  for (const char* secret : {"$6$", "HASHof", "TOKEN-of", "@mail.test", "@MAIL", "bulk-value-"}) {
    EXPECT_FALSE(contains(run.out, secret)) << secret << " on the screen:\n" << run.out;
    EXPECT_FALSE(contains(run.log, secret)) << secret << " in the log";
    EXPECT_FALSE(contains(run.err, secret)) << secret << " on standard error";
  }
  EXPECT_TRUE(contains(run.out,
                       "copied 1000 rows into table: bulk so far\n"
                       "copied 2000 rows into table: bulk so far\n"
                       "copied 2500 rows into table: bulk\n"))
      << run.out;
  EXPECT_TRUE(contains(run.out, "copied 1 rows into table: oauth2_tokens\n"));
  // 2500 rows are far more than the 256 lookups kept in flight, so answers are taken while later
  // pages are still being read. They make 78 full pages and one of 4 rows, that is 79 page
  // statements in the log, well under the limit on its lines checked at the end.
  EXPECT_TRUE(contains(run.out, "\u2713 all 2500 rows compared in table bulk match"));
  // Both kinds are "string" although the values differ: the log says which column of which row to
  // look at and leaves the values out.
  EXPECT_TRUE(contains(run.out,
                       "\u26a0 column \"email\" does not match for row with keys [id=2] in "
                       "table: licensed_users\n  sqlite:    (string)\n  postgres:  (string)\n"))
      << run.out;
  EXPECT_TRUE(contains(run.out,
                       "An error occurred during verification:\nthe copy differs from the "
                       "source:\n  table licensed_users: row with keys [id=2]: column \"email\" "
                       "does not match\n"))
      << run.out;
  EXPECT_FALSE(contains(run.out, "migration complete"));
  // A line per page of the check and per thousand rows copied, none per row.
  EXPECT_LT(testing_support::countOccurrences(run.log, "\n"), 400u);
}

// The log gets every row's values, password hashes among them. A file another user made at
// its path, or a link there, is refused before anything is written, and left as it was.
TEST(MigrationRun, TheLogIsNeverAnotherUsersFile) {
  VX_REQUIRE_MIGRATION_RUNS(server);
  const passwd* bob = ::getpwnam("vx-bob");
  if (bob == nullptr)
    GTEST_SKIP() << "the test account vx-bob is missing (scripts/test-fixtures makes it)";
  // getpwnam returns a pointer to storage that a later lookup may overwrite, so both ids are
  // copied at once.
  const uid_t bobUid = bob->pw_uid;
  const gid_t bobGid = bob->pw_gid;
  struct Case {
    const char* name;
    bool link;  // vx-bob's link to a file of root's, else vx-bob's own file
    const char* message;
  };
  // The text that must follow the log's path. A file of another user is refused with that reason;
  // for the link the line ends right after the path.
  const Case cases[] = {
      {"vx-bob's file", false, ": the file belongs to another user\n"},
      {"vx-bob's link", true, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Migration m(server);
    const std::string kept = m.dir() + "/kept";
    { std::ofstream(kept) << "left as it was\n"; }
    // lchown changes the owner of the link itself, where chown would follow it and give away
    // root's file. In the other case the prepared file is moved to the log's path, so either way
    // reading that path must still give the original text.
    if (c.link) {
      ASSERT_EQ(::symlink(kept.c_str(), m.logFile().c_str()), 0);
      ASSERT_EQ(::lchown(m.logFile().c_str(), bobUid, bobGid), 0);
    } else {
      ASSERT_EQ(::rename(kept.c_str(), m.logFile().c_str()), 0);
      ASSERT_EQ(::chown(m.logFile().c_str(), bobUid, bobGid), 0);
      // Anyone may write to the file now, so the refusal can only come from its owner and not from
      // missing permissions.
      ASSERT_EQ(::chmod(m.logFile().c_str(), 0666), 0);
    }
    struct stat before {};
    // lstat describes the link and not the file it points to, so the comparison after the run is
    // about the entry at the log's path in both cases.
    ASSERT_EQ(::lstat(m.logFile().c_str(), &before), 0);

    const RunResult run = m.expectRun(1);
    EXPECT_TRUE(contains(run.out, "\ncould not create log file: " + m.logFile() + c.message))
        << run.out;
    EXPECT_EQ(run.log, "left as it was\n");
    struct stat after {};
    ASSERT_EQ(::lstat(m.logFile().c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, bobUid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // The same inode means the entry was not removed and made again, which equal owner and mode
    // alone would not show.
    EXPECT_EQ(after.st_ino, before.st_ino);
  }

  // A device of root's, the null device say, is written to and keeps its mode.
  Migration m(server);
  const std::string null = m.dir() + "/null";
  ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  // The mode given to mknod is reduced by the process's umask, so it is set again here to be
  // exactly 0666.
  ASSERT_EQ(::chmod(null.c_str(), 0666), 0);
  // Exit code 2 with "no tables to migrate" means the log was accepted and the run went on to the
  // empty source; a refused log exits with 1.
  const RunResult discarded = m.expectRun(2, {{"--logfile=" + null}});
  EXPECT_TRUE(contains(discarded.out, "no tables to migrate\n")) << discarded.out;
  struct stat device {};
  ASSERT_EQ(::stat(null.c_str(), &device), 0);
  // An ordinary log file ends up with mode 0600. Doing that to a shared device would shut out its
  // other users, so here all mode bits must be as before.
  EXPECT_EQ(device.st_mode & 07777, 0666u);

  // The same device made vx-bob's stands for any special file he could read from (a pipe).
  ASSERT_EQ(::chown(null.c_str(), bobUid, bobGid), 0);
  // Only the owner has changed since the run before, and now the device is refused: the rule about
  // owners holds for special files as well as for ordinary ones.
  const RunResult refused = m.expectRun(1, {{"--logfile=" + null}});
  EXPECT_TRUE(contains(refused.out,
                       "could not create log file: " + null + ": the file belongs to another user"))
      << refused.out;
}

// The target's connection ends in the middle of a copy (the server ends its own session at one
// row, with rows still being sent behind it): the run reports the connection's failure, not a
// consequence of it.
TEST(MigrationRun, ABrokenConnectionIsReportedAsTheCause) {
  VX_REQUIRE_MIGRATION_RUNS(server);
  Migration m(server);
  // Each text is padded with zeros to 200 characters, so 3000 rows come to some 600 kB, and most
  // of them are still to be sent when row 300 ends the session.
  m.source(
      "CREATE TABLE schema_version (current_version text, release_name text);"
      "INSERT INTO schema_version VALUES ('20240501120000000000', 'Ivory Kestrel');"
      "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO t SELECT i, printf('%0200d', i) FROM n;");
  // The trigger runs inside the session that does the inserting, so pg_backend_pid names that very
  // session and the program loses its connection in the middle of its own copy.
  m.script("CREATE TABLE schema_version (current_version text, release_name text);\n" +
           kInsertVersion +
           "CREATE TABLE t (id int PRIMARY KEY, v text);\n"
           "CREATE FUNCTION end_session() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "IF NEW.id = 300 THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF; "
           "RETURN NEW; END $$;\n"
           "CREATE TRIGGER end_session BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION "
           "end_session();\n");
  const RunResult run = m.expectRun(2);
  const std::string failure =
      "could not insert row into table \"t\"\n"
      "An error occurred during row migration:\n";
  // The last occurrence is the closing report. All that follows it is taken as the cause, so
  // nothing else may be printed after the error.
  const std::size_t at = run.out.rfind(failure);
  ASSERT_NE(at, std::string::npos) << run.out;
  const std::string cause = run.out.substr(at + failure.size());
  // Which of these texts the client gets depends on the moment it notices the break: it may still
  // read the server's last message, find the connection closed, or try to use one already gone.
  // Each names the lost connection and is accepted.
  EXPECT_TRUE(contains(cause, "terminating connection due to administrator command") ||
              contains(cause, "server closed the connection unexpectedly") ||
              contains(cause, "no connection to the server"))
      << cause;
  EXPECT_FALSE(contains(cause, "nothing was sent")) << cause;
  // The log must end with the same cause as the screen, so that the log alone is enough to explain
  // a failed run.
  EXPECT_EQ(run.log.substr(run.log.size() - cause.size()), cause);
}

}  // namespace
}  // namespace shiftlode_test
