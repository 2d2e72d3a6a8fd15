#include <core/http/ProxyUtils.hpp>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/ChildProgram.hpp>
#include <testing/TestPaths.hpp>

using namespace core::http;

namespace {

enum class Kind { Wildcard, Domain, Address, Cidr };

Kind kindOf(const NoProxyRule& rule) {
  if (dynamic_cast<const NoProxyRuleWildcard*>(&rule))
    return Kind::Wildcard;
  if (dynamic_cast<const NoProxyRuleDomain*>(&rule))
    return Kind::Domain;
  if (dynamic_cast<const NoProxyRuleCidrBlock*>(&rule))
    return Kind::Cidr;
  return Kind::Address;
}

struct Destination {
  std::string address;
  std::string port;
  bool matches;
};

std::vector<std::string> propertyValues(const core::Error& error, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : error.getProperties()) {
    if (key == name)
      values.push_back(value);
  }
  return values;
}

}  // namespace

TEST(NoProxyRuleTest, ClassificationMatchingAndText) {
  struct Row {
    std::string entry;
    Kind kind;
    std::string text;
    std::vector<Destination> destinations;
  };
  const std::vector<Row> rows = {
      {"*", Kind::Wildcard, "*", {{"example.com", "80", true}, {"10.0.0.1", "", true}}},
      {".example.com",
       Kind::Domain,
       ".example.com",
       {{"example.com", "80", true},
        {"a.b.example.com", "443", true},
        {"badexample.com", "80", false},
        {"EXAMPLE.com", "80", false},
        {"a.Example.com", "80", false},
        {"example.com.evil", "80", false}}},
      {"example.com",
       Kind::Address,
       "example.com",
       {{"example.com", "80", true},
        {"example.com", "8443", true},
        {"a.example.com", "80", false},
        {"Example.com", "80", false}}},
      {"host:8080",
       Kind::Address,
       "host:8080",
       {{"host", "8080", true}, {"host", "80", false}, {"host", "", false}}},
      {"host:", Kind::Address, "host", {{"host", "80", true}, {"host", "", true}}},
      {"[::1]:8443",
       Kind::Address,
       "[::1]:8443",
       {{"::1", "8443", true}, {"::1", "80", false}, {"[::1]", "8443", false}}},
      {"[fe80::2]", Kind::Address, "fe80::2", {{"fe80::2", "1", true}, {"fe80::3", "1", false}}},
      {"[::1]:", Kind::Address, "::1", {{"::1", "22", true}}},
      {"[::1]junk", Kind::Address, "::1", {{"::1", "22", true}}},
      {"fe80::1", Kind::Address, "fe80::1", {{"fe80::1", "443", true}, {"fe80::10", "", false}}},
      {"10.0.0.0/8",
       Kind::Cidr,
       "10.0.0.0/8",
       {{"10.1.2.3", "80", true},
        {"10.255.255.255", "", true},
        {"11.0.0.0", "80", false},
        {"9.255.255.255", "80", false},
        {"ten.example", "80", false},
        {"10.1.2.3.4", "80", false}}},
      // Host bits set beyond the mask still mean the whole block; the text stays as written.
      {"10.1.2.3/8",
       Kind::Cidr,
       "10.1.2.3/8",
       {{"10.200.0.1", "80", true}, {"10.1.2.3", "80", true}, {"11.1.2.3", "80", false}}},
      {"192.168.1.0/24",
       Kind::Cidr,
       "192.168.1.0/24",
       {{"192.168.1.255", "80", true}, {"192.168.2.1", "80", false}}},
      {"0.0.0.0/0",
       Kind::Cidr,
       "0.0.0.0/0",
       {{"1.2.3.4", "80", true}, {"255.255.255.255", "", true}, {"localhost", "80", false}}},
      {"10.0.0.0/33",
       Kind::Address,
       "10.0.0.0/33",
       {{"10.0.0.0/33", "80", true}, {"10.0.0.1", "80", false}}},
      {"10.0.0/8", Kind::Address, "10.0.0/8", {{"10.0.0.1", "80", false}}},
      {"256.0.0.0/8", Kind::Address, "256.0.0.0/8", {{"0.0.0.1", "80", false}}},
      {"+10.0.0.0/8", Kind::Address, "+10.0.0.0/8", {{"10.0.0.1", "80", false}}},
      {"10.0.0.0/-1", Kind::Address, "10.0.0.0/-1", {{"10.0.0.1", "80", false}}},
      {"10.0.0.0/+8", Kind::Address, "10.0.0.0/+8", {{"10.0.0.1", "80", false}}},
      {"", Kind::Address, "", {{"", "80", true}, {"host", "80", false}}},
      {".example.com:8080",
       Kind::Address,
       ".example.com:8080",
       {{".example.com", "8080", true}, {"example.com", "8080", false}}},
      {" example.com", Kind::Address, " example.com", {{"example.com", "80", false}}},
      {"a_b.example", Kind::Address, "a_b.example", {{"a_b.example", "80", true}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("entry \"" + row.entry + "\"");
    auto rule = createNoProxyRule(row.entry);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(kindOf(*rule), row.kind);
    EXPECT_EQ(rule->toString(), row.text);
    for (const Destination& d : row.destinations)
      EXPECT_EQ(rule->match(d.address, d.port), d.matches) << d.address << " port " << d.port;
  }
}

TEST(NoProxyRuleTest, EveryPrefixLengthBoundsItsBlock) {
  for (int prefix = 0; prefix <= 32; ++prefix) {
    SCOPED_TRACE("prefix " + std::to_string(prefix));
    const std::string entry = "172.16.85.1/" + std::to_string(prefix);
    auto rule = createNoProxyRule(entry);
    ASSERT_EQ(kindOf(*rule), Kind::Cidr);
    EXPECT_EQ(rule->toString(), entry);
    const std::uint32_t base = (172u << 24) | (16u << 16) | (85u << 8) | 1u;
    auto text = [](std::uint32_t a) {
      return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
             std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
    };
    EXPECT_TRUE(rule->match(text(base), "80"));
    if (prefix > 0) {
      // The last bit inside the prefix leaves the block.
      EXPECT_FALSE(rule->match(text(base ^ (1u << (32 - prefix))), "80"));
    }
    if (prefix < 32) {
      // The first bit after the prefix stays inside it.
      EXPECT_TRUE(rule->match(text(base ^ (1u << (31 - prefix))), "80"));
    }
  }
}

TEST(NoProxyRuleTest, ParsedValues) {
  EXPECT_EQ(parseIpAddress("192.168.1.2").value(), 0xC0A80102u);
  EXPECT_EQ(parseIpAddress("255.255.255.255").value(), 0xFFFFFFFFu);
  auto block = parseCidrBlock("10.1.2.3/8");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->address, 0x0A010203u);  // kept as written
  EXPECT_EQ(block->mask, 0xFF000000u);
  EXPECT_EQ(parseCidrBlock("1.2.3.4/0")->mask, 0u);
  EXPECT_EQ(parseCidrBlock("1.2.3.4/32")->mask, 0xFFFFFFFFu);
  EXPECT_EQ(parseCidrBlock("1.2.3.4/1")->mask, 0x80000000u);
}

TEST(NoProxyRuleTest, ParseErrors) {
  struct Row {
    std::string text;
    bool cidr;
    std::vector<std::string> descriptions;
    bool hasWhat;
  };
  const std::vector<Row> rows = {
      {"1.2.3", false, {"Invalid IP address: 1.2.3"}, false},
      {"1.2.3.4.5", false, {"Invalid IP address: 1.2.3.4.5"}, false},
      {"1.2.x.4", false, {"Invalid IP address: 1.2.x.4. Unable to parse octets."}, true},
      {"1.2..4", false, {"Invalid IP address: 1.2..4. Unable to parse octets."}, true},
      {"1.2.3.256", false, {"Invalid IP address: 1.2.3.256. Unable to parse octets."}, true},
      {"+1.2.3.4", false, {"Invalid IP address: +1.2.3.4. Unable to parse octets."}, true},
      {"1.2.3.99999999999",
       false,
       {"Invalid IP address: 1.2.3.99999999999. Unable to parse octets."},
       true},
      {"1.2.3.4", true, {"Invalid CIDR block: 1.2.3.4"}, false},
      {"1.2.3.4/8/9", true, {"Invalid CIDR block: 1.2.3.4/8/9"}, false},
      {"1.2.3/8", true, {"Invalid IP address: 1.2.3", "Unable to parse CIDR range."}, false},
      {"1.x.3.4/8",
       true,
       {"Invalid IP address: 1.x.3.4. Unable to parse octets.", "Unable to parse CIDR range."},
       true},
      {"1.2.3.4/x", true, {"Invalid CIDR block: 1.2.3.4/x. Unable to parse CIDR mask."}, true},
      {"1.2.3.4/", true, {"Invalid CIDR block: 1.2.3.4/. Unable to parse CIDR mask."}, true},
      {"1.2.3.4/99999999999",
       true,
       {"Invalid CIDR block: 1.2.3.4/99999999999. Unable to parse CIDR mask."},
       true},
      {"1.2.3.4/33",
       true,
       {"Invalid CIDR block: 1.2.3.4/33. Mask must be between 0 and 32."},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    core::Error error =
        row.cidr ? parseCidrBlock(row.text).error() : parseIpAddress(row.text).error();
    EXPECT_TRUE(error.isError());
    EXPECT_EQ(error.getCode(), EINVAL);
    EXPECT_EQ(error.getName(), core::systemError(EINVAL, ERROR_LOCATION).getName());
    EXPECT_EQ(propertyValues(error, "description"), row.descriptions);
    const auto what = propertyValues(error, "what");
    EXPECT_EQ(what.size(), row.hasWhat ? 1u : 0u);
    if (row.hasWhat) {
      EXPECT_FALSE(what.front().empty());
    }
    EXPECT_TRUE(error.getLocation().hasLocation());
  }
}

#include "ProxyEnvironment.hpp"

namespace {

const std::string kProxyProgram = VX_PROXY_PROGRAM;

test_support::ChildResult runProxyProgram(const std::map<std::string, std::string>& set,
                                          const std::vector<std::string>& args) {
  return test_support::runChild(kProxyProgram, args, test_support::proxyEnvironment(set));
}

}  // namespace

TEST(ProxyUtilsTest, EnvironmentVariablesAndDestinations) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"nothing configured",
       {},
       {"all", "example.com", "80"},
       "rules=\nexample.com|80 proxy=1 http=- https=-\n"},
      {"lower-case proxies win",
       {{"http_proxy", "http://lower:3128"},
        {"HTTP_PROXY", "http://upper:3128"},
        {"https_proxy", "http://lower-s:3129"},
        {"HTTPS_PROXY", "http://upper-s:3129"}},
       {"all", "example.com", "80"},
       "rules=\nexample.com|80 proxy=1 http=http://lower:3128 https=http://lower-s:3129\n"},
      {"upper-case proxies when the lower-case ones are unset",
       {{"HTTP_PROXY", "http://upper:3128"}, {"HTTPS_PROXY", "http://upper-s:3129"}},
       {"all", "example.com", "80"},
       "rules=\nexample.com|80 proxy=1 http=http://upper:3128 https=http://upper-s:3129\n"},
      {"only an HTTPS proxy",
       {{"https_proxy", "http://s:1"}},
       {"all", "example.com", "443"},
       "rules=\nexample.com|443 proxy=1 http=- https=http://s:1\n"},
      {"upper-case no-proxy list",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "upper.test"}},
       {"all", "upper.test", "80", "other.test", "80"},
       "rules=upper.test\nupper.test|80 proxy=0 http=- https=-\n"
       "other.test|80 proxy=1 http=http://p:1 https=-\n"},
      {"lower-case no-proxy list hides the upper-case one",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "lower.test"}, {"NO_PROXY", "upper.test"}},
       {"all", "upper.test", "80", "lower.test", "80"},
       "rules=lower.test\nupper.test|80 proxy=1 http=http://p:1 https=-\n"
       "lower.test|80 proxy=0 http=- https=-\n"},
      {"a wildcard spares only the empty destination",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "*"}},
       {"all", "", "", "", "80", "anything", ""},
       "rules=*\n| proxy=1 http=http://p:1 https=-\n|80 proxy=0 http=- https=-\n"
       "anything| proxy=0 http=- https=-\n"},
      {"adjacent commas and blanks after commas",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "a.test,,b.test, c.test"}},
       {"all", "", "80", "b.test", "80", "c.test", "80", " c.test", "80"},
       "rules=a.test||b.test| c.test\n|80 proxy=0 http=- https=-\n"
       "b.test|80 proxy=0 http=- https=-\nc.test|80 proxy=1 http=http://p:1 https=-\n"
       " c.test|80 proxy=0 http=- https=-\n"},
      {"mixed rules in list order",
       {{"http_proxy", "http://p:1"},
        {"no_proxy", ".corp.test,10.0.0.0/8,[::1]:8443,db:5432,fe80::1"}},
       {"all", "x.corp.test", "80", "10.9.8.7", "1", "::1", "8443", "::1", "80", "db", "5432", "db",
        "5433", "fe80::1", "9"},
       "rules=.corp.test|10.0.0.0/8|[::1]:8443|db:5432|fe80::1\n"
       "x.corp.test|80 proxy=0 http=- https=-\n10.9.8.7|1 proxy=0 http=- https=-\n"
       "::1|8443 proxy=0 http=- https=-\n::1|80 proxy=1 http=http://p:1 https=-\n"
       "db|5432 proxy=0 http=- https=-\ndb|5433 proxy=1 http=http://p:1 https=-\n"
       "fe80::1|9 proxy=0 http=- https=-\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = runProxyProgram(row.env, row.args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, row.expected);
  }
}

TEST(ProxyUtilsTest, MatchLogsTheBypassAtDebug) {
  auto result = runProxyProgram({{"http_proxy", "http://p:1"}, {"no_proxy", ".corp.test"}},
                                {"all", "a.corp.test", "80", "elsewhere.test", "80"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.err.find("DEBUG Bypassing proxy for address: a.corp.test"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("elsewhere.test"), std::string::npos) << result.err;
}

TEST(ProxyUtilsTest, NoProxyTextGivesNoUrlAndNoLog) {
  auto result = runProxyProgram({{"https_proxy", "http://s:1"}, {"no_proxy", "*"}},
                                {"http-only", "example.com", "80"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "rules=*\nexample.com|80 http=-\n");
  EXPECT_EQ(result.err, "");
}

TEST(ProxyUtilsTest, ProxyTextThatIsNotAUrl) {
  // Taken as it is: a text that is not an absolute URL still gives a value, not a failure.
  auto result = runProxyProgram({{"http_proxy", "proxy.test:3128"}}, {"all", "a", "1"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "rules=\na|1 proxy=1 http=proxy.test:3128 https=-\n");
}
