// Texts written into HTML and into the admin pages' greeting.
#ifndef PANNET_HTML_HPP
#define PANNET_HTML_HPP

#include <string>

namespace pannet::detail {

// "&", "'", "<", ">" and the double quote as "&amp;", "&#39;", "&lt;", "&gt;" and "&#34;".
inline std::string htmlEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace pannet::detail

#endif  // PANNET_HTML_HPP
