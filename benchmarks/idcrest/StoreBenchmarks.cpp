// Count and Query of the user store over 10 000 users, on SQLite and on PostgreSQL (the test
// server of scripts/pg-test-server; skipped when it does not run): with a filter that becomes
// SQL and one answered in memory, each cold (cache emptied before every call) and cached.
// And what a read spends on each row it answers with: the User resource made from it, and
// that resource written as SCIM JSON.

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include <idcrest/QueryOptimizer.hpp>
#include <idcrest/Schemas.hpp>
#include <idcrest/UserStore.hpp>
#include <scim/json/Serialize.hpp>
#include <testing/PostgresTestServer.hpp>
#include <testing/TestSupport.hpp>
#include <tools_common/Database.hpp>

namespace {

constexpr int kUsers = 10000;
const std::string kConverted = "userName eq \"user5000\"";
const std::string kInMemory = "userName co \"user5000\"";

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VX_PRODUCT_DB_FIXTURES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The product tables with kUsers users, made once per engine for the whole run.
struct Engine {
  std::unique_ptr<testing_support::TempDir> dir;
  std::unique_ptr<testing_support::PgTestDatabase> pg;
  std::shared_ptr<tools::db::Database> db;
  std::shared_ptr<idcrest::UserStore> store;
  std::string skip;
};

const char* const kInsert =
    "INSERT INTO licensed_users (user_name, user_id, posix_name, homedir, email) "
    "VALUES ($1, $2, $1, $3, $4)";

Engine makeSQLite() {
  Engine engine;
  engine.dir = std::make_unique<testing_support::TempDir>();
  const std::string file = engine.dir->file("product.sqlite");
  const std::string script = engine.dir->file("tables.sql");
  std::ofstream(script) << fixture("sqlite.sql");
  if (std::system(("sqlite3 '" + file + "' < '" + script + "'").c_str()) != 0) {
    engine.skip = "sqlite3 failed";
    return engine;
  }
  auto db = tools::db::Database::OpenSQLite(file);
  if (!db) {
    engine.skip = "cannot open SQLite";
    return engine;
  }
  engine.db = *db;
  auto tx = engine.db->Begin();
  for (int i = 0; i < kUsers && tx; ++i) {
    const std::string name = "user" + std::to_string(i);
    (void)(*tx)->Query(kInsert,
                       {name, std::int64_t{10000 + i}, "/home/" + name, name + "@example.com"});
  }
  if (!tx || (*tx)->Commit())
    engine.skip = "cannot fill SQLite";
  return engine;
}

Engine makePostgreSQL() {
  Engine engine;
  auto server = testing_support::pgTestServer();
  if (!server) {
    engine.skip = "no PostgreSQL test server (eval \"$(scripts/pg-test-server start)\")";
    return engine;
  }
  engine.pg = std::make_unique<testing_support::PgTestDatabase>(*server);
  engine.pg->run(fixture("postgresql.sql"));
  engine.pg->run(
      "INSERT INTO licensed_users (user_name, user_id, posix_name, homedir, email) "
      "SELECT 'user' || i, 10000 + i, 'user' || i, '/home/user' || i, 'user' || i || "
      "'@example.com' FROM generate_series(0, " +
      std::to_string(kUsers - 1) + ") AS i;");
  auto db = tools::db::Database::OpenPostgreSQL(engine.pg->connectionString(), server->password);
  if (!db) {
    engine.skip = "cannot open PostgreSQL";
    return engine;
  }
  engine.db = *db;
  return engine;
}

Engine& engine(const std::string& name) {
  static std::map<std::string, Engine> engines;
  auto found = engines.find(name);
  if (found == engines.end()) {
    idcrest::RegisterSchemas();
    Engine made = name == "sqlite" ? makeSQLite() : makePostgreSQL();
    if (made.skip.empty())
      made.store = std::make_shared<idcrest::UserStore>(
          made.db, name, "vexmoor", std::make_shared<idcrest::ResourceCache>(), false);
    found = engines.emplace(name, std::move(made)).first;
  }
  return found->second;
}

enum class Op { Count, Query };

void run(benchmark::State& state, const std::string& name, Op op, const std::string& filter,
         bool cached) {
  Engine& e = engine(name);
  if (!e.skip.empty()) {
    state.SkipWithError(e.skip.c_str());
    return;
  }
  const scim::db::Context context;
  const scim::crud::Pagination page{1, 50};
  auto call = [&] {
    if (op == Op::Count) {
      auto counted = e.store->Count(context, filter);
      if (!counted)
        state.SkipWithError("count failed");
      benchmark::DoNotOptimize(counted);
    } else {
      auto listed = e.store->Query(context, filter, std::nullopt, page, std::nullopt);
      if (!listed)
        state.SkipWithError("query failed");
      benchmark::DoNotOptimize(listed);
    }
  };
  e.store->Cache().Clear();
  if (cached)
    call();
  for (auto _ : state) {
    if (!cached)
      e.store->Cache().Clear();
    call();
  }
}

// A row as the stores read it: every column the product fills, one group.
idcrest::sqlUser sampleUser() {
  idcrest::sqlUser user;
  user.ID = "4711";
  user.Version = "W/\"a5ec37dd5029d803\"";
  user.UserName = "user4711";
  user.Email = "user4711@example.com";
  user.Groups.push_back({"6b1f86b8-7f4e-4a8d-9d55-2d0a8b1c1d01",
                         "/Groups/6b1f86b8-7f4e-4a8d-9d55-2d0a8b1c1d01", "Staff", "direct"});
  user.DisplayName = "User 4711";
  user.Active = true;
  user.UserID = 74711;
  user.POSIXName = "user4711";
  user.HomeDirectory = "/home/user4711";
  user.CreatedInt = 1714558830;
  user.LastModifiedInt = 1714558830;
  return user;
}

void UserResourceFromRow(benchmark::State& state) {
  idcrest::RegisterSchemas();
  const idcrest::sqlUser user = sampleUser();
  for (auto _ : state) {
    auto resource = user.Resource();
    if (!resource)
      state.SkipWithError("the row gives no resource");
    benchmark::DoNotOptimize(resource);
  }
}
BENCHMARK(UserResourceFromRow)->Unit(benchmark::kMicrosecond);

void UserResourceAsJson(benchmark::State& state) {
  idcrest::RegisterSchemas();
  const scim::prop::Resource resource = sampleUser().MustResource();
  for (auto _ : state) {
    auto text = scim::json::Serialize(resource);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(UserResourceAsJson)->Unit(benchmark::kMicrosecond);

void registerAll() {
  for (const std::string engineName : {"sqlite", "postgresql"}) {
    for (const auto& [opName, op] :
         {std::pair{"Count", Op::Count}, std::pair{"Query", Op::Query}}) {
      for (const auto& [filterName, filter] :
           {std::pair{"Converted", kConverted}, std::pair{"InMemory", kInMemory}}) {
        for (const bool cached : {false, true}) {
          const std::string benchmarkName = std::string("UserStore") + opName + "/" + engineName +
                                            "/" + filterName + "/" + (cached ? "Cached" : "Cold");
          auto* made = benchmark::RegisterBenchmark(
              benchmarkName.c_str(), [=, op = op, filter = filter](benchmark::State& state) {
                run(state, engineName, op, filter, cached);
              });
          made->Unit(benchmark::kMicrosecond);
          if (!cached && std::string(filterName) == "InMemory")
            made->Iterations(5);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
