// Text splitting shared by the Slurm readers: Slurm's own separators come in runs.

#ifndef SLURM_PLUGIN_SLURM_TEXT_HPP
#define SLURM_PLUGIN_SLURM_TEXT_HPP

#include <string>
#include <vector>

namespace job_launcher::impls::slurm {

// `text` cut at every run of `separator`; an empty text is one empty part, and empty texts
// before the first and after the last run are parts.
inline std::vector<std::string> splitRuns(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = text.find_first_not_of(separator, at);
    if (start == std::string::npos) {
      parts.emplace_back();
      return parts;
    }
  }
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

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_SLURM_TEXT_HPP
