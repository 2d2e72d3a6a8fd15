/*
 * Checks the two text forms of one CRC-32, decimal and hexadecimal, first against known values and
 * then against each other over 200 generated strings.
 */
#include <shared_core/Hash.hpp>

#include <gtest/gtest.h>

namespace core {
namespace {

struct HashCase {
  std::string text;
  std::string decimal;
  std::string hex;
};

TEST(Hash, Crc32Forms) {
  const HashCase cases[] = {
      {"", "0", "00000000"},
      {"123456789", "3421780262", "CBF43926"},
      {"a", "3904355907", "E8B7BE43"},
      // This CRC is below 0x10000000: the hex form keeps its leading zero.
      {"vx-22", "185186883", "0B09BA43"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32Hash(c.text), c.decimal) << "text '" << c.text << "'";
    EXPECT_EQ(crc32HexHash(c.text), c.hex) << "text '" << c.text << "'";
  }
}

TEST(Hash, HexFormIsEightUpperCaseDigitsOfTheDecimal) {
  for (int i = 0; i < 200; ++i) {
    std::string text = "sample-" + std::to_string(i);
    std::string hex = crc32HexHash(text);
    // A missing leading zero would still parse to the same number below, so the width needs its
    // own check.
    ASSERT_EQ(hex.size(), 8u);
    EXPECT_EQ(std::stoul(hex, nullptr, 16), std::stoul(crc32Hash(text))) << text;
    EXPECT_EQ(hex.find_first_of("abcdef"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace core
