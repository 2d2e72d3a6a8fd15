// What the user and the group store share: reading row values, the write guard of the
// caches, retry marking, entity tags, and the in-memory part of a listing (filter, sort,
// page) over rows read a batch at a time.

#ifndef IDCREST_STORE_SUPPORT_HPP
#define IDCREST_STORE_SUPPORT_HPP

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <scim/crud/Query.hpp>
#include <scim/db/DB.hpp>
#include <scim/facade/Facade.hpp>
#include <scim/prop/Resource.hpp>
#include <shared_core/Result.hpp>
#include <tools_common/Database.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Fatal.hpp>

#include <idcrest/Directory.hpp>
#include <idcrest/QueryOptimizer.hpp>
#include <idcrest/ResourceCache.hpp>

#include "Lookup.hpp"

namespace idcrest::store {

// Rows read with one statement when a listing walks a table or a list of ids: a listing
// never holds more rows than this besides what it keeps.
inline constexpr std::size_t kReadBatch = 500;

// A database id written in decimal digits that fits 64 bits; anything else can name no row.
std::optional<std::int64_t> decimalId(std::string_view text);

// The integer a cell read as text holds, sign and all; nothing when it is NULL or not one.
std::optional<std::int64_t> cellInteger(const std::optional<std::string>& text);

// Whether the database may succeed when the whole operation runs again, filters and all:
// PostgreSQL's serialization failures and deadlocks, SQLite's outdated read snapshot.
bool isRetryable(const core::Error& error);
// The error, marked as worth repeating the whole operation when the database says so.
core::Error retryable(const core::Error& error);

// The database's own error in the chain of causes (SQLite's or PostgreSQL's), or success.
core::Error databaseCause(const core::Error& error);
// Whether the store may try the same step again soon: a PostgreSQL connection that could not
// be made or broke, a server shutting down or starting, a cancelled statement, a lock wait
// that ran out, a wait that ended at the deadline (unless the connection broke during a
// COMMIT, which may have committed), a shortage of the server that passes (a full disk:
// SQLSTATE class 53, SQLite's full disk), or SQLite's busy and locked databases.
bool isTransient(const core::Error& error);
// Whether SQLite's file cannot be used as a database (it cannot be opened, or another file is
// at the path): the database is not available until one is there again.
bool isFileUnusable(const core::Error& error);
// A database error that ended a write: the index reads the database again at its next use
// (what a failed statement or commit left behind is not known), and the error comes back
// marked as `retryable` does.
core::Error writeFailure(Directory::Write* write, const core::Error& error);

// The ETag of a stored version: a version that is already an entity tag stays as it is;
// any other (the product's own versions are bare hexadecimal text) becomes the weak tag
// W/"<version>", with every byte that may not stand in a tag, and "%", written "%XX".
std::string entityTag(std::string_view stored);
// What is stored for a version the engine made (W/"<hex>"): the text between the quotes,
// the form of the product's own versions; anything else as it is.
std::string storedVersion(std::string_view tag);

// A store's write under way: the index's write (when the store has an index) or a
// transaction of its own, and the index as the write sees it (none without an index, or
// while it cannot serve; the store then checks with SQL).
struct WriteStart {
  std::optional<Directory::Write> write;
  std::unique_ptr<tools::db::Transaction> own;
  tools::db::Transaction* tx = nullptr;
  // What to undo outside the database (a home directory made) when the commit fails.
  std::vector<std::function<void()>> undoOnFailure;

  Directory::Write* section() { return write ? &*write : nullptr; }
  const std::optional<Directory::Lookup>& lookup() const {
    static const std::optional<Directory::Lookup> none;
    return write ? write->lookup() : none;
  }
  // Commits the write (the index then holds the changes it recorded); the commit's error.
  core::Error commit() { return write ? write->Commit() : own->Commit(); }
};
core::Result<WriteStart> beginWrite(Directory* directory, tools::db::Database& shared,
                                    const tools::db::TxOptions& options = {},
                                    WriteLock lock = WriteLock::None);

// One value a write looks for among the stored rows of a table: in a text column, compared as
// SCIM compares texts that are not case-exact, or in an integer column; with the rows the
// index proposes for it.
struct Wanted {
  const char* column;
  std::variant<std::string, std::int64_t> value;
  std::function<std::vector<std::int64_t>(const Directory::Lookup&)> proposed;
};
// The rows of `table` (the `columns`, `id` first) that may hold one of the values, as the
// write's transaction sees them: those the index proposes when the write has a current one,
// else those an SQL condition selects. Possibly more than hold one: the caller compares.
core::Result<tools::db::Rows> holders(WriteStart& write, tools::db::Provider provider,
                                      const char* table, const std::string& columns,
                                      const std::vector<Wanted>& wanted);
// Whether two texts are equal as SCIM compares texts that are not case-exact.
bool sameText(std::string_view a, std::string_view b);

// Takes the rows that a DELETE ... RETURNING id gave out of the write's index (`remove`:
// RemoveUser or RemoveGroup); nothing without an index.
core::Error removeReturned(Directory::Write* section, const tools::db::Rows& deleted,
                           const char* table, void (Directory::Write::*remove)(std::int64_t));

// Deletes every row of the table (one of the stores' own names); the index then reads the
// tables again.
core::Error clearTable(Directory* directory, tools::db::Database& shared, const char* table);

// "$<first>, $<first+1>, ..." for `count` parameters.
std::string placeholders(std::size_t first, std::size_t count);
// The ids as parameters.
tools::db::Params idParams(const std::vector<std::int64_t>& ids);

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

// The number of rows of the table. `table` is one of the stores' own table names, never
// outside input.
core::Result<std::int64_t> countRows(tools::db::Database& db, const char* table);

// A listing cached under the key, as copies sorted again by the sort; none on a miss.
std::optional<std::vector<scim::prop::Resource>> cachedListing(
    const ResourceCache& cache, const std::string& key,
    const std::optional<scim::crud::Sort>& sort);
// Caches copies of the page under the key, unless the cache was cleared since `readSince`
// (ResourceCache::Generation before the page was read).
void cacheListing(ResourceCache& cache, const std::string& key,
                  const std::vector<scim::prop::Resource>& page, std::uint64_t readSince);

// Where the rows that a filter may select come from.
struct Selection {
  // Only these rows (internal ids, ascending).
  std::optional<std::vector<std::int64_t>> ids;
  // Else the rows this condition selects.
  std::optional<Condition> condition;
  // Else every row; and the filter holds for every row ("id pr"), so none is evaluated.
  bool everyRow = false;
};

// The rows the index proposes for a comparison of the target with the (normalised) value:
// a user id is its decimal text, a group id its uuid; none ("any row") for a target the index
// does not keep.
lookup::Ids idsFromIndex(const Directory::Lookup& index, bool groups, lookup::Target target,
                         const scim::prop::RawValue& value);

// The selection of a checked filter: the index's proposals when it can make them (`leaf`
// answers each comparison), else the SQL condition when the index is not there, else every
// row.
core::Result<Selection> selectionFor(const lookup::Plan& plan, const scim::spec::ResourceType& type,
                                     const lookup::LeafIds* leaf,
                                     std::optional<Condition> condition);

// What a count or listing keeps of the resources of the rows it reads, a batch at a time:
// the resources the filter selects, only as many as the page needs (the first
// start + count - 1 by the sort, or the page itself in row order).
class Listing {
 public:
  // With `countAll`, every row is evaluated for the count even once the page is full.
  Listing(const lookup::Plan& plan, const std::optional<scim::crud::Sort>& sort,
          const std::optional<scim::crud::Pagination>& pagination, bool countOnly,
          bool countAll = false);

  // Evaluates the batch; false once nothing later can change the result.
  core::Result<bool> add(std::vector<scim::prop::Resource> batch);
  std::int64_t matched() const { return matched_; }
  // Sorted and cut to the page.
  core::Result<std::vector<scim::prop::Resource>> finish();

 private:
  core::Error trim();

  const lookup::Plan& plan_;
  std::optional<scim::crud::Sort> sort_;
  std::size_t skip_ = 0;
  std::optional<std::size_t> take_;
  bool countOnly_;
  bool countAll_;
  std::int64_t matched_ = 0;
  std::vector<scim::prop::Resource> kept_;
};

using Batch = std::vector<scim::prop::Resource>;
// Takes one batch; false once it has read enough.
using EachBatch = std::function<core::Result<bool>(Batch)>;

// One batch a store read: the resources, how many rows the statement gave and the last id.
struct ReadBatch {
  Batch resources;
  std::size_t rows = 0;
  std::int64_t lastId = 0;
};
// Reads the rows of " WHERE ..." with its parameters, in id order, as resources with their
// memberships.
using ReadRows = std::function<core::Result<ReadBatch>(const std::string& where,
                                                       const tools::db::Params& params)>;
// The selection's rows a batch at a time: the ids in chunks, else the rows of the condition
// or all rows in id order, each batch starting after the last id of the one before.
core::Error walkSelection(const Selection& selection, const ReadRows& read, const EachBatch& each);

// One store's part in counts and listings.
struct Reads {
  scim::spec::ResourceTypePtr type;
  const char* table;
  tools::db::Database* db;
  ResourceCache* cache;
  // The resources of the selected rows, a batch at a time, in id order.
  std::function<core::Error(const Selection&, const EachBatch&)> batches;
  // The resources of every row in id order, after the first `skip`, at most `take`.
  std::function<core::Result<Batch>(std::int64_t skip, std::int64_t take)> page;
  // The SQL condition of a filter, for when there is no index.
  std::function<std::optional<Condition>(std::string_view filter)> condition;
  // The store's index (or null), and how its comparisons find rows in it.
  Directory* directory = nullptr;
  std::function<lookup::LeafIds(const Directory::Lookup&)> leaf;
};

// The Reads of a store whose rows `readRows` (" WHERE ..." and parameters → the rows, in id
// order, with their memberships) gives, `toResource` shows and `idOf` names.
template <typename ReadRowsFn, typename ToResource, typename IdOf>
Reads readsOver(scim::spec::ResourceTypePtr type, const char* table, tools::db::Database& db,
                ResourceCache& cache, Directory* directory, ReadRowsFn readRows,
                ToResource toResource, IdOf idOf,
                std::function<std::optional<Condition>(std::string_view)> condition,
                std::function<lookup::LeafIds(const Directory::Lookup&)> leaf) {
  Reads reads;
  reads.type = std::move(type);
  reads.table = table;
  reads.db = &db;
  reads.cache = &cache;
  reads.batches = [readRows, toResource, idOf](const Selection& selection, const EachBatch& each) {
    return walkSelection(
        selection,
        [&](const std::string& where, const tools::db::Params& params) -> core::Result<ReadBatch> {
          auto rows = readRows(where, params);
          if (!rows)
            return core::unexpected(rows.error());
          ReadBatch batch;
          batch.rows = rows->size();
          if (rows->empty())
            return batch;
          batch.lastId = idOf(rows->back());
          auto resources = resourcesOf(*rows, toResource);
          if (!resources)
            return core::unexpected(resources.error());
          batch.resources = std::move(*resources);
          return batch;
        },
        each);
  };
  reads.page = [readRows, toResource](std::int64_t skip, std::int64_t take) -> core::Result<Batch> {
    auto rows = readRows(" ORDER BY id LIMIT $1 OFFSET $2", {take, skip});
    if (!rows)
      return core::unexpected(rows.error());
    return resourcesOf(*rows, toResource);
  };
  reads.condition = std::move(condition);
  reads.directory = directory;
  reads.leaf = std::move(leaf);
  return reads;
}

// Count and Query of a store: the cache (looked at after the index, which empties it when it
// notices a change by someone else), the checked filter, the rows it may select (from the
// index's proposals, from the SQL condition without an index, or every row), the filter
// evaluated on each, the sort and the page.
core::Result<std::int64_t> count(const Reads& reads, bool rootAccess, const std::string& filter);
core::Result<Batch> query(const Reads& reads, bool rootAccess, const std::string& filter,
                          const std::optional<scim::crud::Sort>& sort,
                          const std::optional<scim::crud::Pagination>& pagination,
                          const std::optional<scim::crud::Projection>& projection);
// Both from one reading of the rows (the filter compiled once, each selected row read and
// made into a resource once): what a listing answers.
core::Result<scim::db::Found> search(const Reads& reads, bool rootAccess, const std::string& filter,
                                     const std::optional<scim::crud::Sort>& sort,
                                     const std::optional<scim::crud::Pagination>& pagination,
                                     const std::optional<scim::crud::Projection>& projection);

// A row's resource; stops the process when the row cannot be shown (a fault of the mapping).
template <typename Row>
scim::prop::Resource mustResourceOf(const Row& row, const char* kind) {
  auto resource = row.Resource();
  if (!resource)
    tools::fatal(std::string("cannot make the resource of ") + kind + " " + row.ID + ": " +
                 tools::errorText(resource.error()));
  return std::move(*resource);
}

// The row of a resource by the row's mapping ("facade: ..." when the mapping fails).
template <typename Row>
core::Result<Row> importRow(const scim::prop::Resource& resource) {
  Row row;
  if (core::Error error = scim::facade::Import(resource, &row))
    return core::unexpected(tools::wrapAfter("facade: ", error, ERROR_LOCATION));
  return row;
}

// meta.location of a stored resource: the type's endpoint, "/", the id.
core::Error setLocation(scim::prop::Resource& resource, const scim::spec::ResourceType& type,
                        const std::string& id);

// Puts the value at the steps of the resource (an extension URN is one step), or removes
// what is there; through a navigator, as no path needs compiling.
core::Error setAt(scim::prop::Resource& resource, std::initializer_list<std::string_view> steps,
                  scim::prop::RawValue value);
core::Error unsetAt(scim::prop::Resource& resource, std::initializer_list<std::string_view> steps);

}  // namespace idcrest::store

#endif  // IDCREST_STORE_SUPPORT_HPP
