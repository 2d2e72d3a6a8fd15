// Short forms the database tests share.

#ifndef TOOLS_COMMON_TESTS_DATABASE_TEST_SUPPORT_HPP
#define TOOLS_COMMON_TESTS_DATABASE_TEST_SUPPORT_HPP

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <tools_common/Database.hpp>
#include <tools_common/Errors.hpp>

namespace tools::db {

// The opened handle; an exception (failing the test) when opening failed.
inline std::shared_ptr<Database> mustOpen(core::Result<std::shared_ptr<Database>> db) {
  if (!db)
    throw std::runtime_error(errorText(db.error()));
  return *db;
}

inline void mustRun(Database& db, const std::string& sql, const Params& params = {}) {
  auto result = db.Query(sql, params);
  ASSERT_TRUE(result) << sql << ": " << errorText(result.error());
}

// The one value the statement reads, "NULL", or a text saying what went wrong.
inline std::string one(Database& db, const std::string& sql, const Params& params = {}) {
  auto rows = db.Query(sql, params);
  if (!rows)
    return "error: " + errorText(rows.error());
  if (rows->size() != 1 || rows->values[0].size() != 1)
    return "not one value";
  return rows->values[0][0].value_or("NULL");
}

}  // namespace tools::db

#endif  // TOOLS_COMMON_TESTS_DATABASE_TEST_SUPPORT_HPP
