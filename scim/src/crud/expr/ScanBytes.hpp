// Byte classes and the string-escape rules that the filter and path scanners share.

#ifndef SCIM_CRUD_EXPR_SCAN_BYTES_HPP
#define SCIM_CRUD_EXPR_SCAN_BYTES_HPP

namespace scim::crud::expr {

// "A" to "Z" as "a" to "z"; every other byte as it is.
constexpr unsigned char toLowerCaseByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

constexpr bool isLetter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

constexpr bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

constexpr bool isHex(unsigned char c) {
  return isDigit(c) || (toLowerCaseByte(c) >= 'a' && toLowerCaseByte(c) <= 'f');
}

// What follows a backslash in a string literal: one of " / \ b f n r t, or "u" and four
// hexadecimal digits. Fed the bytes after the backslash one at a time.
class StringEscape {
 public:
  enum Result { Inside, Finished, BadEscape, BadHexDigit };

  // Called at the backslash.
  void begin() { hexLeft_ = -1; }

  Result feed(unsigned char c) {
    if (hexLeft_ < 0) {
      switch (c) {
        case '"':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          return Finished;
        case 'u':
          hexLeft_ = 4;
          return Inside;
        default:
          return BadEscape;
      }
    }
    if (!isHex(c))
      return BadHexDigit;
    return --hexLeft_ == 0 ? Finished : Inside;
  }

 private:
  int hexLeft_ = -1;
};

}  // namespace scim::crud::expr

#endif  // SCIM_CRUD_EXPR_SCAN_BYTES_HPP
