// Text helpers shared by the Slurm readers: Slurm's own separators come in runs, and its
// values keep the blanks around them.

#ifndef SLURM_PLUGIN_SLURM_TEXT_HPP
#define SLURM_PLUGIN_SLURM_TEXT_HPP

#include <map>
#include <string>
#include <vector>

namespace job_launcher::impls::slurm {

// `text` cut at every run of characters of `separators`; an empty text is one empty part, and
// empty texts before the first and after the last run are parts.
inline std::vector<std::string> splitRuns(const std::string& text, const std::string& separators) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find_first_of(separators, start);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = text.find_first_not_of(separators, at);
    if (start == std::string::npos) {
      parts.emplace_back();
      return parts;
    }
  }
}

inline std::vector<std::string> splitRuns(const std::string& text, char separator) {
  return splitRuns(text, std::string(1, separator));
}

// The non-empty pieces of `text` between runs of `separator`.
inline std::vector<std::string> splitNonEmpty(const std::string& text, char separator) {
  std::vector<std::string> parts;
  for (std::string& part : splitRuns(text, separator)) {
    if (!part.empty())
      parts.push_back(std::move(part));
  }
  return parts;
}

// The value of `field` in a job description (a JobDesc), empty when it has none.
inline std::string fieldOr(const std::map<std::string, std::string>& job,
                           const std::string& field) {
  const auto found = job.find(field);
  return found == job.end() ? std::string() : found->second;
}

// `text` without blanks, tabs, carriage returns and line feeds at either end.
inline std::string trimBlanks(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_SLURM_TEXT_HPP
