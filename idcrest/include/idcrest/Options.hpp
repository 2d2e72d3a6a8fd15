// The user service's options: the shared database options plus home-directory creation and
// the PostgreSQL connection budget, and the step that opens the database from them.

#ifndef IDCREST_OPTIONS_HPP
#define IDCREST_OPTIONS_HPP

#include <memory>
#include <string>

#include <shared_core/Result.hpp>
#include <tools_common/DBOptions.hpp>
#include <tools_common/Database.hpp>

namespace idcrest {

inline constexpr int kDefaultMaxDBConnections = 4;

struct Options : tools::DBOptions {
  // Whether the user store creates and renames home directories.
  bool MkHomeDir = false;
  // PostgreSQL connections for requests; one more is kept for the change listener.
  int MaxDBConnections = kDefaultMaxDBConnections;

  // HALVERY_MKHOMEDIR (exactly "1" turns it on), HALVERY_IDCREST_MAX_DB_CONNECTIONS (a
  // positive decimal integer; anything else is an error and leaves 4, and the database
  // options are then not read), then the database options' own environment.
  core::Error ReadOptionsFromEnv();
};

// The values the service starts from before flags and environment apply (they are also the
// flags' defaults): SQLite at /var/lib/vexmoor-server/vexmoor.sqlite, user "vexmoor", the
// connection string "host=localhost port=5432 dbname=vexmoor", no password reading, no home
// directories, 4 connections.
Options StartingOptions();

// The SQLite file name or URI of the "sqlite" and "memory" providers.
std::string SQLitePath(const Options& options);
// Opens the database the options name: "memory" (a shared-cache in-memory SQLite database),
// "sqlite" (the file) or "postgresql" (the connection string and the read password, with a
// pool of MaxDBConnections + 1 connections, or 5 when MaxDBConnections is not positive; one
// of them is the change listener's while it listens). Any other provider: "unsupported
// database provider: '<provider>'".
core::Result<std::shared_ptr<tools::db::Database>> CreateDatabaseConnection(const Options& options);

}  // namespace idcrest

#endif  // IDCREST_OPTIONS_HPP
