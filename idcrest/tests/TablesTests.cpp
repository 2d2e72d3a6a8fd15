#include <idcrest/Tables.hpp>

#include <gtest/gtest.h>

#include <testing/ProductDatabase.hpp>
#include <testing/RandomInput.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>
#include <tools_common/Database.hpp>
#include <tools_common/Errors.hpp>

namespace idcrest {
namespace {

TEST(Tables, StoredDateTimesReadThroughTheHandle) {
  testing_support::TempDir dir;
  const std::string file = dir.file("product.sqlite");
  ASSERT_EQ(testing_support::createProductSQLite(VX_PRODUCT_DB_FIXTURES, file), "");
  auto db = tools::db::Database::OpenSQLite(file);
  ASSERT_TRUE(db);
  // created is declared timestamp, last_sign_in text.
  auto inserted = (*db)->Query(
      "INSERT INTO licensed_users (user_name, user_id, posix_name, created, last_sign_in) "
      "VALUES ($1, $2, $1, $3, $3) RETURNING id",
      {std::string("alice"), std::int64_t{1001}, std::string("2024-05-01 10:20:30")});
  ASSERT_TRUE(inserted) << tools::errorText(inserted.error());
  EXPECT_EQ(inserted->values.at(0).at(0).value_or(""), "1");
  auto rows = (*db)->Query(
      "SELECT created, last_sign_in, last_modified, version FROM "
      "licensed_users WHERE id = $1",
      {std::int64_t{1}});
  ASSERT_TRUE(rows);
  const auto& row = rows->values.at(0);
  auto created = ReadDateTime(row[0].value_or(""));
  ASSERT_TRUE(created) << tools::errorText(created.error());
  EXPECT_EQ(*created, 1714558830);
  auto asText = ReadDateTime(row[1].value_or(""));
  ASSERT_FALSE(asText);
  EXPECT_EQ(tools::errorText(asText.error()),
            "parsing time \"2024-05-01 10:20:30\": not an RFC 3339 date-time");
  // The defaults the tables give on insert read back.
  EXPECT_TRUE(ReadDateTime(row[2].value_or("")));
  EXPECT_FALSE(row[3].value_or("").empty());
}

TEST(Tables, ReadDateTimeDropsTheFraction) {
  const std::vector<std::pair<std::string, std::int64_t>> rows = {
      {"2024-05-01T10:20:30.999Z", 1714558830},
      {"2024-05-01T12:20:30+02:00", 1714558830},
      {"0001-01-01T00:00:00Z", -62135596800},
  };
  for (const auto& [text, seconds] : rows) {
    auto read = ReadDateTime(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, seconds) << text;
  }
}

TEST(TablesRandomInput, DateTextsNeverCrash) {
  const std::vector<std::string> seeds = {"2024-05-01 10:20:30", "2024-05-01T10:20:30.123+02:00",
                                          "2024-05-01T10:20Z", "2024-05-01",
                                          "9999-12-31T23:59:59Z"};
  testing_support::forEachRandomInput(0x64da7e, [&](testing_support::RandomInput& random) {
    const std::string text =
        random.oneIn(4) ? random.bytes(40) : random.mutate(random.pick(seeds), {":", "-", "."});
    if (auto parsed = tools::db::parseSQLiteTime(text)) {
      EXPECT_TRUE(tools::db::parseRfc3339(tools::db::formatRfc3339(*parsed))) << text;
    }
    (void)ReadDateTime(text);
  });
}

}  // namespace
}  // namespace idcrest
