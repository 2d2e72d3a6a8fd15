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

namespace {

// Key values longer than this are cut in messages.
constexpr std::size_t kShownKeyBytes = 64;

// A key value as messages show it: control characters escaped, so that a value someone stored
// cannot move the cursor, recolour or clear the operator's screen or add lines to the log; a
// long one cut (never inside a UTF-8 sequence) and marked with "...".
std::string shownKeyValue(const store::Value& value) {
  const std::string text = store::formatValue(value);
  std::string shown;
  std::size_t end = std::min(text.size(), kShownKeyBytes);
  while (end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  for (std::size_t i = 0; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      shown += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    } else {
      shown += static_cast<char>(c);
    }
  }
  return end < text.size() ? shown + "..." : shown;
}

}  // namespace

std::string MigrationState::rowName(const std::vector<std::string>& keys, const store::Row& row,
                                    std::int64_t place) {
  if (keys.empty())
    return "row " + std::to_string(place);
  std::string pairs;
  for (const std::string& key : keys) {
    const store::Value* value = row.find(key);
    pairs += (pairs.empty() ? "" : ", ") + key + "=" +
             (isSecretColumn(key) ? std::string("<hidden>")
                                  : shownKeyValue(value != nullptr ? *value : store::Value()));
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
