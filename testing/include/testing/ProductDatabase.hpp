// The product database's tables for tests (testing/fixtures/product_db/), created with the
// engines' own clients: sqlite3 for a file, psql for a PostgreSQL test database. Callers pass
// the fixture folder (their test program learns it at build time).

#ifndef TESTING_PRODUCT_DATABASE_HPP
#define TESTING_PRODUCT_DATABASE_HPP

#include <string>

#include <testing/ChildProcess.hpp>
#include <testing/PostgresTestServer.hpp>
#include <testing/TestSupport.hpp>

namespace testing_support {

// Creates the tables in the SQLite file `file`; the sqlite3 output when that fails, else
// empty.
inline std::string createProductSQLite(const std::string& fixtures, const std::string& file) {
  const auto made =
      core::testing::runShell("sqlite3 '" + file + "' < '" + fixtures + "/sqlite.sql' 2>&1");
  return made.status == 0 ? std::string() : "sqlite3 failed: " + made.output;
}

// Creates the tables in the test database (a failure fails the test).
inline void createProductPostgreSQL(const std::string& fixtures, const PgTestDatabase& db) {
  db.run(readFile(fixtures + "/postgresql.sql"));
}

}  // namespace testing_support

#endif  // TESTING_PRODUCT_DATABASE_HPP
