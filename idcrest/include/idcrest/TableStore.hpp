// What the user and the group store share: the database, the result cache, the index of
// identities and the search for free ids; counts and listings; and how every operation meets
// the database. A database that is away or busy (a lost or refused connection, a server
// shutting down or restarting, a cancelled statement, SQLite's busy and locked databases) is
// tried again, with growing pauses, until the request's deadline; what still fails is answered
// without the database's own text (which may name its host and port; the log has it):
// unavailable (503) for a database that stayed away, internal (500) for any other database
// error.

#ifndef IDCREST_TABLE_STORE_HPP
#define IDCREST_TABLE_STORE_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <scim/db/DB.hpp>
#include <scim/prop/Resource.hpp>
#include <shared_core/Result.hpp>
#include <tools_common/Database.hpp>

#include <idcrest/DatabaseGate.hpp>
#include <idcrest/Directory.hpp>
#include <idcrest/RequestContext.hpp>
#include <idcrest/ResourceCache.hpp>

namespace idcrest {

namespace posix {
class IdSearch;
enum class Side;
}  // namespace posix

namespace store {
struct Reads;
struct WriteStart;
}  // namespace store

class TableStore : public scim::db::DB {
 public:
  ~TableStore() override;

  core::Result<std::int64_t> Count(const scim::db::Context& context,
                                   const std::string& filter) final;
  core::Result<std::vector<scim::prop::Resource>> Query(
      const scim::db::Context& context, const std::string& filter,
      const std::optional<scim::crud::Sort>& sort,
      const std::optional<scim::crud::Pagination>& pagination,
      const std::optional<scim::crud::Projection>& projection) final;
  core::Result<scim::db::Found> CountAndQuery(
      const scim::db::Context& context, const std::string& filter,
      const std::optional<scim::crud::Sort>& sort,
      const std::optional<scim::crud::Pagination>& pagination,
      const std::optional<scim::crud::Projection>& projection, std::int64_t maxResults) final;

  // Deletes every row of the store's table.
  core::Error Clear();
  const std::shared_ptr<tools::db::Database>& Raw() const { return db_; }
  ResourceCache& Cache() { return *queryResourceCache_; }
  // The search for free ids of the store's kind (uids or gids).
  posix::IdSearch& Ids() { return *ids_; }
  // The gate every operation passes (none: no bound); set before the store is used.
  void SetGate(std::shared_ptr<DatabaseGate> gate) { gate_ = std::move(gate); }

 protected:
  // `table` is the store's own table, `side` the kind of its ids.
  TableStore(std::shared_ptr<tools::db::Database> db, std::string provider, std::string username,
             std::shared_ptr<ResourceCache> cache, std::shared_ptr<Directory> directory,
             const char* table, posix::Side side);

  // How counts and listings read the store's rows.
  virtual store::Reads reads() = 0;

  // Runs `body` until it succeeds or fails otherwise than on a database that is away or busy,
  // or the request's deadline has come; a database error is then answered as above. `what`
  // names the operation in the log. It passes the gate first (as a `kind`), and every wait
  // of the database inside ends by the deadline; a request past its deadline, or refused by
  // the gate, is answered as unavailable without asking the database.
  core::Error guarded(const scim::db::Context& context, const char* what,
                      const std::function<core::Error()>& body,
                      DatabaseGate::Kind kind = DatabaseGate::Kind::Read) const;
  // The same for a body that gives a value.
  template <typename T, typename Body>
  core::Result<T> guardedResult(const scim::db::Context& context, const char* what,
                                Body body) const {
    std::optional<T> value;
    const core::Error error = guarded(context, what, [&]() -> core::Error {
      core::Result<T> result = body();
      if (!result)
        return result.error();
      value = std::move(*result);
      return core::Success();
    });
    if (error)
      return core::unexpected(error);
    return std::move(*value);
  }

  // One write of the store, guarded as above: the cache is cleared around it; `body` runs in
  // the index's write (or a transaction of its own without an index) holding the table locks
  // of `lock`, and is committed when it succeeds. A database error of `body` ends the write.
  core::Error write(const scim::db::Context& context, const char* what, WriteLock lock,
                    const std::function<core::Error(store::WriteStart&)>& body);

  // After a write: the stored resource of the id into `resource`.
  core::Error readBack(const scim::db::Context& context, const std::string& id,
                       scim::prop::Resource& resource);

  // Inside a write holding its kind's locks: the first id from where the store's search
  // begins that no OS user or group and no stored uid or gid holds.
  core::Result<std::int64_t> chooseFreeId(store::WriteStart& write);

  std::shared_ptr<tools::db::Database> db_;
  std::string provider_;
  std::string username_;
  std::shared_ptr<ResourceCache> queryResourceCache_;
  std::shared_ptr<Directory> directory_;
  std::shared_ptr<posix::IdSearch> ids_;
  const char* table_;
  std::shared_ptr<DatabaseGate> gate_;
};

// How long a request may go on trying a database that is away or busy.
inline constexpr std::chrono::seconds kRequestDeadline = kRequestContextDeadline;

}  // namespace idcrest

#endif  // IDCREST_TABLE_STORE_HPP
