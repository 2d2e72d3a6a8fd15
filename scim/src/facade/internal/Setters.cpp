#include <scim/facade/internal/Setters.hpp>

#include <scim/facade/Facade.hpp>

namespace scim::facade::internal {
namespace {

// Beside the four values of the facade (codes 1 to 4).
constexpr int kSetterRefusalCode = 5;

// Sets a plain field of kind T, or makes an optional one hold the value.
template <typename T>
core::Error set(const FieldRef& field, T value, const char* refusal) {
  if (T* const* plain = std::get_if<T*>(&field)) {
    **plain = std::move(value);
    return core::Success();
  }
  if (std::optional<T>* const* optional = std::get_if<std::optional<T>*>(&field)) {
    **optional = std::move(value);
    return core::Success();
  }
  return core::Error(kErrorCategory, kSetterRefusalCode, refusal, ERROR_LOCATION);
}

}  // namespace

core::Error SetString(const FieldRef& field, const std::string& value) {
  return set<std::string>(field, value, "expects string or *string type");
}

core::Error SetInt64(const FieldRef& field, std::int64_t value) {
  return set<std::int64_t>(field, value, "expects int64 or *int64 type");
}

core::Error SetFloat64(const FieldRef& field, double value) {
  return set<double>(field, value, "expects float64 or *float64 type");
}

core::Error SetBool(const FieldRef& field, bool value) {
  return set<bool>(field, value, "expects bool or *bool type");
}

}  // namespace scim::facade::internal
