/*
 * Turns comma-separated image lists into sets of container images, where an entry is a URL with an
 * optional label after "::". parseImagesString reads one list, and mergeContainerImages combines
 * the lists of several profile sections, given from the least to the most specific. Both split
 * entries with parseContainerImageEntry and skip those with an empty URL after a logged warning.
 * The label stays optional until toImage, so merging can still tell an entry without a label from
 * one that has it.
 */
#include <kubernetes_plugin/ContainerImage.hpp>

#include <map>

#include <shared_core/Logger.hpp>

#include <core/StringUtils.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

// parseContainerImageEntry steps over this by its length of 2, so a separator of another length
// needs a change there too.
const char* const kSeparator = "::";

std::string trimWhiteSpace(const std::string& text) {
  const char* const whiteSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(whiteSpace);
  if (first == std::string::npos)
    return std::string();
  // The search from the end cannot come back empty, because `first` has already found a character
  // to keep.
  return text.substr(first, text.find_last_not_of(whiteSpace) - first + 1);
}

ContainerImage toImage(const ContainerImageEntry& entry) {
  // An entry without "::" uses its URL as the label.
  return ContainerImage{entry.url, entry.label ? *entry.label : entry.url};
}

void warnEmptyUrl(const std::string& piece) {
  core::log::logWarningMessage(
      "Ignoring container image entry with empty image URL: '" + piece + "'", ERROR_LOCATION);
}

}  // namespace

ContainerImageEntry parseContainerImageEntry(const std::string& entry) {
  // The first "::" splits the entry and a later one stays in the label: "repo/a :: x::y" gives the
  // URL "repo/a" and the label "x::y".
  const std::size_t separator = entry.find(kSeparator);
  if (separator == std::string::npos)
    return ContainerImageEntry{trimWhiteSpace(entry), std::nullopt};
  return ContainerImageEntry{trimWhiteSpace(entry.substr(0, separator)),
                             trimWhiteSpace(entry.substr(separator + 2))};
}

std::set<ContainerImage> parseImagesString(const std::string& images) {
  std::set<ContainerImage> result;
  if (images.empty())
    return result;
  for (const std::string& piece : core::string_utils::split(images, ",")) {
    const ContainerImageEntry entry = parseContainerImageEntry(piece);
    if (entry.url.empty()) {
      warnEmptyUrl(piece);
      continue;
    }
    const ContainerImage image = toImage(entry);
    if (!result.insert(image).second) {
      core::log::logWarningMessage("Duplicate container image URL '" + image.url +
                                       "' - keeping first label, ignoring '" + image.label + "'",
                                   ERROR_LOCATION);
    }
  }
  return result;
}

std::set<ContainerImage> mergeContainerImages(
    const std::vector<boost::optional<std::string>>& values) {
  std::map<std::string, ContainerImageEntry> merged;
  // Most specific section (the user's) first, so its entries are the ones kept.
  for (auto value = values.rbegin(); value != values.rend(); ++value) {
    if (!*value || (*value)->empty())
      continue;
    // Starts empty for each section: a URL repeated within one section is logged and dropped,
    // while the same URL in another section is an ordinary override and logs nothing.
    std::set<std::string> seenInSection;
    for (const std::string& piece : core::string_utils::split(**value, ",")) {
      ContainerImageEntry entry = parseContainerImageEntry(piece);
      if (entry.url.empty()) {
        warnEmptyUrl(piece);
        continue;
      }
      if (!seenInSection.insert(entry.url).second) {
        core::log::logWarningMessage(
            "Duplicate container image URL '" + entry.url +
                "' within the same profile section - keeping first label, ignoring later "
                "occurrence",
            ERROR_LOCATION);
        continue;
      }
      auto kept = merged.find(entry.url);
      if (kept == merged.end()) {
        merged.emplace(entry.url, std::move(entry));
        continue;
      }
      // A less specific section only fills in a label the kept entry lacks.
      const bool keptHasLabel = kept->second.label && !kept->second.label->empty();
      // With the sections "a::A" and then "a", the later one is kept first without a label, and
      // the earlier one then supplies "A".
      if (!keptHasLabel && entry.label && !entry.label->empty())
        kept->second.label = entry.label;
    }
  }

  std::set<ContainerImage> result;
  for (const auto& [url, entry] : merged)
    result.insert(toImage(entry));
  return result;
}

}  // namespace job_launcher::impls::kubernetes
