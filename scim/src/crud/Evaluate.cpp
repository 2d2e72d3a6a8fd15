// Filter evaluation: logical operators combine, and a comparison holds when it holds at some
// property its attribute path reaches from the base.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tools_common/Database.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Quote.hpp>

#include <scim/crud/Operations.hpp>
#include <scim/schema/Errors.hpp>

#include "../json/Unquote.hpp"
#include "../prop/DateTimeText.hpp"
#include "Traverse.hpp"

namespace scim::crud {
namespace {

using prop::RawValue;

// Operator tokens are matched without regard to case, as the compiler accepts them.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

core::Result<RawValue> invalidLiteral() {
  return core::unexpected(spec::ErrInvalidValue);
}

// An optional sign and decimal digits, within signed 64 bits.
core::Result<RawValue> integerLiteral(std::string_view token) {
  if (!token.empty() && token.front() == '+')
    token.remove_prefix(1);
  const std::size_t digits = !token.empty() && token.front() == '-' ? 1 : 0;
  if (token.size() == digits || !isDigit(token[digits]))
    return invalidLiteral();
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc() || end != token.data() + token.size())
    return invalidLiteral();
  return RawValue(value);
}

// Decimal or exponent notation ("1", "-1.5", ".5", "2.", "3e-2"); no infinities, NaN or
// hexadecimal forms.
core::Result<RawValue> decimalLiteral(std::string_view token) {
  if (!token.empty() && token.front() == '+')
    token.remove_prefix(1);
  std::size_t at = !token.empty() && token.front() == '-' ? 1 : 0;
  std::size_t mantissaDigits = 0;
  while (at < token.size() && isDigit(token[at])) {
    ++at;
    ++mantissaDigits;
  }
  if (at < token.size() && token[at] == '.') {
    ++at;
    while (at < token.size() && isDigit(token[at])) {
      ++at;
      ++mantissaDigits;
    }
  }
  if (mantissaDigits == 0)
    return invalidLiteral();
  if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
    ++at;
    if (at < token.size() && (token[at] == '+' || token[at] == '-'))
      ++at;
    const std::size_t exponentStart = at;
    while (at < token.size() && isDigit(token[at]))
      ++at;
    if (at == exponentStart)
      return invalidLiteral();
  }
  if (at != token.size())
    return invalidLiteral();
  double value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc() || end != token.data() + token.size())
    return invalidLiteral();
  return RawValue(value);
}

core::Result<RawValue> booleanLiteral(std::string_view token) {
  for (std::string_view yes : {"true", "True", "TRUE", "t", "T", "1"}) {
    if (token == yes)
      return RawValue(true);
  }
  for (std::string_view no : {"false", "False", "FALSE", "f", "F", "0"}) {
    if (token == no)
      return RawValue(false);
  }
  return invalidLiteral();
}

// The text of a string literal as the filter wrote it between its quotes, its escapes
// decoded as in JSON (the only escapes the compiler lets through); other bytes stay as
// they are. None for a token that is no quoted text or holds a broken escape.
std::optional<std::string> literalText(std::string_view token) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"')
    return std::nullopt;
  const std::string_view body = token.substr(1, token.size() - 2);
  std::string out;
  out.reserve(body.size());
  for (std::size_t at = 0; at < body.size();) {
    if (body[at] != '\\') {
      out += body[at++];
      continue;
    }
    if (at + 1 >= body.size())
      return std::nullopt;
    const char escaped = body[at + 1];
    const char* simple = nullptr;
    switch (escaped) {
      case '"':
        simple = "\"";
        break;
      case '\\':
        simple = "\\";
        break;
      case '/':
        simple = "/";
        break;
      case 'b':
        simple = "\b";
        break;
      case 'f':
        simple = "\f";
        break;
      case 'n':
        simple = "\n";
        break;
      case 'r':
        simple = "\r";
        break;
      case 't':
        simple = "\t";
        break;
      case 'u':
        break;
      default:
        return std::nullopt;
    }
    if (simple != nullptr) {
      out += simple;
      at += 2;
      continue;
    }
    int codePoint = json::getu4(body.substr(at));
    if (codePoint < 0)
      return std::nullopt;
    at += 6;
    if (codePoint >= 0xD800 && codePoint < 0xE000) {
      // A high surrogate pairs with the low one after it; a lone half is no character.
      const int low = json::getu4(body.substr(at));
      if (codePoint < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
        codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
        at += 6;
      } else {
        codePoint = 0xFFFD;
      }
    }
    out += tools::encodeUtf8(static_cast<char32_t>(codePoint));
  }
  return out;
}

// A date-time literal as the instant it names: RFC 3339 with "Z" or an offset (either
// letter in any case) and an optional fraction, or the zone-less form the properties hold,
// which is UTC. Written back in that zone-less form with the fraction kept, which is what
// the dateTime properties compare with.
std::optional<std::string> instantText(const std::string& text) {
  std::optional<prop::Instant> instant = prop::parseDateTime(text);
  if (!instant) {
    std::string upper = text;
    for (char& c : upper) {
      if (c == 't' || c == 'z')
        c = static_cast<char>(c - 'a' + 'A');
    }
    const std::optional<tools::db::DateTime> zoned = tools::db::parseRfc3339(upper);
    if (!zoned)
      return std::nullopt;
    instant = prop::Instant{zoned->seconds, static_cast<std::int32_t>(zoned->nanos)};
  }
  std::string out = prop::formatDateTime(*instant);
  if (instant->nanos != 0) {
    std::string digits = std::to_string(instant->nanos);
    out += "." + std::string(9 - digits.size(), '0') + digits;
  }
  return out;
}

// The literal as a value of the attribute's type; the bare ErrInvalidValue when it does not
// suit it.
core::Result<RawValue> normalize(const expr::Expression* literal,
                                 const spec::Attribute& attribute) {
  const std::string_view token = literal != nullptr ? literal->Token() : std::string_view();
  switch (attribute.Type()) {
    case spec::TypeString:
    case spec::TypeReference:
    case spec::TypeBinary: {
      std::optional<std::string> text = literalText(token);
      if (!text)
        return invalidLiteral();
      return RawValue(std::move(*text));
    }
    case spec::TypeDateTime: {
      std::optional<std::string> text = literalText(token);
      std::optional<std::string> instant = text ? instantText(*text) : std::nullopt;
      if (!instant)
        return invalidLiteral();
      return RawValue(std::move(*instant));
    }
    case spec::TypeInteger:
      return integerLiteral(token);
    case spec::TypeDecimal:
      return decimalLiteral(token);
    case spec::TypeBoolean:
      return booleanLiteral(token);
    default:
      return invalidLiteral();
  }
}

// A test of a capability with the normalised literal; false when the target lacks it.
template <typename Capability, typename Test>
core::Result<bool> capabilityTest(const prop::Property& target, const expr::Expression* literal,
                                  Test test) {
  const auto* capability = dynamic_cast<const Capability*>(&target);
  if (capability == nullptr)
    return false;
  core::Result<RawValue> value = normalize(literal, *target.Attribute());
  if (!value)
    return core::unexpected(value.error());
  return test(*capability, *value);
}

// The same for the text tests (sw, ew, co).
template <typename Capability, typename Test>
core::Result<bool> textTest(const prop::Property& target, const expr::Expression* literal,
                            Test test) {
  return capabilityTest<Capability>(
      target, literal, [&test](const Capability& capability, const RawValue& value) {
        return value.asText() != nullptr && test(capability, *value.asText());
      });
}

core::Result<bool> compareAt(const std::string& op, const prop::Property& target,
                             const expr::Expression* literal) {
  if (op == "pr") {
    const auto* presence = dynamic_cast<const prop::PrCapable*>(&target);
    return presence != nullptr && presence->Present();
  }
  if (op == "eq" || op == "ne") {
    if (dynamic_cast<const prop::EqCapable*>(&target) == nullptr)
      return op == "ne";
    core::Result<bool> equal = capabilityTest<prop::EqCapable>(
        target, literal, [](const prop::EqCapable& c, const RawValue& v) { return c.EqualsTo(v); });
    if (!equal || op == "eq")
      return equal;
    return !*equal;
  }
  if (op == "sw")
    return textTest<prop::SwCapable>(
        target, literal,
        [](const prop::SwCapable& c, const std::string& t) { return c.StartsWith(t); });
  if (op == "ew")
    return textTest<prop::EwCapable>(
        target, literal,
        [](const prop::EwCapable& c, const std::string& t) { return c.EndsWith(t); });
  if (op == "co")
    return textTest<prop::CoCapable>(
        target, literal,
        [](const prop::CoCapable& c, const std::string& t) { return c.Contains(t); });
  if (op == "gt")
    return capabilityTest<prop::GtCapable>(
        target, literal,
        [](const prop::GtCapable& c, const RawValue& v) { return c.GreaterThan(v); });
  if (op == "ge")
    return capabilityTest<prop::GeCapable>(
        target, literal,
        [](const prop::GeCapable& c, const RawValue& v) { return c.GreaterThanOrEqualTo(v); });
  if (op == "lt")
    return capabilityTest<prop::LtCapable>(
        target, literal, [](const prop::LtCapable& c, const RawValue& v) { return c.LessThan(v); });
  if (op == "le")
    return capabilityTest<prop::LeCapable>(
        target, literal,
        [](const prop::LeCapable& c, const RawValue& v) { return c.LessThanOrEqualTo(v); });
  // The compiler makes no other operator; this is "failed to evaluate resource".
  return core::unexpected(spec::ErrInternal);
}

// A failed walk as a filter error, by what its error wraps one level down.
core::Error filterError(const core::Error& walkError) {
  if (walkError.hasCause()) {
    const core::Error& cause = walkError.getCause();
    if (cause == spec::ErrInvalidFilter)
      return walkError;
    if (cause == spec::ErrInvalidPath || cause == spec::ErrNoTarget)
      return tools::wrap(spec::ErrInvalidFilter, "bad path in filter", ERROR_LOCATION);
    if (cause == spec::ErrInvalidValue)
      return tools::wrap(spec::ErrInvalidFilter, "bad value in filter", ERROR_LOCATION);
  }
  return tools::wrap(spec::ErrInvalidFilter, "failed to evaluate resource", ERROR_LOCATION);
}

core::Result<bool> evaluateComparison(const expr::Expression& op, const prop::PropertyPtr& base) {
  const expr::Expression* path = op.Left();
  if (path == nullptr)
    return core::unexpected(filterError(core::Success()));
  if (path->ContainsFilter())
    return core::unexpected(
        tools::wrap(spec::ErrInvalidFilter, "nested filter detected", ERROR_LOCATION));
  // At a resource's root, a first step naming the main schema is the root itself, as in the
  // path operations.
  const spec::Attribute& baseAttribute = *base->Attribute();
  if (baseAttribute.Annotation("@Root") != nullptr)
    path = skipSchemaStep(*path, baseAttribute.ID());

  const std::string name = lowerAscii(op.Token());
  bool holds = false;
  core::Error error =
      defaultTraverse(base, path, [&](prop::DefaultNavigator& navigator) -> core::Error {
        core::Result<bool> result = compareAt(name, *navigator.Current(), op.Right());
        if (!result)
          return result.error();
        holds = holds || *result;
        return core::Success();
      });
  if (error)
    return core::unexpected(filterError(error));
  return holds;
}

}  // namespace

core::Result<RawValue> LiteralValue(const expr::Expression* literal,
                                    const spec::Attribute& attribute) {
  return normalize(literal, attribute);
}

core::Result<bool> evaluateFilter(const expr::Expression& op, const prop::PropertyPtr& base) {
  if (!op.IsLogicalOperator())
    return evaluateComparison(op, base);
  const std::string name = lowerAscii(op.Token());
  if (op.Left() == nullptr || (name != "not" && op.Right() == nullptr))
    return core::unexpected(filterError(core::Success()));
  core::Result<bool> left = evaluateFilter(*op.Left(), base);
  if (!left)
    return left;
  if (name == "not")
    return !*left;
  if (name == "and" && !*left)
    return false;
  if (name == "or" && *left)
    return true;
  return evaluateFilter(*op.Right(), base);
}

}  // namespace scim::crud
