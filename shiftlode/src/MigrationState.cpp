#include <shiftlode/Migration.hpp>

namespace shiftlode {

MigrationState::MigrationState(MigrateOptions options, store::DBState source, store::DBState target)
    : options(std::move(options)),
      sqlite3(std::move(source)),
      postgres(std::move(target)),
      log(screenPrinter()) {}

MigrationState NewMigrationState(MigrateOptions options, store::DBState source,
                                 store::DBState target) {
  return MigrationState(std::move(options), std::move(source), std::move(target));
}

void MigrationState::header(const std::string& title) {
  boldOn(styleFd);
  log({headerText(title)});
  boldOff(styleFd);
}

}  // namespace shiftlode
