// A version made of integer components (major, minor, patch, ...). Versions compare component
// by component from the first; a component that one side lacks counts as 0, so 3.2 equals
// 3.2.0 and the empty version equals 0.0.0.

#ifndef CORE_VERSION_HPP
#define CORE_VERSION_HPP

#include <compare>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace core {

class Version {
 public:
  Version() = default;
  Version(std::initializer_list<int> components) : components_(components) {}
  explicit Version(std::vector<int> components) : components_(std::move(components)) {}

  const std::vector<int>& components() const { return components_; }
  bool empty() const { return components_.empty(); }

  // The components joined by "." ("3.9.0"); the empty text for the empty version.
  std::string asString() const;

  friend std::strong_ordering operator<=>(const Version& left, const Version& right);
  friend bool operator==(const Version& left, const Version& right) {
    return (left <=> right) == 0;
  }

 private:
  std::vector<int> components_;
};

}  // namespace core

#endif  // CORE_VERSION_HPP
