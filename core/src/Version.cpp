/*
 * Renders versions as dotted numbers and orders them numerically, component by component.
 */
#include <core/Version.hpp>

#include <algorithm>

namespace core {

std::string Version::asString() const {
  std::string text;
  for (std::size_t i = 0; i < components_.size(); ++i) {
    if (i > 0)
      text += '.';
    text += std::to_string(components_[i]);
  }
  return text;
}

std::strong_ordering operator<=>(const Version& left, const Version& right) {
  const std::size_t count = std::max(left.components_.size(), right.components_.size());
  for (std::size_t i = 0; i < count; ++i) {
    // Missing components count as 0: 1.2 against 1.2.0 compares 0 with 0 at index 2 and ends
    // equal, though asString() differs.
    const int a = i < left.components_.size() ? left.components_[i] : 0;
    const int b = i < right.components_.size() ? right.components_[i] : 0;
    if (a != b)
      return a <=> b;
  }
  return std::strong_ordering::equal;
}

}  // namespace core
