/*
 * Compares and lower-cases text by ASCII rules, whatever the locale, and writes short plain-text
 * answers.
 */
#include <idcrest/Http.hpp>

namespace idcrest::http {

namespace {

char lowerAscii(char c) {
  // Other bytes, UTF-8 ones included, pass unchanged.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i]))
      return false;
  }
  return true;
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = lowerAscii(c);
  return out;
}

void writePlainText(ResponseWriter& writer, int status, std::string_view text) {
  // Headers are set before WriteHeader, and the body follows with a newline added, so callers pass
  // the text without one.
  writer.Header("Content-Type", "text/plain; charset=utf-8");
  writer.Header("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(status);
  core::ignore(writer.Write(std::string(text) + "\n"),
               "the answer is built in memory, where appending does not fail");
}

}  // namespace idcrest::http
