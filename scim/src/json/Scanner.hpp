// The JSON syntax scanner: a state machine fed one byte at a time that accepts exactly the
// JSON grammar (one top-level value amid optional white space) and tells the reader, per
// byte, what it was. Its nesting stack lives on the heap and has no depth limit, so deeply
// nested input costs memory in proportion to its size and never stack depth.

#ifndef SCIM_JSON_SCANNER_HPP
#define SCIM_JSON_SCANNER_HPP

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <shared_core/Error.hpp>

namespace scim::json {

enum ScanCode : int {
  scanContinue = 0,
  scanBeginLiteral = 1,
  scanBeginObject = 2,
  scanObjectKey = 3,
  scanObjectValue = 4,
  scanEndObject = 5,
  scanBeginArray = 6,
  scanArrayValue = 7,
  scanEndArray = 8,
  scanSkipSpace = 9,
  scanEnd = 10,
  scanError = 11,
};

class Scanner {
 public:
  Scanner() { reset(); }

  void reset();
  // The code of the next byte.
  int step(unsigned char c);
  // The end of input: scanEnd after a complete value, scanError otherwise (recorded).
  int eof();
  // Inside a string: how many of the bytes at `data` step would answer scanContinue without a
  // change of state (no quote, backslash or control byte), so that callers pass over them at
  // once. 0 outside a string.
  std::size_t plainStringBytes(std::string_view data) const;

  bool endTop() const { return endTop_; }
  const core::Error& err() const { return err_; }
  // Counted by checkValid, for the positions in syntax errors.
  std::size_t bytes = 0;

 private:
  enum class State : std::uint8_t {
    beginValue,
    beginValueOrEmpty,
    beginStringOrEmpty,
    beginString,
    endValue,
    endTop,
    inString,
    inStringEsc,
    inStringEscU,
    inStringEscU1,
    inStringEscU12,
    inStringEscU123,
    neg,
    one,
    zero,
    dot,
    dot0,
    e,
    eSign,
    e0,
    t,
    tr,
    tru,
    f,
    fa,
    fal,
    fals,
    n,
    nu,
    nul,
    error,
  };
  enum ParseState : std::uint8_t { parseObjectKey = 0, parseObjectValue = 1, parseArrayValue = 2 };

  int beginValue(unsigned char c);
  int endValue(unsigned char c);
  int literalLetter(unsigned char c, char expected, State next, const char* hint);
  int error(unsigned char c, const char* hint);

  State step_ = State::beginValue;
  bool endTop_ = false;
  std::vector<ParseState> parseState_;
  core::Error err_;
};

// Feeds the whole text, counting bytes; the first syntax error, or success.
core::Error checkValid(std::string_view data, Scanner& scan);

}  // namespace scim::json

#endif  // SCIM_JSON_SCANNER_HPP
