// Maps between SCIM resources and plain records of the host program (database rows) whose
// fields are declared with SCIM paths (Field.hpp). Export builds a resource from a record,
// Import fills a record from a resource. Both keep no state.
//
// A record type takes part through a static member function
//   static const std::vector<scim::facade::Field<Record>>& scimFields();
// A type without one is not a record: ErrInputType.

#ifndef SCIM_FACADE_FACADE_HPP
#define SCIM_FACADE_FACADE_HPP

#include <concepts>
#include <string_view>
#include <type_traits>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

#include <scim/facade/Field.hpp>
#include <scim/prop/Resource.hpp>
#include <scim/schema/ResourceType.hpp>

namespace scim::facade {

// The error category of the values below (plain errors, not engine errors: an HTTP layer
// reports them as internal). Recognised with tools::errorIs.
inline constexpr const char* kErrorCategory = "scim.facade";

extern const core::Error ErrNilInput;            // "the input object is nil"
extern const core::Error ErrInputType;           // "the input object has a wrong type"
extern const core::Error ErrDisallowedOperator;  // "a filter contains disallowed operators"
extern const core::Error ErrSCIMPath;            // "the input object contains an invalid SCIM path"

// One mapped field of one record: where its value lives and its paths.
struct FieldBinding {
  std::string_view name;
  std::string_view paths;
  FieldRef ref;
};

// The type-erased forms behind the templates: the record's fields in declaration order.
core::Result<prop::Resource> exportFields(const std::vector<FieldBinding>& fields,
                                          const spec::ResourceTypePtr& resourceType);
core::Error importFields(const prop::Resource& resource, const std::vector<FieldBinding>& fields);

namespace detail {

template <typename Record>
concept MappedRecord = requires {
  { Record::scimFields() } -> std::convertible_to<const std::vector<Field<Record>>&>;
};

// Export only reads through the bindings.
template <typename Record>
std::vector<FieldBinding> bind(const Record& record) {
  std::vector<FieldBinding> bindings;
  for (const Field<Record>& field : Record::scimFields())
    bindings.push_back({field.name, field.paths, field.access(const_cast<Record&>(record))});
  return bindings;
}

}  // namespace detail

// A new resource of the type holding the record's mapped values, its main schema in
// "schemas" and the type's name in "meta.resourceType". The first failing mapping is the
// error, and no resource is returned.
template <typename Record>
core::Result<prop::Resource> Export(const Record* record, const spec::ResourceTypePtr& type) {
  if (record == nullptr)
    return core::unexpected(ErrNilInput);
  if constexpr (detail::MappedRecord<Record>)
    return exportFields(detail::bind(*record), type);
  else
    return core::unexpected(ErrInputType);
}
template <typename Record>
core::Result<prop::Resource> Export(const Record& record, const spec::ResourceTypePtr& type) {
  if constexpr (std::is_pointer_v<Record>)
    return Export(static_cast<const std::remove_pointer_t<Record>*>(record), type);
  else
    return Export(&record, type);
}

// Fills the record's mapped fields from the resource; a field whose attribute is unassigned
// keeps its value. On error, the fields mapped before the failing one stay set.
template <typename Record>
core::Error Import(const prop::Resource& resource, Record* record) {
  if (record == nullptr)
    return ErrNilInput;
  if constexpr (detail::MappedRecord<Record>)
    return importFields(resource, detail::bind(*record));
  else
    return ErrInputType;
}

}  // namespace scim::facade

#endif  // SCIM_FACADE_FACADE_HPP
