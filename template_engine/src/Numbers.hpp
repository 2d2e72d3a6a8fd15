// Reading a whole text as one number, for literals and for float64.

#ifndef TEMPLATE_ENGINE_NUMBERS_HPP
#define TEMPLATE_ENGINE_NUMBERS_HPP

#include <charconv>
#include <string>

namespace template_engine::detail {

// The whole of `text` as a number of type T, an optional "+" allowed before it; false when the
// text is empty, not a number, has anything after the number, or is out of T's range.
template <typename T>
bool readWholeNumber(const std::string& text, T* pValue) {
  const char* begin = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(begin, end, *pValue);
  return begin != end && ec == std::errc() && at == end;
}

}  // namespace template_engine::detail

#endif  // TEMPLATE_ENGINE_NUMBERS_HPP
