/*
 * Checks the decisions behind moving tables from SQLite to PostgreSQL: table order, the schema
 * version read from a script, sequence names, how messages name a row, and whether two rows agree.
 * Most tests run a list of inputs and expected results through functions that need no database.
 * Where log output matters, LoggingState collects the lines, and the tests look both for what must
 * appear and for stored values that must not. The last test opens an in-memory SQLite database and
 * checks which kind of value a column yields for its declared type.
 */
#include <shiftlode/Migration.hpp>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/RandomInput.hpp>
#include <testing/TestSupport.hpp>
#include <tools_common/Errors.hpp>

namespace shiftlode {
namespace {

std::vector<Table> named(const std::vector<std::string>& names) {
  std::vector<Table> tables;
  for (const std::string& name : names)
    tables.push_back(Table{name});
  return tables;
}

// A state on no databases whose log lines the test reads.
struct LoggingState {
  MigrationState state{MigrateOptions(), store::DBState(), store::DBState()};
  std::vector<std::string> lines;
  LoggingState() {
    // The callback captures this, so a LoggingState must stay where it was built: a copied or
    // moved one would still append to the lines of the first object.
    state.log = [this](const std::vector<LogArg>& values) { lines.push_back(joinValues(values)); };
  }
  std::string all() const {
    std::string text;
    for (const std::string& line : lines)
      text += line + "\n";
    return text;
  }
};

TEST(SortTablesByDependencies, ParentsFirstCyclesNamed) {
  struct Row {
    std::vector<std::string> tables;
    Dependencies deps;
    std::vector<std::string> ordered;
    std::string error;
  };
  // Each dependency entry maps a table to the tables it refers to. In the first row b needs c and
  // c needs a, which gives a, c, b; tables that are free to go keep their source order. On a cycle
  // the function returns an error but still fills the output with all tables: free comes first,
  // then the two that block each other.
  const std::vector<Row> rows = {
      {{"a", "b", "c"}, {{"b", {"c"}}, {"c", {"a"}}}, {"a", "c", "b"}, ""},
      {{"x", "y", "z"}, {}, {"x", "y", "z"}, ""},
      // A reference to itself and one to a table the source lacks are ignored.
      {{"nodes", "users"}, {{"nodes", {"nodes", "gone"}}}, {"nodes", "users"}, ""},
      {{"groups_users", "users", "groups"},
       {{"groups_users", {"users", "groups"}}},
       {"users", "groups", "groups_users"},
       ""},
      {{"groups", "users", "free"},
       {{"groups", {"users"}}, {"users", {"groups"}}},
       {"free", "groups", "users"},
       "foreign-key dependency cycle detected; cannot determine a safe migration order for "
       "tables: groups, users"},
      {{}, {}, {}, ""},
  };
  for (const Row& row : rows) {
    std::vector<Table> ordered;
    const core::Error error = sortTablesByDependencies(named(row.tables), row.deps, &ordered);
    EXPECT_EQ(error ? tools::errorText(error) : "", row.error);
    EXPECT_EQ(ordered, named(row.ordered)) << formatTables(ordered, false);
  }
  EXPECT_EQ(formatTables(named({"a", "c"}), false), "[{a} {c}]");
  EXPECT_EQ(formatTables(named({"a", "c"}), true), "[{Name:a} {Name:c}]");
}

TEST(ParseCreateTablesSchema, FirstInsertLineGivesTheVersion) {
  const std::string insert = "INSERT INTO schema_version (current_version, release_name) VALUES";
  struct Row {
    std::string script;
    std::string version;
  };
  // The version is the run of digits in the first quoted value, kept as text, so 07 keeps its
  // zero. The line may be indented and may stop after the closing quote, but it needs the blank
  // before the parenthesis. A line of 70000 bytes ends the search without a version, while one of
  // 65535 bytes is read past.
  const std::vector<Row> rows = {
      {"CREATE TABLE t (a int);\n" + insert + " ('42', 'Name');\n", "42"},
      {insert + " ('07', 'x');\r\n", "07"},
      {"CREATE TABLE t (a int);\n", ""},
      {insert + " ('1', 'a');\n" + insert + " ('2', 'b');\n", "1"},
      // The first such line counts even when its version cannot be read.
      {insert + " (current, 'a');\n" + insert + " ('2', 'b');\n", ""},
      {"  " + insert + " ('123'", "123"},
      {insert + "('9', 'no blank')", ""},
      {insert + " ('', 'empty')", ""},
      {std::string(70000, '-') + "\n" + insert + " ('5', 'after a long line')\n", ""},
      {std::string(65535, '-') + "\n" + insert + " ('6', 'after the longest line')\n", "6"},
  };
  testing_support::TempDir dir;
  for (const Row& row : rows) {
    // The stream is a temporary, destroyed at the end of this statement, so the script is flushed
    // and closed before it is parsed. Opening it again truncates the previous row's script.
    std::ofstream(dir.file("CreateTables.postgresql"), std::ios::binary) << row.script;
    LoggingState s;
    auto version = s.state.ParseCreateTablesSchema(dir.file("CreateTables.postgresql"));
    // A script without a readable version is a success with an empty string; an error is kept for
    // a file that cannot be opened.
    ASSERT_TRUE(version) << tools::errorText(version.error());
    EXPECT_EQ(*version, row.version) << row.script.substr(0, 80);
  }
  LoggingState s;
  // The message names just the last path element, without the directory or the trailing slash.
  EXPECT_FALSE(s.state.ParseCreateTablesSchema(dir.file("missing/CreateTables.postgresql/")));
  EXPECT_EQ(s.all(), "could not open CreateTables.postgresql\n");
}

TEST(ParseCreateTablesSchema, SurvivesRandomVersionLines) {
  const std::string insert = "INSERT INTO schema_version (current_version, release_name) VALUES ('";
  testing_support::TempDir dir;
  testing_support::forEachRandomInput(0x5c4e3a, [&](testing_support::RandomInput& input) {
    // Some inputs are raw bytes; the others are a valid line with small changes, which get further
    // into the parser than noise would.
    const std::string line = input.oneIn(3) ? input.bytes(200)
                                            : input.mutate(insert + "20240501', 'x');",
                                                           {"'", "(", " ", "\r", "\n", "9"});
    std::ofstream(dir.file("s"), std::ios::binary) << line;
    LoggingState s;
    auto version = s.state.ParseCreateTablesSchema(dir.file("s"));
    ASSERT_TRUE(version);
    // An empty version passes too, since find_first_not_of returns npos on an empty string.
    EXPECT_EQ(version->find_first_not_of("0123456789"), std::string::npos) << *version;
  });
}

TEST(LastPathElement, AsMessagesNameFiles) {
  // Trailing slashes are dropped before the last element is taken. A path of nothing but slashes
  // gives one slash, and an empty path gives a dot.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/usr/lib/vexmoor-server/db/CreateTables.postgresql", "CreateTables.postgresql"},
      {"dir/file/", "file"},
      {"file", "file"},
      {"///", "/"},
      {"", "."},
  };
  for (const auto& [path, last] : rows)
    EXPECT_EQ(lastPathElement(path), last) << path;
}

TEST(SequenceNames, SerialDefaultsOnly) {
  // A column counts when its default is nextval, in either case, on a literal cast to regclass;
  // without the cast, as in bare, it is left out. The SQL literal is unescaped once, so it''s
  // becomes it's, but the double quotes of the identifier and a schema prefix stay, ready for use
  // in a statement.
  const std::vector<ColMetaPsql> columns = {
      {"id", "nextval('users_id_seq'::regclass)"},
      {"plain", std::nullopt},
      {"other", "0"},
      {"upper", "NEXTVAL('\"Odd\"\"Name_seq\"'::regclass)"},
      {"quoted", "nextval('\"it''s_seq\"'::regclass)"},
      {"bare", "nextval('bare_seq')"},
      {"qualified", "nextval('other.q_seq'::regclass)"},
  };
  const std::vector<sequenceName> expected = {
      {"id", "users_id_seq"},
      {"upper", "\"Odd\"\"Name_seq\""},
      {"quoted", "\"it's_seq\""},
      {"qualified", "other.q_seq"},
  };
  EXPECT_EQ(sequenceNames("users", columns), expected);
}

// Builds a row as a query would return it; names and values are matched by position, so both lists
// need the same length and order.
store::Row row(const std::vector<std::string>& columns, const std::vector<store::Value>& values) {
  return store::Row{std::make_shared<const std::vector<std::string>>(columns), values};
}

// Messages name a row by its key values, a secret one hidden, or by its place when the table
// has no key; columns count as secret by their names.
TEST(RowName, KeyValuesWithSecretsHidden) {
  using store::Value;
  // The long value has 63 single bytes and then a two-byte character at offsets 63 and 64, so a
  // cut at 64 bytes would split it; the expected name keeps 63 bytes.
  const store::Row user =
      row({"id", "user_name", "token", "password_hash", "label", "long"},
          {std::int64_t{5}, std::string("alice"), std::string("tok-1"), std::string("$6$x"),
           // What another user stored: screen controls and a line of its own.
           std::string("ok\x1b[2J\nroot] fake line\x7f"),
           std::string(63, 'x') + "\xc3\xa9" + std::string(40, 'y')});
  const struct {
    std::vector<std::string> keys;
    std::string name;
  } rows[] = {
      {{}, "row 7"},
      {{"id"}, "row with keys [id=5]"},
      {{"user_name", "token"}, "row with keys [user_name=alice, token=<hidden>]"},
      {{"password_hash", "missing"}, "row with keys [password_hash=<hidden>, missing=<nil>]"},
      {{"label"}, "row with keys [label=ok\\x1b[2J\\x0aroot] fake line\\x7f]"},
      // Cut at 64 bytes, but not inside the two-byte character that straddles them.
      {{"long"}, "row with keys [long=" + std::string(63, 'x') + "...]"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(r.name, MigrationState::rowName(r.keys, user, 7));
  // Letter case does not matter, and a secret word may be one part of a longer name, as in
  // oauth_token or pwd_hash.
  for (const char* secret : {"shadow", "Password", "passwd", "oauth_token", "api_key",
                             "client_secret", "salt", "pwd_hash", "credentials", "cookie"})
    EXPECT_TRUE(isSecretColumn(secret)) << secret;
  for (const char* plain : {"id", "user_name", "email", "display_name", "created", "state"})
    EXPECT_FALSE(isSecretColumn(plain)) << plain;
}

TEST(RowMatches, ComparesKindsAndInstants) {
  using store::Blob;
  using store::Time;
  using store::Value;
  const Time half{1714557600, 500000000};  // 2024-05-01 10:00:00.5 UTC
  struct Case {
    std::string table;
    Value source;
    Value target;
    bool matches;
    std::string logged;  // a line that must be logged
  };
  // Kinds must agree: integer 1 does not match true, and text ab does not match the same bytes as
  // a blob. The exception is source text against a target time, which is parsed and compared as an
  // instant. Text without an offset is taken as UTC, and 12:00:00.5+02:00 equals 10:00:00.5 UTC.
  // Text that cannot be parsed, such as a time without seconds, is logged and counts as a
  // mismatch.
  const std::vector<Case> cases = {
      {"t", Value(), Value(), true, ""},
      {"t", std::int64_t{7}, std::int64_t{7}, true, ""},
      {"t", std::int64_t{1}, true, false, "  sqlite:    (int64)\n  postgres:  (bool)"},
      {"t", std::string("ab"), Blob{"ab"}, false, "  postgres:  (bytes)"},
      {"t", 1.5, 1.5, true, ""},
      {"t", half, half, true, ""},
      {"t", std::string("2024-05-01 10:00:00.5"), half, true, ""},
      {"t", std::string("2024-05-01T12:00:00.5+02:00"), half, true, ""},
      {"t", std::string("2024-05-01 10:00:00"), half, false, "  sqlite:    (string)"},
      {"t", std::string("2024-05-01 10:00"), half, false,
       "could not parse the time in column \"version\" of row with keys [id=1] in table: t"},
      {"t", Value(), half, false, "  sqlite:    (<nil>)"},
      {"t", std::string("x"), Value(), false, "  postgres:  (<nil>)"},
      // A password hash that differs: its column is named, never its values.
      {"t", std::string("$6$salt$first"), std::string("$6$salt$second"), false,
       "  sqlite:    (string)\n  postgres:  (string)"},
      {"licensed_users", std::string("x"), Value(), true, ""},
  };
  for (const Case& c : cases) {
    LoggingState s;
    // The compared column is "version": left out for licensed_users alone.
    const store::Row source = row({"id", "version"}, {std::int64_t{1}, c.source});
    const store::Row target = row({"id", "version"}, {std::int64_t{1}, c.target});
    EXPECT_EQ(s.state.RowMatches(c.table, {"id"}, source, target, "row with keys [id=1]"),
              c.matches)
        << store::formatValue(c.source);
    if (!c.logged.empty()) {
      // The added line break makes the expected text end its line, so a value printed after the
      // kind would fail here.
      EXPECT_NE(s.all().find(c.logged + "\n"), std::string::npos) << s.all();
    }
    // Parts of the hashes, the times and the hex form of the blob ab: none may show up in the log,
    // whether the rows match or not.
    for (const char* value : {"$6$", "2024-05-01 10:00", "\\x6162"})
      EXPECT_EQ(s.all().find(value), std::string::npos) << s.all();
    if (!c.matches) {
      EXPECT_NE(s.all().find("\u26a0 column \"version\" does not match for row with keys [id=1] "
                             "in table: " +
                             c.table),
                std::string::npos)
          << s.all();
    } else {
      // A match must be silent, including the column skipped for licensed_users.
      EXPECT_EQ(s.all(), "");
    }
  }
  // A column the target row lacks counts as NULL; columns only the target has are not looked at.
  LoggingState s;
  EXPECT_TRUE(s.state.RowMatches("t", {"id"}, row({"id", "gone"}, {std::int64_t{1}, Value()}),
                                 row({"id", "extra"}, {std::int64_t{1}, std::string("e")})));
}

}  // namespace
}  // namespace shiftlode

namespace shiftlode::store {
namespace {

TEST(NewDB, ProvidersAndTheKindsOfSQLiteValues) {
  tools::DBOptions options;
  options.Provider = "oracle";
  auto refused = NewDB(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(tools::errorText(refused.error()), "unsupported database provider: 'oracle'");

  // NewDB takes the options by reference and rewrites memory to sqlite, so later code that reads
  // Provider sees the real driver family.
  options.Provider = "memory";
  auto db = NewDB(options);
  ASSERT_TRUE(db) << tools::errorText(db.error());
  EXPECT_EQ(options.Provider, "sqlite");
  EXPECT_EQ(db->driverName(), "sqlite3");
  // Ping returns an error object, so false means the connection works.
  ASSERT_FALSE(db->Ping());
  // One connection holds the database in memory: what one statement makes, the next sees.
  ASSERT_TRUE(
      db->Query("CREATE TABLE t (b boolean, ts timestamp, d DATE, x BLOB, r real, "
                "s text, n integer)"));
  ASSERT_TRUE(
      db->Query("INSERT INTO t VALUES (1, '2024-05-01 10:00:00.5', 1714557600, "
                "X'0001ff', 2.5, 'it''s', 7), (0, 'not a time', '2024-05-01Z', NULL, "
                "NULL, NULL, $1)",
                {std::int64_t{-3}}));
  auto rows = db->Query("SELECT * FROM t");
  ASSERT_TRUE(rows) << tools::errorText(rows.error());
  ASSERT_EQ(rows->size(), 2u);
  // The declared column type picks the kind: 1 in a boolean column becomes true, and an integer in
  // a date column is read as Unix seconds. The blob is built with an explicit length because its
  // first byte is zero and would end a C string.
  const std::vector<Value> first = {
      true, Time{1714557600, 500000000}, Time{1714557600, 0}, Blob{std::string("\x00\x01\xff", 3)},
      2.5,  std::string("it's"),         std::int64_t{7}};
  EXPECT_EQ((*rows)[0].values, first);
  // Text that is not a time stays a string instead of failing the query. A bare date with Z is
  // midnight UTC, 1714521600, ten hours before the instant in the first row. The last value
  // arrived through the $1 parameter.
  const std::vector<Value> second = {
      false,   std::string("not a time"), Time{1714521600, 0}, Value(), Value(),
      Value(), std::int64_t{-3}};
  EXPECT_EQ((*rows)[1].values, second);
  EXPECT_EQ(formatValue((*rows)[0].values[3]), "\\x0001ff");
  EXPECT_EQ(typeName((*rows)[0].values[1]), "time");
  // An embedded double quote is doubled, so the whole text stays one identifier and the part after
  // the semicolon cannot run as a statement.
  EXPECT_EQ(quoteIdentifier("x\"; DROP TABLE y; --"), "\"x\"\"; DROP TABLE y; --\"");
}

}  // namespace
}  // namespace shiftlode::store
