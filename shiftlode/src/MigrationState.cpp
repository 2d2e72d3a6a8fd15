#include <shiftlode/Migration.hpp>

#include <algorithm>
#include <cctype>

namespace shiftlode {

bool isSecretColumn(const std::string& column) {
  std::string name = column;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* part : {"pass", "pwd", "hash", "shadow", "token", "secret", "salt", "credential",
                           "key", "cookie"}) {
    if (name.find(part) != std::string::npos)
      return true;
  }
  return false;
}

std::vector<std::string> MigrationState::keyColumns(const std::string& table) const {
  std::vector<std::pair<std::int64_t, std::string>> ordered;
  if (auto columns = colMeta.find(table); columns != colMeta.end()) {
    for (const auto& [name, column] : columns->second) {
      if (column.Primary > 0)
        ordered.emplace_back(column.Primary, name);
    }
  }
  std::sort(ordered.begin(), ordered.end());
  std::vector<std::string> keys;
  for (const auto& [place, name] : ordered)
    keys.push_back(name);
  return keys;
}

std::string MigrationState::rowName(const std::vector<std::string>& keys, const store::Row& row,
                                    std::int64_t place) {
  if (keys.empty())
    return "row " + std::to_string(place);
  std::string pairs;
  for (const std::string& key : keys) {
    const store::Value* value = row.find(key);
    pairs += (pairs.empty() ? "" : ", ") + key + "=" +
             (isSecretColumn(key) ? std::string("<hidden>")
                                  : store::formatValue(value != nullptr ? *value : store::Value()));
  }
  return "row with keys [" + pairs + "]";
}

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
