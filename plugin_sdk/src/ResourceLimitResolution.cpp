#include <plugin_sdk/ResourceLimitResolution.hpp>

namespace job_launcher::impls {

namespace {

template <typename T>
T lastMatch(const std::vector<boost::optional<T>>& values) {
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    if (*it)
      return **it;
  }
  return T(0);
}

template <typename T>
T tightest(const std::vector<boost::optional<T>>& values) {
  boost::optional<T> smallest;
  for (const boost::optional<T>& value : values) {
    // Negative zero compares equal to 0 and is skipped with it.
    if (!value || *value == T(0))
      continue;
    if (*value < T(0))
      return *value;
    if (!smallest || *value < *smallest)
      smallest = *value;
  }
  return smallest.value_or(T(0));
}

template <typename T>
T loosest(const std::vector<boost::optional<T>>& values) {
  T largest(0);
  for (const boost::optional<T>& value : values) {
    if (!value || *value == T(0))
      return T(0);
    if (*value < T(0))
      return *value;
    if (*value > largest)
      largest = *value;
  }
  return largest;
}

template <typename T>
T resolve(const std::vector<boost::optional<T>>& values, ResourceLimitMode mode) {
  switch (mode) {
    case ResourceLimitMode::Min:
      return tightest(values);
    case ResourceLimitMode::Max:
      return loosest(values);
    case ResourceLimitMode::LastMatch:
    default:
      return lastMatch(values);
  }
}

}  // namespace

double resolveResourceLimit(const std::vector<boost::optional<double>>& values,
                            ResourceLimitMode mode) {
  return resolve(values, mode);
}

int resolveResourceLimit(const std::vector<boost::optional<int>>& values, ResourceLimitMode mode) {
  return resolve(values, mode);
}

}  // namespace job_launcher::impls
