// The text functions of the template-function library.

#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include <template_engine/Functions.hpp>
#include <template_engine/Json.hpp>

#include "Internal.hpp"
#include "Numbers.hpp"

namespace template_engine {

using detail::requireAtLeast;
using detail::requireCount;
using detail::requireInteger;
using detail::requireText;

namespace {

// The list comes back by reference, so the result is usable only while the list inside `value`
// exists. A caller that wants to change it has to copy it first, as "append" does.
const List& requireList(const Value& value) {
  if (value.kind() != Kind::List)
    throw FunctionError(std::string("expected a list, got ") + kindName(value.kind()));
  return value.asList();
}

// Hands back the Value and not the Map inside it, so that the caller picks asMap to read or
// mutableMap to write.
const Value& requireMap(const Value& value) {
  if (value.kind() != Kind::Map)
    throw FunctionError(std::string("expected a mapping, got ") + kindName(value.kind()));
  return value;
}

std::size_t requireCountArgument(const Value& value) {
  const std::int64_t count = requireInteger(value);
  // Must come before the cast: as an unsigned 64-bit size, -1 would turn into
  // 18446744073709551615.
  if (count < 0)
    throw FunctionError("negative count " + std::to_string(count));
  return static_cast<std::size_t>(count);
}

// Whether `value` is the mapping `target` or holds it at any depth. Without a recursion (a
// value may nest as deep as a template made it), and each list and mapping looked into once.
bool holds(const Value& value, const Map& target) {
  // Most values set are texts and numbers.
  if (value.kind() != Kind::Map && value.kind() != Kind::List)
    return false;
  // Plain pointers are enough, because nothing is changed while the walk runs.
  std::vector<const Value*> pending{&value};
  std::unordered_set<const void*> seen;
  while (!pending.empty()) {
    const Value* next = pending.back();
    pending.pop_back();
    if (next->kind() == Kind::Map) {
      const Map& map = next->asMap();
      // Compares addresses, not contents: a separate mapping with equal entries is no cycle and
      // may be stored.
      if (&map == &target)
        return true;
      // Without this, a mapping that holds the same mapping under two keys, repeated over thirty
      // levels, would cost about 2^30 visits.
      if (!seen.insert(&map).second)
        continue;
      for (const auto& entry : map)
        pending.push_back(&entry.second);
    } else if (next->kind() == Kind::List) {
      const List& list = next->asList();
      if (!seen.insert(&list).second)
        continue;
      for (const Value& element : list)
        pending.push_back(&element);
    }
  }
  return false;
}

// A result of exactly kMaxFunctionResult bytes still passes.
void checkSize(std::size_t size) {
  if (size > kMaxFunctionResult)
    throw FunctionError("result larger than " + std::to_string(kMaxFunctionResult) + " bytes");
}

// Pads every line, also an empty last one: width 2 turns "a\n" into "  a\n  ". An empty text
// counts as one line and gives just the padding.
std::string indentText(std::size_t width, const std::string& text) {
  const std::string padding(width, ' ');
  std::size_t lines = 1;
  for (char c : text)
    lines += c == '\n' ? 1 : 0;
  // Dividing keeps `lines * width` below from wrapping round to a small number that would pass. A
  // width of 0 is left out to avoid dividing by zero, and kMaxFunctionResult + 1 is passed only to
  // raise the usual error.
  if (width != 0 && lines > kMaxFunctionResult / width)
    checkSize(kMaxFunctionResult + 1);
  checkSize(text.size() + lines * width);
  std::string out = padding;
  for (char c : text) {
    out += c;
    if (c == '\n')
      out += padding;
  }
  return out;
}

// Adds without overflow: a sum past the 64-bit range is an error, not a wrapped number.
std::int64_t addOne(std::int64_t sum, const Value& value, std::size_t index) {
  std::int64_t term = 0;
  if (value.kind() == Kind::Integer) {
    term = value.asInteger();
  } else if (value.kind() == Kind::Double) {
    // Drops the fraction towards zero: 2.9 counts as 2 and -2.9 as -2.
    const double d = std::trunc(value.asDouble());
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
    // upper bound is exclusive because 2^63 is exact as a double but one too many for int64;
    // casting a double out of range would be undefined.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
      throw FunctionError("argument " + std::to_string(index + 1) + ": the number " +
                          doubleText(value.asDouble()) + " is out of the integer range");
    term = static_cast<std::int64_t>(d);
  } else {
    throw FunctionError("argument " + std::to_string(index + 1) + ": expected a number, got " +
                        kindName(value.kind()));
  }
  std::int64_t result = 0;
  // The builtin returns true when the exact sum does not fit, so `result` is used only when it is
  // correct.
  if (__builtin_add_overflow(sum, term, &result))
    throw FunctionError("integer overflow");
  return result;
}

// An integer beyond 2^53 may be rounded to the nearest double. A text has to be a number from end
// to end: "+1.5" is read as 1.5, while " 1.5" and "1.5x" are refused.
Value toFloat(const Value& value) {
  switch (value.kind()) {
    case Kind::Integer:
      return Value(static_cast<double>(value.asInteger()));
    case Kind::Double:
      return value;
    case Kind::Text: {
      const std::string& text = value.asText();
      double number = 0;
      if (!detail::readWholeNumber(text, &number))
        throw FunctionError("cannot read " + quoteText(text) + " as a number");
      return Value(number);
    }
    default:
      throw FunctionError(std::string("cannot make a number of ") + kindName(value.kind()));
  }
}

std::vector<std::string> splitText(const std::string& separator, const std::string& text) {
  std::vector<std::string> parts;
  // Needs its own branch: find would match an empty separator at `at` every time and the loop
  // below would never move on.
  if (separator.empty()) {
    // Each character on its own, a multi-byte character kept whole.
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = at + 1;
      // UTF-8 continuation bytes have the top bits 10, so the bytes c3 a9 stay together as one
      // part.
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        ++end;
      parts.push_back(text.substr(at, end - at));
      at = end;
    }
    return parts;
  }
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(separator, at)) != std::string::npos;) {
    parts.push_back(text.substr(at, found - at));
    at = found + separator.size();
  }
  // The rest after the last separator is always a part, even if empty: "a,b," gives "a", "b" and
  // "", and an empty text gives one empty part.
  parts.push_back(text.substr(at));
  return parts;
}

// The items that have a value, each written by `write`, with `separator` between them.
template <typename Write>
std::string joinPresent(const List& items, const std::string& separator, Write write) {
  std::string out;
  // A flag and not `out.empty()`, since an item may write nothing and still needs a separator
  // after it.
  bool first = true;
  for (const Value& item : items) {
    if (item.isNone())
      continue;
    if (!first)
      out += separator;
    first = false;
    write(item, &out);
    // Checked after each item, so a long list stops soon after passing the limit and not once the
    // whole text is built.
    checkSize(out.size());
  }
  return out;
}

// Prints first and quotes afterwards, so the number 5 also ends up between quotes. It has the
// shape joinPresent expects of `write`.
void appendQuoted(const Value& value, std::string* pOut) {
  *pOut += quoteText(printed(value));
}

// A fixed set, so the result does not depend on the locale, and bytes of multi-byte characters
// never match.
bool isTrimmedSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// Builds a double-quoted text by walking the bytes. Each `continue` in the switch goes on to the
// next byte of the loop; what reaches the end of the loop body is copied as it is, so other UTF-8
// characters stay unescaped.
std::string quoteText(const std::string& text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  const auto escape = [&](unsigned code) {
    out += "\\u";
    // Four bits at a time, highest first: 0x2028 gives the digits 2, 0, 2, 8.
    out += hex[(code >> 12) & 15];
    out += hex[(code >> 8) & 15];
    out += hex[(code >> 4) & 15];
    out += hex[code & 15];
  };
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass for
    // control characters below.
    const auto byte = static_cast<unsigned char>(text[at]);
    switch (byte) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      escape(byte);
      continue;
    }
    // YAML reads C1 controls, the next-line character, the line and paragraph separators
    // and the byte-order mark differently when they stand unescaped.
    if (byte == 0xc2 && at + 1 < text.size()) {
      // For U+0080 to U+009F the second byte equals the code point: c2 85 is U+0085. A lone c2 at
      // the end of the text fails the length test and is copied.
      const auto second = static_cast<unsigned char>(text[at + 1]);
      if (second >= 0x80 && second <= 0x9f) {
        escape(second);
        ++at;
        continue;
      }
    }
    if (byte == 0xe2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80) {
      const auto third = static_cast<unsigned char>(text[at + 2]);
      if (third == 0xa8 || third == 0xa9) {
        // The last byte carries the low six bits: 0xa8 - 0x80 = 0x28, which gives 0x2028, and 0xa9
        // gives 0x2029. The loop's own increment skips the first byte, so only two are added here.
        escape(0x2000u | (third - 0x80u));
        at += 2;
        continue;
      }
    }
    if (byte == 0xef && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0xbb &&
        static_cast<unsigned char>(text[at + 2]) == 0xbf) {
      escape(0xfeff);
      at += 2;
      continue;
    }
    out += text[at];
  }
  return out + "\"";
}

// Each entry checks its own arguments and reports misuse by throwing FunctionError. Functions that
// take a separator, prefix, count or width expect it first and the text or list to work on last.
FunctionTable libraryFunctions() {
  FunctionTable table;
  table["set"] = [](std::vector<Value>& args) {
    requireCount(args, 3);
    // Changes the mapping in place, in contrast to "append", which works on a copy.
    Map& map = requireMap(args[0]).mutableMap();
    const std::string& key = requireText(args[1]);
    // A mapping that held itself could never be written out, and never freed.
    if (holds(args[2], map))
      throw FunctionError("the value would hold the mapping it is set in");
    map[key] = args[2];
    return args[0];
  };
  table["dict"] = [](std::vector<Value>& args) {
    if (args.size() % 2 != 0)
      throw FunctionError("wrong number of arguments: want key and value pairs, got " +
                          std::to_string(args.size()));
    // No arguments at all give an empty mapping, and a key given twice keeps its last value.
    Map map;
    for (std::size_t i = 0; i < args.size(); i += 2) {
      if (args[i].kind() != Kind::Text)
        throw FunctionError("argument " + std::to_string(i + 1) + ": a key must be a text, not " +
                            kindName(args[i].kind()));
      map[args[i].asText()] = args[i + 1];
    }
    return Value(std::move(map));
  };
  table["list"] = [](std::vector<Value>& args) { return Value(List(args)); };
  table["append"] = [](std::vector<Value>& args) {
    requireCount(args, 2);
    // A copy, so the list passed in keeps its length.
    List list = requireList(args[0]);
    list.push_back(args[1]);
    return Value(std::move(list));
  };
  table["add"] = [](std::vector<Value>& args) {
    // Each term loses its fraction before it is added, so 1.5 and 1.5 make 2. The range is checked
    // after each step: the largest integer, then 1, then -1 fails although the total would fit.
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < args.size(); ++i)
      sum = addOne(sum, args[i], i);
    return Value(sum);
  };
  table["hasKey"] = [](std::vector<Value>& args) {
    requireCount(args, 2);
    const Map& map = requireMap(args[0]).asMap();
    return Value(map.count(requireText(args[1])) != 0);
  };
  table["get"] = [](std::vector<Value>& args) {
    requireCount(args, 2);
    const Map& map = requireMap(args[0]).asMap();
    const auto found = map.find(requireText(args[1]));
    // A missing key gives an empty text and no error; "hasKey" tells it apart from a key that
    // holds an empty text.
    return found == map.end() ? Value("") : found->second;
  };
  table["float64"] = [](std::vector<Value>& args) {
    requireCount(args, 1);
    return toFloat(args[0]);
  };
  table["toJson"] = [](std::vector<Value>& args) {
    requireCount(args, 1);
    std::string out;
    if (std::optional<std::string> error = writeJson(args[0], &out))
      throw FunctionError(*error);
    return Value(std::move(out));
  };
  table["any"] = [](std::vector<Value>& args) {
    for (const Value& value : args) {
      if (value.truth())
        return Value(true);
    }
    return Value(false);
  };
  table["trim"] = [](std::vector<Value>& args) {
    requireCount(args, 1);
    const std::string& text = requireText(args[0]);
    std::size_t begin = 0;
    std::size_t end = text.size();
    // For a text of nothing but white space `begin` reaches `end`, the second loop does not run
    // and the result is empty.
    while (begin < end && isTrimmedSpace(text[begin]))
      ++begin;
    while (end > begin && isTrimmedSpace(text[end - 1]))
      --end;
    return Value(text.substr(begin, end - begin));
  };
  table["trimPrefix"] = [](std::vector<Value>& args) {
    requireCount(args, 2);
    const std::string& prefix = requireText(args[0]);
    const std::string& text = requireText(args[1]);
    // Removes the prefix once at most. compare cuts its range at the end of the text, so a text
    // shorter than the prefix is simply unequal.
    return Value(text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text);
  };
  table["repeat"] = [](std::vector<Value>& args) {
    requireCount(args, 2);
    const std::size_t count = requireCountArgument(args[0]);
    const std::string& text = requireText(args[1]);
    // Has to come before reserve. Dividing avoids an overflow in `count * text.size()`, and the
    // test for an empty text avoids dividing by zero.
    if (!text.empty() && count > kMaxFunctionResult / text.size())
      checkSize(kMaxFunctionResult + 1);
    std::string out;
    out.reserve(count * text.size());
    for (std::size_t i = 0; i < count; ++i)
      out += text;
    return Value(std::move(out));
  };
  table["indent"] = [](std::vector<Value>& args) {
    requireCount(args, 2);
    return Value(indentText(requireCountArgument(args[0]), requireText(args[1])));
  };
  table["nindent"] = [](std::vector<Value>& args) {
    requireCount(args, 2);
    // The line break goes in front of the padding: width 2 and "a" give "\n  a".
    return Value("\n" + indentText(requireCountArgument(args[0]), requireText(args[1])));
  };
  table["splitList"] = [](std::vector<Value>& args) {
    requireCount(args, 2);
    List parts;
    for (std::string& part : splitText(requireText(args[0]), requireText(args[1])))
      parts.emplace_back(std::move(part));
    return Value(std::move(parts));
  };
  table["join"] = [](std::vector<Value>& args) {
    requireCount(args, 2);
    const std::string& separator = requireText(args[0]);
    // Items without a value are left out together with their separator, whereas empty texts keep
    // theirs.
    return Value(joinPresent(requireList(args[1]), separator, appendPrinted));
  };
  table["cat"] = [](std::vector<Value>& args) {
    return Value(joinPresent(args, " ", appendPrinted));
  };
  table["first"] = [](std::vector<Value>& args) {
    requireCount(args, 1);
    const List& list = requireList(args[0]);
    // An empty list gives a Value without content, not an error.
    return list.empty() ? Value() : list.front();
  };
  table["last"] = [](std::vector<Value>& args) {
    requireCount(args, 1);
    const List& list = requireList(args[0]);
    return list.empty() ? Value() : list.back();
  };
  table["quote"] = [](std::vector<Value>& args) {
    return Value(joinPresent(args, " ", appendQuoted));
  };
  return table;
}

// No result means either that the key is absent or that it holds something other than a mapping;
// the caller cannot tell which.
std::optional<Value> nestedMap(const Value& map, const std::string& key) {
  if (map.kind() != Kind::Map)
    return std::nullopt;
  const auto found = map.asMap().find(key);
  if (found == map.asMap().end() || found->second.kind() != Kind::Map)
    return std::nullopt;
  return found->second;
}

}  // namespace template_engine
