// The store of one resource kind, which the user service implements over its database. The
// resource services call it as the last step of every write, so a failed request never
// reaches it. All operations may be called from concurrent requests.

#ifndef SCIM_DB_DB_HPP
#define SCIM_DB_DB_HPP

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

#include <scim/crud/Query.hpp>
#include <scim/prop/Resource.hpp>
#include <scim/schema/Errors.hpp>

namespace scim::db {

// The request's own value (a deadline, a transaction, nothing): the engine hands it to the
// store unchanged and never looks inside.
using Context = std::any;

// What a listing answers: how many stored resources the filter selects, and the page.
struct Found {
  std::int64_t total = 0;
  std::vector<prop::Resource> resources;
};

class DB {
 public:
  virtual ~DB() = default;

  // How many stored resources the SCIM filter text selects.
  virtual core::Result<std::int64_t> Count(const Context& context, const std::string& filter) = 0;
  // Removes the stored resource that Get returned.
  virtual core::Error Delete(const Context& context, const prop::Resource& resource) = 0;
  // The stored resource with that id; a missing one is an error wrapping ErrNotFound.
  virtual core::Result<prop::Resource> Get(const Context& context, const std::string& id,
                                           const std::optional<crud::Projection>& projection) = 0;
  // Stores a new resource whose id and meta the filters have set. A store may replace the
  // resource with what it stored (database-assigned id, stored times), which is what the
  // caller then answers with.
  virtual core::Error Insert(const Context& context, prop::Resource& resource) = 0;
  // The selected resources, sorted, cut to the page; never called with a count of 0.
  virtual core::Result<std::vector<prop::Resource>> Query(
      const Context& context, const std::string& filter, const std::optional<crud::Sort>& sort,
      const std::optional<crud::Pagination>& pagination,
      const std::optional<crud::Projection>& projection) = 0;
  // Overwrites the stored `reference` with `replacement`; as with Insert, the store may
  // replace `replacement` with what it stored.
  virtual core::Error Replace(const Context& context, const prop::Resource& reference,
                              prop::Resource& replacement) = 0;

  // Count and, unless the page has a count of 0, Query of the same filter: what the query
  // service answers. With `maxResults` above 0, a page of more, or without a page more
  // selected, is ErrTooMany. A store that can give both from one reading of its rows
  // overrides it.
  virtual core::Result<Found> CountAndQuery(const Context& context, const std::string& filter,
                                            const std::optional<crud::Sort>& sort,
                                            const std::optional<crud::Pagination>& pagination,
                                            const std::optional<crud::Projection>& projection,
                                            std::int64_t maxResults) {
    core::Result<std::int64_t> total = Count(context, filter);
    if (!total)
      return core::unexpected(total.error());
    Found found;
    found.total = *total;
    if (pagination && pagination->Count == 0)
      return found;
    if (maxResults > 0 && ((!pagination && found.total > maxResults) ||
                           (pagination && pagination->Count > maxResults)))
      return core::unexpected(spec::ErrTooMany);
    core::Result<std::vector<prop::Resource>> page =
        Query(context, filter, sort, pagination, projection);
    if (!page)
      return core::unexpected(page.error());
    found.resources = std::move(*page);
    return found;
  }
};

using DBPtr = std::shared_ptr<DB>;

}  // namespace scim::db

#endif  // SCIM_DB_DB_HPP
