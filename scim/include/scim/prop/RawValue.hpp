// The dynamically typed value in which data enters and leaves properties: null, boolean, text,
// signed or unsigned 64-bit integer, 64-bit float, list, or table from text to value. It is
// the shape the JSON reader produces and the writer consumes. Null and absent are the same.

#ifndef SCIM_PROP_RAW_VALUE_HPP
#define SCIM_PROP_RAW_VALUE_HPP

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace scim::prop {

class RawValue {
 public:
  using List = std::vector<RawValue>;
  using Table = std::map<std::string, RawValue, std::less<>>;

  RawValue() = default;
  RawValue(std::nullptr_t) {}
  RawValue(bool value) : v_(value) {}
  RawValue(const char* text) : v_(std::string(text)) {}
  RawValue(std::string text) : v_(std::move(text)) {}
  RawValue(std::string_view text) : v_(std::string(text)) {}
  // Every signed integer width becomes signed 64-bit, every unsigned one unsigned 64-bit.
  template <std::signed_integral I>
  requires(!std::same_as<I, char>) RawValue(I value) : v_(static_cast<std::int64_t>(value)) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool> && !std::same_as<U, char>) RawValue(U value)
      : v_(static_cast<std::uint64_t>(value)) {}
  // A 32-bit float widens.
  RawValue(float value) : v_(static_cast<double>(value)) {}
  RawValue(double value) : v_(value) {}
  RawValue(List list) : v_(std::move(list)) {}
  RawValue(Table table) : v_(std::move(table)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }

  // The held value of that kind, or null when the value is of another kind.
  const bool* asBool() const { return std::get_if<bool>(&v_); }
  const std::string* asText() const { return std::get_if<std::string>(&v_); }
  const std::int64_t* asInt64() const { return std::get_if<std::int64_t>(&v_); }
  const std::uint64_t* asUint64() const { return std::get_if<std::uint64_t>(&v_); }
  const double* asDouble() const { return std::get_if<double>(&v_); }
  const List* asList() const { return std::get_if<List>(&v_); }
  const Table* asTable() const { return std::get_if<Table>(&v_); }

  // Same kind and equal contents (a signed 1 is not an unsigned 1).
  bool operator==(const RawValue& other) const { return v_ == other.v_; }

 private:
  std::variant<std::monostate, bool, std::string, std::int64_t, std::uint64_t, double, List, Table>
      v_;
};

}  // namespace scim::prop

#endif  // SCIM_PROP_RAW_VALUE_HPP
