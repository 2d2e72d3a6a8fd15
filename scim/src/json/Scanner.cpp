/*
 * Checks JSON text one byte at a time: step dispatches on the state in step_, and that state
 * accepts the byte, rejects it or hands it to beginValue or endValue. The parseState_ stack
 * separately holds one entry per open object or array and decides what may follow a value inside
 * it. A syntax error stays in err_ until reset. The calls go reset, step for the bytes, then eof,
 * because a top-level number shows its end only through what follows it; checkValid runs that
 * whole sequence.
 */
#include "Scanner.hpp"

#include <string>

#include <tools_common/Errors.hpp>

#include <scim/crud/expr/PathCompiler.hpp>
#include <scim/schema/Errors.hpp>

namespace scim::json {
namespace {

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

void Scanner::reset() {
  step_ = State::beginValue;
  endTop_ = false;
  parseState_.clear();
  err_ = core::Success();
}

int Scanner::eof() {
  // This test must come before endTop_: step answers scanEnd even for a stray byte after the
  // top-level value and only records the error. For "1 x" endTop_ is already true here, yet the
  // result has to be scanError.
  if (err_)
    return scanError;
  if (endTop_)
    return scanEnd;
  // A space ends a pending number or literal without adding to it: for "12" it reaches endValue,
  // which sets endTop_. For "[1" it is merely skipped and endTop_ stays false.
  step(' ');
  if (endTop_)
    return scanEnd;
  // For "tr" the space has just recorded an error with a more precise hint, which is kept.
  if (!err_)
    err_ =
        tools::wrap(spec::ErrInvalidSyntax,
                    "unexpected end of json at position " + std::to_string(bytes), ERROR_LOCATION);
  return scanError;
}

std::size_t Scanner::plainStringBytes(std::string_view data) const {
  if (step_ != State::inString)
    return 0;
  std::size_t count = 0;
  while (count < data.size()) {
    // Unsigned, since UTF-8 bytes from 0x80 up would compare as below 0x20 where char is signed.
    const auto c = static_cast<unsigned char>(data[count]);
    if (c == '"' || c == '\\' || c < 0x20)
      break;
    ++count;
  }
  return count;
}

int Scanner::error(unsigned char c, const char* hint) {
  step_ = State::error;
  err_ = tools::wrap(spec::ErrInvalidSyntax,
                     "invalid character " + crud::expr::quoteChar(c) + " around position " +
                         std::to_string(bytes) + " (hint:" + (*hint ? hint : "n/a") + ")",
                     ERROR_LOCATION);
  return scanError;
}

int Scanner::beginValue(unsigned char c) {
  if (isSpace(c))
    return scanSkipSpace;
  switch (c) {
    case '{':
      step_ = State::beginStringOrEmpty;
      parseState_.push_back(parseObjectKey);
      return scanBeginObject;
    case '[':
      step_ = State::beginValueOrEmpty;
      parseState_.push_back(parseArrayValue);
      return scanBeginArray;
    case '"':
      step_ = State::inString;
      return scanBeginLiteral;
    case '-':
      step_ = State::neg;
      return scanBeginLiteral;
    case '0':
      step_ = State::zero;
      return scanBeginLiteral;
    case 't':
      step_ = State::t;
      return scanBeginLiteral;
    case 'f':
      step_ = State::f;
      return scanBeginLiteral;
    case 'n':
      step_ = State::n;
      return scanBeginLiteral;
    default:
      break;
  }
  if (c >= '1' && c <= '9') {
    step_ = State::one;
    return scanBeginLiteral;
  }
  return error(c, "looking for beginning of value");
}

// Judges the byte that follows a complete value: the innermost open container decides which
// separator or closing bracket is legal. step also sends the closing bracket of an empty container
// here.
int Scanner::endValue(unsigned char c) {
  if (parseState_.empty()) {
    // With nothing open, the value was the top-level one. step_ must change before c is stepped
    // again, so that c is judged as trailing input instead of coming back here.
    step_ = State::endTop;
    endTop_ = true;
    return step(c);
  }
  if (isSpace(c)) {
    step_ = State::endValue;
    return scanSkipSpace;
  }
  // Closing the outermost container sets endTop_ at once, whereas a top-level string, number or
  // literal needs one more byte, or eof, to get there.
  const auto pop = [this] {
    parseState_.pop_back();
    if (parseState_.empty()) {
      step_ = State::endTop;
      endTop_ = true;
    } else {
      step_ = State::endValue;
    }
  };
  switch (parseState_.back()) {
    case parseObjectKey:
      if (c == ':') {
        // One entry serves the whole object and alternates: for {"a":1,"b":2} it goes key, value,
        // key, value and is popped at the '}'.
        parseState_.back() = parseObjectValue;
        step_ = State::beginValue;
        return scanObjectKey;
      }
      return error(c, "after object key");
    case parseObjectValue:
      if (c == ',') {
        parseState_.back() = parseObjectKey;
        step_ = State::beginString;
        return scanObjectValue;
      }
      if (c == '}') {
        pop();
        return scanEndObject;
      }
      return error(c, "after object key:value pair");
    case parseArrayValue:
      if (c == ',') {
        // Not beginValueOrEmpty, which would admit a closing bracket: "[]" passes but "[1,]"
        // fails.
        step_ = State::beginValue;
        return scanArrayValue;
      }
      if (c == ']') {
        pop();
        return scanEndArray;
      }
      return error(c, "after array element");
  }
  return error(c, "");
}

// Matches one letter of true, false or null. The last letter leads to State::endValue, so "truex"
// fails on the byte after the literal.
int Scanner::literalLetter(unsigned char c, char expected, State next, const char* hint) {
  if (c != static_cast<unsigned char>(expected))
    return error(c, hint);
  step_ = next;
  return scanContinue;
}

int Scanner::step(unsigned char c) {
  switch (step_) {
    case State::beginValue:
      return beginValue(c);
    case State::beginValueOrEmpty:
      if (isSpace(c))
        return scanSkipSpace;
      if (c == ']')
        return endValue(c);
      return beginValue(c);
    case State::beginStringOrEmpty:
      if (isSpace(c))
        return scanSkipSpace;
      if (c == '}') {
        // endValue accepts '}' only under parseObjectValue, so the entry is switched before an
        // empty object is closed. An empty array needs no such change, its entry being
        // parseArrayValue from the start.
        parseState_.back() = parseObjectValue;
        return endValue(c);
      }
      [[fallthrough]];
    case State::beginString:
      if (isSpace(c))
        return scanSkipSpace;
      if (c == '"') {
        step_ = State::inString;
        return scanBeginLiteral;
      }
      return error(c, "looking for beginning of object key string");
    case State::endValue:
      return endValue(c);
    case State::endTop:
      // The answer is scanEnd even for a stray byte; the failure shows in err_ and in the
      // scanError of the next step or eof.
      if (!isSpace(c))
        error(c, "after top-level value");
      return scanEnd;
    case State::inString:
      if (c == '"') {
        step_ = State::endValue;
        return scanContinue;
      }
      if (c == '\\') {
        step_ = State::inStringEsc;
        return scanContinue;
      }
      if (c < 0x20)
        return error(c, "in string literal");
      return scanContinue;
    case State::inStringEsc:
      switch (c) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"':
          step_ = State::inString;
          return scanContinue;
        case 'u':
          step_ = State::inStringEscU;
          return scanContinue;
        default:
          return error(c, "in string escape code");
      }
    case State::inStringEscU:
    case State::inStringEscU1:
    case State::inStringEscU12:
    case State::inStringEscU123:
      if (!isHex(c))
        return error(c, "in \\u hexadecimal character escape");
      // The cast relies on the four inStringEscU states being declared consecutively in this
      // order. The fourth hex digit leads back to inString.
      step_ = step_ == State::inStringEscU123 ? State::inString
                                              : static_cast<State>(static_cast<int>(step_) + 1);
      return scanContinue;
    case State::neg:
      if (c == '0') {
        step_ = State::zero;
        return scanContinue;
      }
      if (c >= '1' && c <= '9') {
        step_ = State::one;
        return scanContinue;
      }
      return error(c, "in numeric literal");
    case State::one:
      if (isDigit(c))
        return scanContinue;
      [[fallthrough]];
    // No digit may follow a leading zero: in "[01]" the '1' goes to endValue, which rejects it.
    // Numbers starting with 1 to 9 fall through to here once their integer digits stop.
    case State::zero:
      if (c == '.') {
        step_ = State::dot;
        return scanContinue;
      }
      if (c == 'e' || c == 'E') {
        step_ = State::e;
        return scanContinue;
      }
      // A number has no closing byte of its own, so the byte that ends it must still be processed:
      // in "[1]" the ']' ends the 1 and also closes the array.
      return endValue(c);
    case State::dot:
      if (isDigit(c)) {
        step_ = State::dot0;
        return scanContinue;
      }
      return error(c, "after decimal point in numeric literal");
    case State::dot0:
      if (isDigit(c))
        return scanContinue;
      if (c == 'e' || c == 'E') {
        step_ = State::e;
        return scanContinue;
      }
      return endValue(c);
    case State::e:
      if (c == '+' || c == '-') {
        step_ = State::eSign;
        return scanContinue;
      }
      // The sign is optional but a digit is not: "1e" and "1e+" are both incomplete.
      [[fallthrough]];
    case State::eSign:
      if (isDigit(c)) {
        step_ = State::e0;
        return scanContinue;
      }
      return error(c, "in exponent of numeric literal");
    case State::e0:
      if (isDigit(c))
        return scanContinue;
      return endValue(c);
    case State::t:
      return literalLetter(c, 'r', State::tr, "in literal true (expecting 'r')");
    case State::tr:
      return literalLetter(c, 'u', State::tru, "in literal true (expecting 'u')");
    case State::tru:
      return literalLetter(c, 'e', State::endValue, "in literal true (expecting 'e')");
    case State::f:
      return literalLetter(c, 'a', State::fa, "in literal false (expecting 'a')");
    case State::fa:
      return literalLetter(c, 'l', State::fal, "in literal false (expecting 'l')");
    case State::fal:
      return literalLetter(c, 's', State::fals, "in literal false (expecting 's')");
    case State::fals:
      return literalLetter(c, 'e', State::endValue, "in literal false (expecting 'e')");
    case State::n:
      return literalLetter(c, 'u', State::nu, "in literal null (expecting 'u')");
    case State::nu:
      return literalLetter(c, 'l', State::nul, "in literal null (expecting 'l')");
    case State::nul:
      return literalLetter(c, 'l', State::endValue, "in literal null (expecting 'l')");
    case State::error:
      return scanError;
  }
  return scanError;
}

core::Error checkValid(std::string_view data, Scanner& scan) {
  scan.reset();
  for (std::size_t at = 0; at < data.size(); ++at) {
    // For "abc" in its quotes, the opening quote is stepped, the three letters are skipped in one
    // go and the closing quote is stepped, leaving bytes at 5. An unterminated string runs to the
    // end of data here and is left for eof to report.
    const std::size_t plain = scan.plainStringBytes(data.substr(at));
    scan.bytes += plain;
    at += plain;
    if (at == data.size())
      break;
    ++scan.bytes;
    if (scan.step(static_cast<unsigned char>(data[at])) == scanError)
      return scan.err();
  }
  if (scan.eof() == scanError)
    return scan.err();
  return core::Success();
}

}  // namespace scim::json
