// The blanks that the configuration readers strip around names and values.

#ifndef LAUNCHER_PROTOCOL_BLANKS_HPP
#define LAUNCHER_PROTOCOL_BLANKS_HPP

#include <string>

namespace job_launcher::blanks {

inline constexpr char kBlanks[] = " \t\n\r\f\v";

inline std::string trimBlanks(const std::string& text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos)
    return std::string();
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace job_launcher::blanks

#endif  // LAUNCHER_PROTOCOL_BLANKS_HPP
