// How a plain record of the host program declares its mapping to a SCIM resource: a table of
// its fields in declaration order, each with its name, an accessor, its kind and the SCIM
// paths (comma-separated) it maps to.
//
//   struct Row { std::string id; std::optional<std::string> displayName; std::int64_t created; };
//   const std::vector<facade::Field<Row>>& scimFields() {  // static member of Row
//     static const std::vector<facade::Field<Row>> fields{
//         facade::field<&Row::id>("id", "id"),
//         facade::field<&Row::displayName>("displayName", "displayName"),
//         facade::field<&Row::created>("created", "meta.created")};
//     return fields;
//   }

#ifndef SCIM_FACADE_FIELD_HPP
#define SCIM_FACADE_FIELD_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace scim::facade {

// A field of a kind no attribute accepts (another integer width, a record, a table...).
struct UnsupportedField {};

// Where a mapped field's value lives, by kind.
using FieldRef =
    std::variant<UnsupportedField, bool*, std::int64_t*, double*, std::string*,
                 std::optional<bool>*, std::optional<std::int64_t>*, std::optional<double>*,
                 std::optional<std::string>*, std::vector<bool>*, std::vector<std::int64_t>*,
                 std::vector<double>*, std::vector<std::string>*>;

template <typename Record>
struct Field {
  std::string name;
  // One or more SCIM paths separated by commas; empty parts are dropped, none is trimmed.
  std::string paths;
  FieldRef (*access)(Record& record);
};

namespace detail {

template <typename Member>
struct MemberTraits;
template <typename Record, typename T>
struct MemberTraits<T Record::*> {
  using RecordType = Record;
  using Type = T;
};

template <auto Member>
using RecordOf = typename MemberTraits<decltype(Member)>::RecordType;

template <auto Member>
FieldRef access(RecordOf<Member>& record) {
  using T = typename MemberTraits<decltype(Member)>::Type;
  if constexpr (std::is_constructible_v<FieldRef, T*> && !std::is_same_v<T, UnsupportedField>)
    return &(record.*Member);
  else
    return UnsupportedField{};
}

}  // namespace detail

// The table entry of the member: field<&Row::displayName>("displayName", "displayName").
// A member of a kind no attribute accepts is kept, and refused with ErrInputType when a
// mapping reaches it.
template <auto Member>
Field<detail::RecordOf<Member>> field(std::string name, std::string paths) {
  return {std::move(name), std::move(paths), &detail::access<Member>};
}

}  // namespace scim::facade

#endif  // SCIM_FACADE_FIELD_HPP
