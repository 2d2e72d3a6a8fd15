// The records a query carries: sort, pagination and projection.

#ifndef SCIM_CRUD_QUERY_HPP
#define SCIM_CRUD_QUERY_HPP

#include <cstdint>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>

#include <scim/prop/Resource.hpp>

namespace scim::crud {

struct Sort {
  // An attribute path (the "sortBy" parameter).
  std::string By;
  // Empty or "ascending", or "descending" (the "sortOrder" parameter); any other text sorts
  // ascending.
  std::string Order;

  // Sorts the list in place by the value of each resource's sort target (SeekSortTarget),
  // texts without regard to case unless case-exact. Resources without a sort value (no
  // single target, or an unassigned one) come last ascending and first descending; the order
  // among equal values, and among values of a kind without order (boolean, binary), is
  // unspecified. Fewer than two resources or an empty By: nothing happens. Only a By that
  // does not compile is an error, and then the list is unchanged.
  core::Error Apply(std::vector<prop::Resource>& resources) const;
};

struct Pagination {
  // 1-based.
  std::int64_t StartIndex = 0;
  std::int64_t Count = 0;
};

struct Projection {
  std::vector<std::string> Attributes;
  std::vector<std::string> ExcludedAttributes;
};

}  // namespace scim::crud

#endif  // SCIM_CRUD_QUERY_HPP
