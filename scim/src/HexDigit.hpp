// The value of one hexadecimal digit, for the decoders of the library (JSON "\u" escapes,
// percent escapes of query strings).

#ifndef SCIM_HEX_DIGIT_HPP
#define SCIM_HEX_DIGIT_HPP

namespace scim {

// 0-15 for 0-9, a-f and A-F; -1 for any other character.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace scim

#endif  // SCIM_HEX_DIGIT_HPP
