// What the user and the group store share: reading row values, the write guard of the
// caches, retry marking and the in-memory part of a listing (filter, sort, page).

#ifndef IDCREST_STORE_SUPPORT_HPP
#define IDCREST_STORE_SUPPORT_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <scim/crud/Query.hpp>
#include <scim/prop/Resource.hpp>
#include <shared_core/Result.hpp>
#include <tools_common/Database.hpp>

#include <idcrest/QueryOptimizer.hpp>
#include <idcrest/ResourceCache.hpp>

namespace idcrest::store {

// A database id written in decimal digits that fits 64 bits; anything else can name no row.
std::optional<std::int64_t> decimalId(std::string_view text);

// The error, marked as worth repeating the whole operation when the database says so.
core::Error retryable(const core::Error& error);

// Clears the cache when a write begins and again when it has ended, so that a count or
// listing that ran during the write does not keep what it read before the commit.
class WriteCacheGuard {
 public:
  explicit WriteCacheGuard(ResourceCache& cache) : cache_(cache) { cache_.Clear(); }
  ~WriteCacheGuard() { cache_.Clear(); }
  WriteCacheGuard(const WriteCacheGuard&) = delete;
  WriteCacheGuard& operator=(const WriteCacheGuard&) = delete;

 private:
  ResourceCache& cache_;
};

// Reads the values of one result row by position; the first problem is kept in `error`.
class RowReader {
 public:
  RowReader(const tools::db::Rows& rows, std::size_t row, const char* table)
      : columns_(rows.columns), values_(rows.values.at(row)), table_(table) {}

  // A never-null text.
  std::string text(std::size_t column);
  // Null gives none.
  std::optional<std::string> optionalText(std::size_t column);
  // Null gives the empty text.
  std::string textOrEmpty(std::size_t column);
  std::int64_t integer(std::size_t column);
  bool boolean(std::size_t column);
  const core::Error& error() const { return error_; }

 private:
  const std::optional<std::string>* value(std::size_t column);

  const std::vector<std::string>& columns_;
  const std::vector<std::optional<std::string>>& values_;
  const char* table_;
  core::Error error_;
};

// Copies of the resources (cached lists are shared and never handed out themselves).
std::vector<scim::prop::Resource> cloneAll(const std::vector<scim::prop::Resource>& resources);

// Keeps the resources the filter selects (all for an empty filter).
core::Result<std::vector<scim::prop::Resource>> selectMatching(
    std::vector<scim::prop::Resource> resources, const std::string& filter);

// Sorts (when more than one and a sort is given), then cuts to the page.
core::Result<std::vector<scim::prop::Resource>> sortAndPage(
    std::vector<scim::prop::Resource> resources, const std::optional<scim::crud::Sort>& sort,
    const std::optional<scim::crud::Pagination>& pagination);

// The resources of the rows, in row order; the first that cannot be made is the error.
template <typename Row, typename ToResource>
core::Result<std::vector<scim::prop::Resource>> resourcesOf(const std::vector<Row>& rows,
                                                            ToResource toResource) {
  std::vector<scim::prop::Resource> resources;
  resources.reserve(rows.size());
  for (const Row& row : rows) {
    core::Result<scim::prop::Resource> resource = toResource(row);
    if (!resource)
      return core::unexpected(resource.error());
    resources.push_back(std::move(*resource));
  }
  return resources;
}

// The number of rows of the table, or of those the condition selects. `table` is one of the
// stores' own table names, never outside input.
core::Result<std::int64_t> countRows(tools::db::Database& db, const char* table,
                                     const std::optional<Condition>& condition);

// How many of the resources the filter selects; the first evaluation error ends the count.
core::Result<std::int64_t> countMatching(const std::vector<scim::prop::Resource>& resources,
                                         const std::string& filter);

// A listing cached under the key, as copies sorted again by the sort; none on a miss.
std::optional<std::vector<scim::prop::Resource>> cachedListing(
    const ResourceCache& cache, const std::string& key,
    const std::optional<scim::crud::Sort>& sort);

// The listing's in-memory steps (filter, sort, page), then the page cached under the key.
core::Result<std::vector<scim::prop::Resource>> finishListing(
    ResourceCache& cache, const std::string& key, std::vector<scim::prop::Resource> resources,
    const std::string& filter, const std::optional<scim::crud::Sort>& sort,
    const std::optional<scim::crud::Pagination>& pagination);

// Puts a list of objects at the path of the resource.
core::Error setList(scim::prop::Resource& resource, const std::string& path,
                    scim::prop::RawValue::List list);

}  // namespace idcrest::store

#endif  // IDCREST_STORE_SUPPORT_HPP
