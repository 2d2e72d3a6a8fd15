// The language's own functions: len, printf, slice, eq, ne, not, or.

#include <cmath>
#include <cstdio>

#include <template_engine/Functions.hpp>

#include "Internal.hpp"

namespace template_engine::detail {

namespace {

std::string ordinalArgument(std::size_t index) {
  return "argument " + std::to_string(index + 1);
}

bool equal(const Value& a, const Value& b) {
  const Kind ka = a.kind();
  const Kind kb = b.kind();
  const auto isNumber = [](Kind k) { return k == Kind::Integer || k == Kind::Double; };
  if (isNumber(ka) && isNumber(kb)) {
    if (ka == Kind::Integer && kb == Kind::Integer)
      return a.asInteger() == b.asInteger();
    if (ka == Kind::Double && kb == Kind::Double)
      return a.asDouble() == b.asDouble();
    const std::int64_t i = ka == Kind::Integer ? a.asInteger() : b.asInteger();
    const double d = ka == Kind::Double ? a.asDouble() : b.asDouble();
    // Compared without rounding the integer: 2^53 + 1 is not 2^53.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d))
      return false;
    return static_cast<std::int64_t>(d) == i;
  }
  if (ka != kb)
    return false;
  switch (ka) {
    case Kind::None:
      return true;
    case Kind::Bool:
      return a.asBool() == b.asBool();
    case Kind::Text:
      return a.asText() == b.asText();
    default:
      // Lists, mappings and program results are never equal, not even to themselves.
      return false;
  }
}

std::size_t characterCount(const std::string& text) {
  std::size_t count = 0;
  for (char c : text)
    count += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
  return count;
}

// The first `count` characters of `text`.
std::string firstCharacters(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xc0) != 0x80 && seen++ == count)
      return text.substr(0, at);
  }
  return text;
}

struct Spec {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  std::size_t width = 0;
  std::optional<std::size_t> precision;
  char verb = 0;
};

void pad(const Spec& spec, std::string body, bool numeric, std::string* pOut) {
  const std::size_t length = characterCount(body);
  if (length >= spec.width) {
    *pOut += body;
    return;
  }
  const std::size_t fill = spec.width - length;
  if (spec.left) {
    *pOut += body;
    pOut->append(fill, ' ');
  } else if (spec.zero && numeric) {
    std::size_t sign = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ');
    pOut->append(body, 0, sign);
    pOut->append(fill, '0');
    pOut->append(body, sign);
  } else {
    pOut->append(fill, ' ');
    *pOut += body;
  }
}

std::string signed_(const Spec& spec, std::string digits) {
  if (!digits.empty() && digits[0] != '-') {
    if (spec.plus)
      return "+" + digits;
    if (spec.space)
      return " " + digits;
  }
  return digits;
}

void formatOne(const Spec& spec, const Value& value, std::string* pOut) {
  const auto mismatch = [&]() {
    return FunctionError(std::string("%") + spec.verb + " does not fit " + kindName(value.kind()));
  };
  switch (spec.verb) {
    case 's': {
      std::string text;
      if (value.kind() == Kind::Text)
        text = value.asText();
      else if (value.kind() == Kind::ExecResult)
        text = value.asExecResult().stdoutText;
      else
        throw mismatch();
      pad(spec, spec.precision ? firstCharacters(text, *spec.precision) : text, false, pOut);
      return;
    }
    case 'v': {
      const std::string text = printed(value);
      pad(spec, spec.precision ? firstCharacters(text, *spec.precision) : text, false, pOut);
      return;
    }
    case 'q':
      if (value.kind() != Kind::Text)
        throw mismatch();
      pad(spec, quoteText(value.asText()), false, pOut);
      return;
    case 'd': {
      if (value.kind() != Kind::Integer && value.kind() != Kind::Double)
        throw mismatch();
      std::int64_t number = 0;
      try {
        number = requireInteger(value);
      } catch (const FunctionError&) {
        throw FunctionError("%d does not fit the number " + doubleText(value.asDouble()));
      }
      pad(spec, signed_(spec, std::to_string(number)), true, pOut);
      return;
    }
    case 'f': {
      double number = 0;
      if (value.kind() == Kind::Integer)
        number = static_cast<double>(value.asInteger());
      else if (value.kind() == Kind::Double)
        number = value.asDouble();
      else
        throw mismatch();
      if (!std::isfinite(number)) {
        pad(spec, doubleText(number), false, pOut);
        return;
      }
      const int precision = static_cast<int>(spec.precision.value_or(6));
      const int length = std::snprintf(nullptr, 0, "%.*f", precision, number);
      std::string text(static_cast<std::size_t>(length) + 1, '\0');
      std::snprintf(text.data(), text.size(), "%.*f", precision, number);
      text.resize(static_cast<std::size_t>(length));
      pad(spec, signed_(spec, text), true, pOut);
      return;
    }
    default:
      throw FunctionError(std::string("unknown verb %") + spec.verb);
  }
}

std::size_t readCount(const std::string& format, std::size_t* pAt) {
  std::size_t value = 0;
  while (*pAt < format.size() && format[*pAt] >= '0' && format[*pAt] <= '9') {
    value = value * 10 + static_cast<std::size_t>(format[(*pAt)++] - '0');
    if (value > kMaxFunctionResult)
      throw FunctionError("width or precision too large in format " + quoteText(format));
  }
  return value;
}

Value printfFunction(std::vector<Value>& args) {
  requireAtLeast(args, 1);
  const std::string& format = requireText(args[0]);
  std::string out;
  std::size_t next = 1;
  for (std::size_t at = 0; at < format.size();) {
    const char c = format[at++];
    if (c != '%') {
      out += c;
      continue;
    }
    if (at < format.size() && format[at] == '%') {
      out += '%';
      ++at;
      continue;
    }
    Spec spec;
    for (; at < format.size(); ++at) {
      const char flag = format[at];
      if (flag == '-')
        spec.left = true;
      else if (flag == '0')
        spec.zero = true;
      else if (flag == '+')
        spec.plus = true;
      else if (flag == ' ')
        spec.space = true;
      else
        break;
    }
    spec.width = readCount(format, &at);
    if (at < format.size() && format[at] == '.') {
      ++at;
      spec.precision = readCount(format, &at);
    }
    if (at >= format.size())
      throw FunctionError("format " + quoteText(format) + " ends inside a verb");
    spec.verb = format[at++];
    if (spec.verb != 's' && spec.verb != 'd' && spec.verb != 'v' && spec.verb != 'q' &&
        spec.verb != 'f')
      throw FunctionError(std::string("unknown verb %") + spec.verb + " in format " +
                          quoteText(format));
    if (next >= args.size())
      throw FunctionError(std::string("missing argument for %") + spec.verb + " in format " +
                          quoteText(format));
    try {
      formatOne(spec, args[next], &out);
    } catch (const FunctionError& e) {
      throw FunctionError(ordinalArgument(next) + ": " + e.what());
    }
    ++next;
    if (out.size() > kMaxFunctionResult)
      throw FunctionError("result larger than " + std::to_string(kMaxFunctionResult) + " bytes");
  }
  if (next < args.size())
    throw FunctionError("format " + quoteText(format) + " uses " + std::to_string(next - 1) +
                        " of " + std::to_string(args.size() - 1) + " arguments");
  return Value(std::move(out));
}

std::size_t sliceIndex(const Value& value, std::size_t length, std::size_t argument) {
  const std::int64_t index = requireInteger(value);
  if (index < 0 || static_cast<std::uint64_t>(index) > length)
    throw FunctionError(ordinalArgument(argument) + ": index " + std::to_string(index) +
                        " out of range for length " + std::to_string(length));
  return static_cast<std::size_t>(index);
}

Value sliceFunction(std::vector<Value>& args) {
  if (args.size() != 2 && args.size() != 3)
    throw FunctionError("wrong number of arguments: want 2 or 3, got " +
                        std::to_string(args.size()));
  const Value& subject = args[0];
  std::size_t length = 0;
  if (subject.kind() == Kind::Text)
    length = subject.asText().size();
  else if (subject.kind() == Kind::List)
    length = subject.asList().size();
  else
    throw FunctionError(std::string("cannot slice ") + kindName(subject.kind()));
  const std::size_t from = sliceIndex(args[1], length, 1);
  const std::size_t to = args.size() == 3 ? sliceIndex(args[2], length, 2) : length;
  if (from > to)
    throw FunctionError("start index " + std::to_string(from) + " is after end index " +
                        std::to_string(to));
  if (subject.kind() == Kind::Text)
    return Value(subject.asText().substr(from, to - from));
  const List& list = subject.asList();
  return Value(List(list.begin() + static_cast<std::ptrdiff_t>(from),
                    list.begin() + static_cast<std::ptrdiff_t>(to)));
}

}  // namespace

void requireCount(const std::vector<Value>& args, std::size_t count) {
  if (args.size() != count)
    throw FunctionError("wrong number of arguments: want " + std::to_string(count) + ", got " +
                        std::to_string(args.size()));
}

void requireAtLeast(const std::vector<Value>& args, std::size_t count) {
  if (args.size() < count)
    throw FunctionError("wrong number of arguments: want at least " + std::to_string(count) +
                        ", got " + std::to_string(args.size()));
}

const std::string& requireText(const Value& value) {
  if (value.kind() != Kind::Text)
    throw FunctionError(std::string("expected a text, got ") + kindName(value.kind()));
  return value.asText();
}

std::int64_t requireInteger(const Value& value) {
  if (value.kind() == Kind::Integer)
    return value.asInteger();
  if (value.kind() == Kind::Double) {
    const double d = value.asDouble();
    if (d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0)
      return static_cast<std::int64_t>(d);
    throw FunctionError("expected an integer, got the number " + doubleText(d));
  }
  throw FunctionError(std::string("expected an integer, got ") + kindName(value.kind()));
}

const FunctionTable& builtinFunctions() {
  static const FunctionTable table = {
      {"len",
       [](std::vector<Value>& args) {
         requireCount(args, 1);
         const Value& value = args[0];
         switch (value.kind()) {
           case Kind::Text:
             return Value(static_cast<std::int64_t>(value.asText().size()));
           case Kind::List:
             return Value(static_cast<std::int64_t>(value.asList().size()));
           case Kind::Map:
             return Value(static_cast<std::int64_t>(value.asMap().size()));
           default:
             throw FunctionError(std::string("cannot take the length of ") +
                                 kindName(value.kind()));
         }
       }},
      {"printf", printfFunction},
      {"slice", sliceFunction},
      {"eq",
       [](std::vector<Value>& args) {
         requireAtLeast(args, 2);
         bool result = false;
         for (std::size_t i = 1; i < args.size(); ++i)
           result = equal(args[0], args[i]) || result;
         return Value(result);
       }},
      {"ne",
       [](std::vector<Value>& args) {
         requireCount(args, 2);
         return Value(!equal(args[0], args[1]));
       }},
      {"not",
       [](std::vector<Value>& args) {
         requireCount(args, 1);
         return Value(!args[0].truth());
       }},
      {"or",
       [](std::vector<Value>& args) {
         requireAtLeast(args, 1);
         for (const Value& value : args) {
           if (value.truth())
             return value;
         }
         return args.back();
       }},
  };
  return table;
}

}  // namespace template_engine::detail
