// The container images a user may choose, from the profile value "container-images": a
// comma-separated list of entries "url" or "url::label" (only the double colon separates, so a
// URL keeps its registry port and tag). The parsers never fail: an entry without a URL or a
// repeated URL is logged at WARNING and skipped. No state; any thread.

#ifndef KUBERNETES_PLUGIN_CONTAINER_IMAGE_HPP
#define KUBERNETES_PLUGIN_CONTAINER_IMAGE_HPP

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/optional.hpp>

namespace job_launcher::impls::kubernetes {

// An allowed image. Sets hold each URL once, ordered bytewise by URL.
struct ContainerImage {
  std::string url;
  std::string label;  // the URL itself when the entry gave no label

  bool operator<(const ContainerImage& other) const { return url < other.url; }
};

// One list entry: URL and label with surrounding white space removed; the label is absent
// without a separator and empty when the entry ends in it.
struct ContainerImageEntry {
  std::string url;
  std::optional<std::string> label;
};

ContainerImageEntry parseContainerImageEntry(const std::string& entry);

// One list; a repeated URL keeps its first entry.
std::set<ContainerImage> parseImagesString(const std::string& images);

// The lists of all profile sections that match a user, least specific first, absent where a
// section does not set one. A URL listed in several sections appears once, with the label of
// the most specific section that gives a non-empty one; when none does, the most specific
// entry decides (an empty label, or the URL when it has no separator).
std::set<ContainerImage> mergeContainerImages(
    const std::vector<boost::optional<std::string>>& values);

}  // namespace job_launcher::impls::kubernetes

#endif  // KUBERNETES_PLUGIN_CONTAINER_IMAGE_HPP
