// The value forms of launcher.conf: which texts each kind accepts is part of the file format
// that administrators write, so the converters are checked against tables of texts.

#include <launcher_protocol/ConfigParams.hpp>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace job_launcher {
namespace {

template <typename T>
struct ValueCase {
  const char* text;
  bool valid;
  T expected;
};

template <typename T>
void expectConversions(const std::initializer_list<ValueCase<T>>& cases, T untouched) {
  for (const auto& c : cases) {
    T target = untouched;
    EXPECT_EQ(parseConfigValue(c.text, &target), c.valid) << "'" << c.text << "'";
    EXPECT_EQ(target, c.valid ? c.expected : untouched) << "'" << c.text << "'";
  }
}

TEST(ConfigParams, BooleanForms) {
  expectConversions<bool>({{"1", true, true},
                           {"0", true, false},
                           {"+1", true, true},
                           {"-0", true, false},
                           {"00001", true, true},
                           {"+0000", true, false},
                           {"true", false, false},
                           {"on", false, false},
                           {"-1", false, false},
                           {"2", false, false},
                           {"10", false, false},
                           {" 1", false, false},
                           {"1 ", false, false},
                           {"+", false, false},
                           {"+-0", false, false},
                           {"", false, false}},
                          false);
  bool target = true;
  EXPECT_FALSE(parseConfigValue("no", &target));
  EXPECT_TRUE(target);
}

TEST(ConfigParams, SignedIntegerForms) {
  expectConversions<std::int32_t>({{"42", true, 42},
                                   {"+7", true, 7},
                                   {"-2147483648", true, std::numeric_limits<std::int32_t>::min()},
                                   {"2147483647", true, std::numeric_limits<std::int32_t>::max()},
                                   {"007", true, 7},
                                   {"2147483648", false, 0},
                                   {"-2147483649", false, 0},
                                   {"99999999999999999999", false, 0},
                                   {"1 2", false, 0},
                                   {" 1", false, 0},
                                   {"1.0", false, 0},
                                   {"0x10", false, 0},
                                   {"-", false, 0},
                                   {"", false, 0}},
                                  -5);
}

TEST(ConfigParams, UnsignedIntegerForms) {
  expectConversions<std::uint32_t>({{"4294967295", true, 4294967295u},
                                    {"-1", true, 4294967295u},
                                    {"-4294967295", true, 1u},
                                    {"+3", true, 3u},
                                    {"4294967296", false, 0u},
                                    {"-4294967296", false, 0u},
                                    {"1e3", false, 0u},
                                    {"", false, 0u}},
                                   9u);
}

TEST(ConfigParams, FloatingPointForms) {
  struct Case {
    const char* text;
    bool valid;
    double expected;  // NaN cases are checked by kind below
  } cases[] = {
      {"1e3", true, 1000.0},    {"2.5", true, 2.5},      {"-.5", true, -0.5},
      {"1E-2", true, 0.01},     {"INF", true, INFINITY}, {"-Infinity", true, -INFINITY},
      {"+inf", true, INFINITY}, {"1e", false, 0},        {"1e+", false, 0},
      {"1E-", false, 0},        {"1.5 ", false, 0},      {" 1.5", false, 0},
      {"1 5", false, 0},        {"", false, 0},          {"abc", false, 0},
      {"infinite", false, 0},   {"nanx", false, 0},      {"0x1p3", false, 0},
  };
  for (const Case& c : cases) {
    double asDouble = 7;
    float asFloat = 7;
    EXPECT_EQ(parseConfigValue(c.text, &asDouble), c.valid) << c.text;
    EXPECT_EQ(parseConfigValue(c.text, &asFloat), c.valid) << c.text;
    EXPECT_EQ(asDouble, c.valid ? c.expected : 7.0) << c.text;
    EXPECT_EQ(asFloat, c.valid ? static_cast<float>(c.expected) : 7.0f) << c.text;
  }
  for (const char* text : {"nan", "-nan", "NaN", "nan(123)", "NAN(x y)"}) {
    double value = 0;
    EXPECT_TRUE(parseConfigValue(text, &value)) << text;
    EXPECT_TRUE(std::isnan(value)) << text;
  }
  // Out of a float's range, though fine for a double.
  float small = 1;
  EXPECT_FALSE(parseConfigValue("1e300", &small));
  double big = 1;
  EXPECT_TRUE(parseConfigValue("1e300", &big));
}

TEST(ConfigParams, StringAndSetForms) {
  std::string text = "old";
  EXPECT_TRUE(parseConfigValue("", &text));
  EXPECT_EQ(text, "");

  std::set<std::string> items;
  EXPECT_TRUE(parseConfigValue("a, b,,a", &items));
  EXPECT_EQ(items, (std::set<std::string>{"", "a", "b"}));
  std::set<std::string> single;
  EXPECT_TRUE(parseConfigValue("", &single));
  EXPECT_EQ(single, (std::set<std::string>{""}));
  std::set<std::string> blanks;
  EXPECT_TRUE(parseConfigValue(" \t x \f\v, \r\n", &blanks));
  EXPECT_EQ(blanks, (std::set<std::string>{"", "x"}));
}

TEST(ConfigParams, SetReportsUnknownKeysAndInvalidValues) {
  ConfigParams params;
  int port = 0;
  std::string address;
  ASSERT_FALSE(params.addParam("port", &port, "port to listen on", 5559));
  ASSERT_FALSE(params.addParam("address", &address, "ip/domain socket to bind to", "0.0.0.0"));
  EXPECT_EQ(port, 5559);
  EXPECT_EQ(address, "0.0.0.0");

  core::Error unknown = params.set("k", "v");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown.getCode(), EINVAL);
  EXPECT_EQ(unknown.getProperty("description"),
            "Unknown parameter 'k' in launcher.conf. Please remove it");

  EXPECT_FALSE(params.set("port", "6000"));
  core::Error invalid = params.set("port", "60 00");
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid.getCode(), EINVAL);
  EXPECT_EQ(invalid.getProperty("description"),
            "Configuration value for key 'port' in launcher.conf is invalid. Value: 60 00");
  EXPECT_EQ(port, 6000);  // the earlier line's value stays

  // Lookups are exact; the reader lower-cases keys before calling.
  EXPECT_TRUE(params.set("Port", "1"));
}

TEST(ConfigParams, RequiredKeysAndRepeatedLines) {
  ConfigParams params;
  std::string name = "untouched";
  std::string type;
  std::set<std::string> groups{"preset"};
  bool enabled = false;
  ASSERT_FALSE(params.addRequiredParam("name", &name, "cluster name"));
  ASSERT_FALSE(params.addRequiredParam("type", &type, "plugin type"));
  ASSERT_FALSE(params.addRequiredParam("enabled", &enabled, "on or off"));
  ASSERT_FALSE(params.addParam("allowed-groups", &groups,
                               "list of groups allowed to access the cluster", {}));
  EXPECT_EQ(name, "untouched");
  EXPECT_TRUE(groups.empty());  // the default replaces what was there
  EXPECT_EQ(params.getMissingRequiredParams(), (std::set<std::string>{"enabled", "name", "type"}));

  EXPECT_FALSE(params.set("name", "first"));
  EXPECT_FALSE(params.set("name", "second"));
  EXPECT_EQ(name, "second");
  // Given only with invalid values: still missing.
  EXPECT_TRUE(params.set("enabled", "yes"));
  EXPECT_EQ(params.getMissingRequiredParams(), (std::set<std::string>{"enabled", "type"}));

  EXPECT_FALSE(params.set("allowed-groups", "a, b"));
  EXPECT_FALSE(params.set("allowed-groups", "c"));
  EXPECT_EQ(groups, (std::set<std::string>{"a", "b", "c"}));
}

TEST(ConfigParams, SecondRegistrationOfAKeyIsIgnored) {
  ConfigParams params;
  int first = 0;
  std::string second;
  ASSERT_FALSE(params.addParam("key", &first, "first", 1));
  ASSERT_FALSE(params.addRequiredParam("key", &second, "second"));
  EXPECT_TRUE(params.getMissingRequiredParams().empty());
  // The first registration's kind and target still decide.
  EXPECT_TRUE(params.set("key", "text"));
  EXPECT_FALSE(params.set("key", "12"));
  EXPECT_EQ(first, 12);
  EXPECT_EQ(second, "");
}

}  // namespace
}  // namespace job_launcher
