/*
 * Does the database work the resource stores have in common: it opens writes, sorts errors into
 * those worth repeating, reads cells, maps stored versions to entity tags, and answers count,
 * query and search. A read takes the cache's generation, then the index, then tries the cache; on
 * a miss it plans the filter into a Selection, walks those rows in batches and feeds them to a
 * Listing, which tests, sorts and cuts. A Selection may hold too many rows, since the Listing
 * applies the filter again. A write runs in the directory's shared batch, or without a directory
 * in a transaction of its own.
 */
#include "StoreSupport.hpp"

#include <algorithm>
#include <charconv>

#include <scim/LowerCase.hpp>
#include <scim/crud/Operations.hpp>
#include <tools_common/Errors.hpp>

#include "Lookup.hpp"

namespace idcrest::store {

namespace {

// SQLite's primary result codes for a database another connection holds.
constexpr int kSQLiteBusy = 5;
constexpr int kSQLiteLocked = 6;
// And for a file that cannot be opened, or is not a database.
constexpr int kSQLiteCantOpen = 14;
constexpr int kSQLiteNotADatabase = 26;

}  // namespace

// Digits only, so "-5", "+5" and " 5" give none, while "007" gives 7. A number past the 64-bit
// range, such as 9223372036854775808, makes from_chars report an error and gives none as well.
std::optional<std::int64_t> decimalId(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t number = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || ptr != text.data() + text.size())
    return std::nullopt;
  return number;
}

// Unlike decimalId this takes a leading minus: "-5" gives -5. A null cell, an empty text and one
// with a rest, such as "12a", give none.
std::optional<std::int64_t> cellInteger(const std::optional<std::string>& text) {
  if (!text)
    return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size())
    return std::nullopt;
  return value;
}

bool isRetryable(const core::Error& error) {
  if (!error)
    return false;
  if (tools::db::isRetryable(error))
    return true;
  // 40P01 is PostgreSQL's deadlock_detected: the server has ended this transaction to let another
  // go on, so the whole operation can be run again.
  return tools::db::pgsqlState(error) == "40P01";
}

// Walks from the outermost error down its causes and returns the first that a database library
// raised. Success means that no database error lies behind it, which callers use as a yes-or-no
// test.
core::Error databaseCause(const core::Error& error) {
  for (const core::Error* at = &error; at->isError(); at = &at->getCause()) {
    if (at->getName() == tools::db::kSQLiteErrorName ||
        at->getName() == tools::db::kPostgreSQLErrorName)
      return *at;
  }
  return core::Success();
}

// Tells a passing condition, where trying again may help, from a lasting one. Conditions that need
// the whole operation repeated are left to isRetryable.
bool isTransient(const core::Error& error) {
  const core::Error cause = databaseCause(error);
  if (!cause)
    return false;
  if (cause.getName() == tools::db::kSQLiteErrorName) {
    // The primary result code, whatever extended code the connection reported; an outdated
    // snapshot is for the whole operation to repeat.
    const int primary = cause.getCode() & 0xff;
    // The extended code SQLITE_BUSY_SNAPSHOT is 517, or 2 * 256 + 5, so its low byte reads as
    // plain busy; the last test is there to keep such errors out.
    return (primary == kSQLiteBusy || primary == kSQLiteLocked ||
            tools::db::isResourceShortage(cause)) &&
           !tools::db::isRetryable(cause);
  }
  if (tools::db::isResourceShortage(cause) || tools::db::isLockWaitOver(cause))
    return true;
  // When the connection broke during COMMIT the changes may already be in place, and repeating
  // them could apply them twice.
  return tools::db::isConnectionFailure(cause) && !tools::db::isCommitOutcomeUnknown(cause);
}

bool isFileUnusable(const core::Error& error) {
  const core::Error cause = databaseCause(error);
  if (!cause || cause.getName() != tools::db::kSQLiteErrorName)
    return false;
  // The low byte is the primary code: an extended 270, or 256 + 14, still reads as 14, a file that
  // cannot be opened.
  const int primary = cause.getCode() & 0xff;
  return primary == kSQLiteCantOpen || primary == kSQLiteNotADatabase;
}

// Wraps the error in a RetryError, the form that asks for the operation to be repeated; other
// errors pass through unchanged.
core::Error retryable(const core::Error& error) {
  if (isRetryable(error))
    return tools::db::RetryError(error);
  return error;
}

// Marks the shared write as failed only when the database raised the error: a refusal by the
// service's own checks leaves the transaction usable for the other writes of the batch. `write` is
// null when there is no directory.
core::Error writeFailure(Directory::Write* write, const core::Error& error) {
  if (write != nullptr && databaseCause(error))
    write->Failed();
  return retryable(error);
}

// On success start.tx points at the transaction to use, whichever way it was opened. It is a plain
// pointer into what start.write or start.own holds, so it must not be used after the WriteStart is
// gone.
core::Result<WriteStart> beginWrite(Directory* directory, tools::db::Database& shared,
                                    const tools::db::TxOptions& options, WriteLock lock) {
  WriteStart start;
  if (directory != nullptr) {
    auto write = directory->BeginWrite(options, lock);
    if (!write)
      return core::unexpected(retryable(write.error()));
    start.write.emplace(std::move(*write));
    start.tx = &start.write->tx();
    return start;
  }
  auto tx = shared.Begin(options);
  if (!tx)
    return core::unexpected(retryable(tx.error()));
  start.own = std::move(*tx);
  start.tx = start.own.get();
  // BeginWrite is given the lock to take care of; here the tables have to be locked explicitly. If
  // that fails, `start` goes out of scope and takes the unfinished transaction with it.
  if (shared.provider() == tools::db::Provider::PostgreSQL) {
    if (core::Error error = lockTables(*start.tx, lock))
      return core::unexpected(retryable(error));
  }
  return start;
}

// Finds the rows that hold any of the wanted values. With an index the rows are fetched by id
// alone and the values are not compared again here, so the result may include rows the index
// proposed without an exact match.
core::Result<tools::db::Rows> holders(WriteStart& write, tools::db::Provider provider,
                                      const char* table, const std::string& columns,
                                      const std::vector<Wanted>& wanted) {
  const std::string select = "SELECT " + columns + " FROM " + table;
  if (const std::optional<Directory::Lookup>& index = write.lookup()) {
    std::vector<std::int64_t> ids;
    for (const Wanted& one : wanted) {
      for (const std::int64_t id : one.proposed(*index))
        ids.push_back(id);
    }
    // Several wanted values can propose the same row: 7, 3, 7 becomes 3, 7, and the query then has
    // two placeholders, "$1, $2".
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // An empty IN list is a syntax error in PostgreSQL, and no proposal means no holder, so the
    // query is skipped.
    if (ids.empty())
      return tools::db::Rows();
    return write.tx->Query(select + " WHERE id IN (" + placeholders(1, ids.size()) + ")",
                           idParams(ids));
  }
  std::string where;
  tools::db::Params params;
  for (const Wanted& one : wanted) {
    if (const auto* text = std::get_if<std::string>(&one.value)) {
      // The parameter is pushed before its number is taken, so size() is its one-based position. A
      // text followed by an integer uses $1 and $2. The value is folded here, the column by the
      // SQL that sqlFoldedEquals writes.
      params.push_back(scim::spec::lowerCase(*text));
      where += (where.empty() ? " WHERE " : " OR ") +
               sqlFoldedEquals(one.column, static_cast<int>(params.size()), provider);
    } else {
      params.push_back(std::get<std::int64_t>(one.value));
      where += (where.empty() ? " WHERE " : " OR ") + std::string(one.column) + " = $" +
               std::to_string(params.size());
    }
  }
  // With nothing wanted there is no WHERE clause, and the query would return the whole table.
  if (params.empty())
    return tools::db::Rows();
  return write.tx->Query(select + where, params);
}

// Folds as the look-ups do, so two texts that a look-up treats as one also compare equal here.
bool sameText(std::string_view a, std::string_view b) {
  return scim::spec::lowerCase(a) == scim::spec::lowerCase(b);
}

// Records each deleted row with the write, through the given member function. The first column of
// `deleted` must be the integer id; a row where it is not stops the loop, with the earlier rows
// already recorded. Without a section there is no index to tell.
core::Error removeReturned(Directory::Write* section, const tools::db::Rows& deleted,
                           const char* table, void (Directory::Write::*remove)(std::int64_t)) {
  if (section == nullptr)
    return core::Success();
  for (std::size_t i = 0; i < deleted.size(); ++i) {
    RowReader row(deleted, i, table);
    const std::int64_t id = row.integer(0);
    if (row.error())
      return row.error();
    (section->*remove)(id);
  }
  return core::Success();
}

core::Error clearTable(Directory* directory, tools::db::Database& shared, const char* table) {
  auto started = beginWrite(directory, shared);
  if (!started)
    return started.error();
  if (auto deleted = started->tx->Query(std::string("DELETE FROM ") + table); !deleted)
    return writeFailure(started->section(), deleted.error());
  const core::Error error = started->commit();
  // The deleted ids are not recorded one by one, so the directory is told of the change as a
  // whole. This happens on a failed commit too, and the commit's error is still what the caller
  // gets.
  if (directory != nullptr)
    directory->Changed();
  return error;
}

namespace {

// The bytes an entity tag may hold between its quotes, "%" aside (it escapes the others).
bool tagByte(unsigned char c) {
  // Leaves out the control bytes, space, the double quote (0x22) and DEL (0x7f); bytes from 0x80
  // up pass, so UTF-8 text stays as it is.
  return c == 0x21 || (c >= 0x23 && c <= 0x7e && c != '%') || c >= 0x80;
}

bool isEntityTag(std::string_view text) {
  if (text.starts_with("W/"))
    text.remove_prefix(2);
  // The size test refuses a lone quote, which would otherwise count as both the opening and the
  // closing one. Two quotes with nothing between them are accepted.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"')
    return false;
  for (const char c : text.substr(1, text.size() - 2)) {
    if (!tagByte(static_cast<unsigned char>(c)) && c != '%')
      return false;
  }
  return true;
}

}  // namespace

// A stored version that already has the form of a tag is returned untouched. Any other becomes a
// weak tag with the unfit bytes as %XX: the text a b% turns into W/"a%20b%25". Escaping "%" itself
// keeps different stored texts from meeting in one tag.
std::string entityTag(std::string_view stored) {
  if (isEntityTag(stored))
    return std::string(stored);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string tag = "W/\"";
  for (const char c : stored) {
    const auto byte = static_cast<unsigned char>(c);
    if (tagByte(byte)) {
      tag += c;
    } else {
      tag += '%';
      tag += kHex[byte >> 4];
      tag += kHex[byte & 0xf];
    }
  }
  return tag + "\"";
}

// The way back from entityTag to the stored text, for tags that needed no escaping; a tag that
// cannot be undone this way is returned whole.
std::string storedVersion(std::string_view tag) {
  if (tag.starts_with("W/\"") && tag.size() >= 4 && tag.back() == '"') {
    // Three bytes go in front and one behind: W/"abc" has 7 bytes, and substr(3, 3) leaves abc. At
    // least 4 bytes are required so that the closing quote is not the opening one. For W/"a%20b"
    // the inner text would be tagged again as W/"a%2520b", which differs, so the tag is kept
    // whole.
    const std::string_view inner = tag.substr(3, tag.size() - 4);
    // Only when the bare text reads back as the same tag.
    if (entityTag(inner) == tag)
      return std::string(inner);
  }
  return std::string(tag);
}

// placeholders(3, 2) gives "$3, $4"; a count of 0 gives an empty text, so callers check for an
// empty list first.
std::string placeholders(std::size_t first, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0)
      text += ", ";
    text += '$';
    text += std::to_string(first + i);
  }
  return text;
}

// Keeps the order of the ids, so the first one binds to the first placeholder.
tools::db::Params idParams(const std::vector<std::int64_t>& ids) {
  return tools::db::Params(ids.begin(), ids.end());
}

// The first error sticks: later reads return null and leave it in place. A caller can therefore
// read a whole row and look at error() once, before it uses the values.
const std::optional<std::string>* RowReader::value(std::size_t column) {
  if (error_)
    return nullptr;
  if (column >= values_.size()) {
    error_ = tools::newError(
        std::string("reading ") + table_ + ": missing column " + std::to_string(column),
        ERROR_LOCATION);
    return nullptr;
  }
  return &values_[column];
}

// For columns that must hold a value: null is an error here, whereas optionalText passes it on and
// textOrEmpty turns it into an empty text.
std::string RowReader::text(std::size_t column) {
  const auto* held = value(column);
  if (held == nullptr)
    return {};
  if (!*held) {
    error_ = tools::newError(
        std::string("reading ") + table_ + ": column " + columns_[column] + " is null",
        ERROR_LOCATION);
    return {};
  }
  return **held;
}

// None stands for a null cell and for a failed read alike; only the latter leaves an error behind.
std::optional<std::string> RowReader::optionalText(std::size_t column) {
  const auto* held = value(column);
  return held != nullptr ? *held : std::nullopt;
}

std::string RowReader::textOrEmpty(std::size_t column) {
  return optionalText(column).value_or("");
}

std::int64_t RowReader::integer(std::size_t column) {
  const std::string held = text(column);
  // Also catches an error of an earlier column, for which text() returned an empty string that
  // must not be parsed and reported as a second failure.
  if (error_)
    return 0;
  std::int64_t number = 0;
  auto [ptr, ec] = std::from_chars(held.data(), held.data() + held.size(), number);
  if (ec != std::errc() || ptr != held.data() + held.size()) {
    error_ = tools::newError(std::string("reading ") + table_ + ": column " + columns_[column] +
                                 " holds no integer: " + held,
                             ERROR_LOCATION);
    return 0;
  }
  return number;
}

// Any text but "1" is false without an error; a null cell is false and sets the error.
bool RowReader::boolean(std::size_t column) {
  return text(column) == "1";
}

// Cached listings are shared between threads as const, so callers are handed clones, which they
// may change without touching the cache.
std::vector<scim::prop::Resource> cloneAll(const std::vector<scim::prop::Resource>& resources) {
  std::vector<scim::prop::Resource> copies;
  copies.reserve(resources.size());
  for (const scim::prop::Resource& resource : resources)
    copies.push_back(resource.Clone());
  return copies;
}

// The table name becomes part of the SQL text and is not a parameter. An aggregate without GROUP
// BY returns exactly one row, even for an empty table, so row 0 is there to read.
core::Result<std::int64_t> countRows(tools::db::Database& db, const char* table) {
  auto rows = db.Query(std::string("SELECT count(*) FROM ") + table);
  if (!rows)
    return core::unexpected(rows.error());
  RowReader row(*rows, 0, table);
  const std::int64_t count = row.integer(0);
  if (row.error())
    return core::unexpected(row.error());
  return count;
}

// None means the key is not cached; a listing with no resources is a hit, and says that nothing
// matched.
std::optional<std::vector<scim::prop::Resource>> cachedListing(
    const ResourceCache& cache, const std::string& key,
    const std::optional<scim::crud::Sort>& sort) {
  auto cached = cache.GetResources(key);
  if (!cached)
    return std::nullopt;
  std::vector<scim::prop::Resource> copies = cloneAll(**cached);
  if (copies.size() > 1 && sort)
    core::ignore(sort->Apply(copies),
                 "sorting copies a second time cannot fail where the first sort succeeded");
  return copies;
}

// A listing above the limit is silently not kept. `readSince` is the generation the caller took
// before reading, which lets the cache tell a listing that was read before a later change.
void cacheListing(ResourceCache& cache, const std::string& key,
                  const std::vector<scim::prop::Resource>& page, std::uint64_t readSince) {
  if (page.size() <= ResourceCache::kMaxResources)
    cache.SetResources(
        key, std::make_shared<const std::vector<scim::prop::Resource>>(cloneAll(page)), readSince);
}

// The two kinds of empty answer differ: none means that the index cannot answer for this target or
// value type, so rows have to be read, while an empty list means that no row can match.
lookup::Ids idsFromIndex(const Directory::Lookup& index, bool groups, lookup::Target target,
                         const scim::prop::RawValue& value) {
  using lookup::Target;
  if (target == Target::Id) {
    const std::string* text = value.asText();
    if (text == nullptr)
      return lookup::Ids();
    if (groups)
      return index.groupsWithUuid(*text);
    // A user's id is its row id, so the text is parsed instead of looked up. "abc" gives an empty
    // list, since no row can have such an id.
    const auto id = decimalId(*text);
    return id ? std::vector<std::int64_t>{*id} : std::vector<std::int64_t>();
  }
  static const std::pair<Target, UserText> kUserTexts[] = {
      {Target::UserName, UserText::UserName},
      {Target::PosixUserName, UserText::PosixName},
      {Target::HomeDirectory, UserText::HomeDirectory}};
  static const std::pair<Target, GroupText> kGroupTexts[] = {
      {Target::DisplayName, GroupText::DisplayName},
      {Target::PosixGroupName, GroupText::PosixName}};
  if (const std::string* text = value.asText()) {
    for (const auto& [kept, kind] : kUserTexts) {
      if (kept == target)
        return index.users(kind, *text);
    }
    for (const auto& [kept, kind] : kGroupTexts) {
      if (kept == target)
        return index.groups(kind, *text);
    }
  }
  // Reached by numbers, and by texts whose target is in neither table above; the latter, like a
  // number for some other target, end in the answer "none".
  if (const std::int64_t* number = value.asInt64()) {
    if (target == Target::PosixUserId)
      return index.usersWithUid(*number);
    if (target == Target::PosixGroupId)
      return index.groupsWithGid(*number);
  }
  return lookup::Ids();
}

// Turns a filter into the smallest set of rows known to contain its matches: every row, a list of
// ids, or rows narrowed by an SQL condition. The last two may include rows that do not match.
core::Result<Selection> selectionFor(const lookup::Plan& plan, const scim::spec::ResourceType& type,
                                     const lookup::LeafIds* leaf,
                                     std::optional<Condition> condition) {
  Selection selection;
  if (!plan.root) {
    selection.everyRow = true;
    return selection;
  }
  const scim::crud::expr::Expression& root = *plan.root;
  // "id pr", the services' filter for "no filter": every row has an id.
  if (root.IsRelationalOperator() && root.Right() == nullptr && root.Left() != nullptr &&
      root.Token().size() == 2 && (root.Token()[0] | 0x20) == 'p' &&
      (root.Token()[1] | 0x20) == 'r' &&
      lookup::targetOf(type, *root.Left()) == lookup::Target::Id) {
    // The bit 0x20 is what sets lower-case ASCII letters apart: 'P' is 0x50 and becomes 0x70, 'p',
    // so "PR" and "Pr" are taken as well.
    selection.everyRow = true;
    return selection;
  }
  if (leaf != nullptr) {
    core::Result<lookup::Ids> ids = lookup::candidates(type, root, *leaf);
    if (!ids)
      return core::unexpected(ids.error());
    if (*ids) {
      selection.ids = std::move(**ids);
      return selection;
    }
    // The index could not narrow this filter. The selection stays without ids, condition or
    // everyRow, so walkSelection reads the whole table in batches and the filter is tested on each
    // resource.
    return selection;
  }
  selection.condition = std::move(condition);
  return selection;
}

// StartIndex counts from 1: a start of 11 with a count of 10 skips 10 and takes 10. A start of 0
// or below is read as 1, and a negative count as 0. Without pagination take_ stays empty, which
// means no limit.
Listing::Listing(const lookup::Plan& plan, const std::optional<scim::crud::Sort>& sort,
                 const std::optional<scim::crud::Pagination>& pagination, bool countOnly,
                 bool countAll)
    : plan_(plan), sort_(sort), countOnly_(countOnly), countAll_(countAll) {
  if (pagination) {
    skip_ = static_cast<std::size_t>(std::max<std::int64_t>(pagination->StartIndex, 1) - 1);
    take_ = static_cast<std::size_t>(std::max<std::int64_t>(pagination->Count, 0));
  }
}

core::Error Listing::trim() {
  // Sorted, only the first skip + take can still reach the page.
  const std::size_t bound = skip_ + *take_;
  // Sorting waits until more than twice the bound is held, so that its cost is spread over many
  // rows: for skip 10 and take 10 nothing happens up to 41 resources, then the list is sorted and
  // cut to 20. A sum that wrapped round is smaller than skip_, and then nothing is cut.
  if (bound < skip_ || kept_.size() <= 2 * bound + 1)
    return core::Success();
  if (core::Error error = sort_->Apply(kept_))
    return error;
  kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(bound), kept_.end());
  return core::Success();
}

// Takes the next rows, in id order, and returns false once further rows cannot change the result,
// which ends the walk. The filter is tested here on the full resource, whatever selected the row.
core::Result<bool> Listing::add(std::vector<scim::prop::Resource> batch) {
  for (scim::prop::Resource& resource : batch) {
    if (plan_.root) {
      core::Result<bool> match =
          scim::crud::EvaluateExpressionOnProperty(resource.RootProperty(), *plan_.root);
      if (!match)
        return core::unexpected(match.error());
      if (!*match)
        continue;
    }
    ++matched_;
    if (countOnly_)
      continue;
    // When sorting, a later row may still belong on the page, and without a limit all matches do,
    // so neither case can stop early.
    if (sort_ || !take_) {
      kept_.push_back(std::move(resource));
      continue;
    }
    // In row order the page is the matches after the first `skip`.
    if (static_cast<std::size_t>(matched_) > skip_ && kept_.size() < *take_)
      kept_.push_back(std::move(resource));
    // A full page ends the walk unless the total is wanted too; then the remaining matches are
    // counted but not kept.
    if (kept_.size() >= *take_ && !countAll_)
      return false;
  }
  // Done after each batch, so a sorted page of a large table holds about twice its bound plus one
  // batch, not the table.
  if (sort_ && take_) {
    if (core::Error error = trim())
      return core::unexpected(error);
  }
  return true;
}

// Moves the kept resources out, so it can be called once, after the last add.
core::Result<std::vector<scim::prop::Resource>> Listing::finish() {
  if (!sort_) {
    if (take_ && kept_.size() > *take_)
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(*take_), kept_.end());
    return std::move(kept_);
  }
  // The last sort is needed even after trim, since resources added since then stand at the end in
  // row order.
  if (kept_.size() > 1) {
    if (core::Error error = sort_->Apply(kept_))
      return core::unexpected(error);
  }
  if (!take_)
    return std::move(kept_);
  // A start past the last match is an empty page, not an error.
  if (skip_ >= kept_.size())
    return std::vector<scim::prop::Resource>();
  std::vector<scim::prop::Resource> page;
  // Take is first limited to what is held, so that adding skip cannot overflow for a huge count.
  // With 25 kept, skip 20 and take 10, the end is 25 and the page has 5.
  const std::size_t end = std::min(kept_.size(), skip_ + std::min(*take_, kept_.size()));
  for (std::size_t i = skip_; i < end; ++i)
    page.push_back(std::move(kept_[i]));
  return page;
}

// Reads the selected rows piece by piece and stops when `each` returns false or an error. An
// everyRow selection has neither ids nor condition and so walks the whole table.
core::Error walkSelection(const Selection& selection, const ReadRows& read, const EachBatch& each) {
  if (selection.ids) {
    const std::vector<std::int64_t>& ids = *selection.ids;
    // ORDER BY sorts within one chunk only, so the walk as a whole is in id order only when
    // selection.ids is ascending.
    for (std::size_t first = 0; first < ids.size(); first += kReadBatch) {
      const auto begin = ids.begin() + static_cast<std::ptrdiff_t>(first);
      const std::vector<std::int64_t> chunk(
          begin, begin + static_cast<std::ptrdiff_t>(std::min(kReadBatch, ids.size() - first)));
      auto batch =
          read(" WHERE id IN (" + placeholders(1, chunk.size()) + ") ORDER BY id", idParams(chunk));
      if (!batch)
        return batch.error();
      auto more = each(std::move(batch->resources));
      if (!more)
        return more.error();
      if (!*more)
        break;
    }
    return core::Success();
  }
  const std::string limit = " ORDER BY id LIMIT " + std::to_string(kReadBatch);
  // The next batch starts after the last id seen, not at an offset, so rows added or deleted
  // between two batches do not make others be skipped or read twice.
  std::optional<std::int64_t> after;
  for (;;) {
    std::string where;
    tools::db::Params params;
    // The condition's value is pushed first and is $1, which makes the last id $2, or $1 when
    // there is no condition. The parentheses keep an OR inside the condition from mixing with the
    // AND that follows.
    if (selection.condition) {
      where = " WHERE (" + selection.condition->sql + ")";
      params.push_back(selection.condition->value);
    }
    if (after) {
      params.push_back(*after);
      where += (where.empty() ? " WHERE id > $" : " AND id > $") + std::to_string(params.size());
    }
    auto batch = read(where + limit, params);
    if (!batch)
      return batch.error();
    if (batch->rows == 0)
      break;
    after = batch->lastId;
    const std::size_t rows = batch->rows;
    auto more = each(std::move(batch->resources));
    if (!more)
      return more.error();
    // A short batch is the last one. When the table's size is an exact multiple of the batch, one
    // more read finds no rows and ends the loop above.
    if (!*more || rows < kReadBatch)
      break;
  }
  return core::Success();
}

namespace {

// Counts over at most this many proposed rows keep them for the listing that follows.
constexpr std::size_t kKeptFromCount = 32;

// The key of a listing without page, sort or projection. count() stores under it and query() looks
// there, so both have to build it the same way.
std::string wholeListingKey(const std::string& filter, bool rootAccess) {
  return getQueryCacheKey(filter, std::nullopt, std::nullopt, std::nullopt, rootAccess);
}

// The index is let go before any row is read, so that writes wait for no read.
core::Result<Selection> selectionOf(const Reads& reads, const lookup::Plan& plan,
                                    std::optional<Directory::Lookup> index,
                                    const std::string& filter) {
  // Without an index the database narrows the rows by SQL where the filter allows it; with one, no
  // SQL condition is made and the ids do the narrowing.
  if (!index)
    return selectionFor(plan, *reads.type, nullptr, reads.condition(filter));
  const lookup::LeafIds leaf = reads.leaf(*index);
  return selectionFor(plan, *reads.type, &leaf, std::nullopt);
}

// The checked filter and the rows it may select.
core::Result<std::pair<lookup::Plan, Selection>> plannedOf(const Reads& reads,
                                                           const std::string& filter,
                                                           std::optional<Directory::Lookup> index) {
  // A malformed filter fails here, before any row is read.
  auto plan = lookup::planFor(filter, reads.type);
  if (!plan)
    return core::unexpected(plan.error());
  auto selection = selectionOf(reads, *plan, std::move(index), filter);
  if (!selection)
    return core::unexpected(selection.error());
  return std::make_pair(std::move(*plan), std::move(*selection));
}

// None, either without a directory or when Read() gives no index, sends the caller down the SQL
// path.
std::optional<Directory::Lookup> indexOf(const Reads& reads) {
  return reads.directory != nullptr ? reads.directory->Read() : std::nullopt;
}

}  // namespace

// The generation is taken before anything is read: taken later, it could make a count look newer
// than a change that the count had missed.
core::Result<std::int64_t> count(const Reads& reads, bool rootAccess, const std::string& filter) {
  const std::uint64_t readSince = reads.cache->Generation();
  std::optional<Directory::Lookup> index = indexOf(reads);
  const std::string key = getCountCacheKey(filter, rootAccess);
  if (auto cached = reads.cache->GetCount(key))
    return *cached;
  auto planned = plannedOf(reads, filter, std::move(index));
  if (!planned)
    return core::unexpected(planned.error());
  const lookup::Plan* plan = &planned->first;
  const Selection* selection = &planned->second;
  std::int64_t total = 0;
  if (selection->everyRow) {
    auto rows = countRows(*reads.db, reads.table);
    if (!rows)
      return rows;
    total = *rows;
  } else {
    // A count over the few rows the index proposed keeps what it read as the whole listing
    // of the filter: the services list right after they count, and read nothing again.
    const bool keep = selection->ids && selection->ids->size() <= kKeptFromCount;
    // Without sort or pagination the Listing keeps every match, so finish() returns the whole
    // listing; with more than 32 proposed rows, or none proposed by the index, it only counts.
    Listing listing(*plan, std::nullopt, std::nullopt, !keep);
    if (core::Error error =
            reads.batches(*selection, [&](Batch batch) { return listing.add(std::move(batch)); }))
      return core::unexpected(error);
    total = listing.matched();
    if (keep) {
      auto whole = listing.finish();
      if (!whole)
        return core::unexpected(whole.error());
      // Nothing else holds these resources: the cache takes them as they are.
      if (whole->size() <= ResourceCache::kMaxResources)
        reads.cache->SetResources(wholeListingKey(filter, rootAccess),
                                  std::make_shared<const Batch>(std::move(*whole)), readSince);
    }
  }
  // The count is stored even when the listing was not, so a repeated count reads no rows.
  reads.cache->SetCount(key, total, readSince);
  return total;
}

core::Result<Batch> query(const Reads& reads, bool rootAccess, const std::string& filter,
                          const std::optional<scim::crud::Sort>& sort,
                          const std::optional<scim::crud::Pagination>& pagination,
                          const std::optional<scim::crud::Projection>& projection) {
  const std::uint64_t readSince = reads.cache->Generation();
  // Asked for before the cache: when the index learns of another process's change, the caches are
  // emptied, and the look-up below must not find what was kept from before it.
  std::optional<Directory::Lookup> index = indexOf(reads);
  const std::string key = getQueryCacheKey(filter, pagination, sort, projection, rootAccess);
  if (auto cached = cachedListing(*reads.cache, key, sort))
    return std::move(*cached);
  // Unsorted, a page is a part of the whole listing in id order, whatever the projection
  // (applied when the answer is written).
  if (!sort) {
    // Cuts the page from a kept whole listing. StartIndex 3 and Count 2 over 5 resources give
    // first 2 and end 4, the third and fourth. A start past the end gives first equal to the size,
    // and so an empty page.
    if (auto whole = reads.cache->GetResources(wholeListingKey(filter, rootAccess))) {
      const Batch& all = **whole;
      std::size_t first = 0;
      std::size_t end = all.size();
      if (pagination) {
        first = std::min(all.size(), static_cast<std::size_t>(
                                         std::max<std::int64_t>(pagination->StartIndex, 1) - 1));
        end = first + std::min(all.size() - first, static_cast<std::size_t>(std::max<std::int64_t>(
                                                       pagination->Count, 0)));
      }
      Batch page;
      for (std::size_t i = first; i < end; ++i)
        page.push_back(all[i].Clone());
      return page;
    }
  }
  auto planned = plannedOf(reads, filter, std::move(index));
  if (!planned)
    return core::unexpected(planned.error());
  const lookup::Plan* plan = &planned->first;
  const Selection* selection = &planned->second;
  Batch page;
  if (selection->everyRow && !sort && pagination) {
    // Every row in id order: the database cuts the page.
    auto rows = reads.page(std::max<std::int64_t>(pagination->StartIndex, 1) - 1,
                           std::max<std::int64_t>(pagination->Count, 0));
    if (!rows)
      return rows;
    page = std::move(*rows);
  } else {
    // Sorted listings of every row come here too: the order is worked out on the resources, not by
    // the database.
    Listing listing(*plan, sort, pagination, false);
    if (core::Error error =
            reads.batches(*selection, [&](Batch batch) { return listing.add(std::move(batch)); }))
      return core::unexpected(error);
    auto finished = listing.finish();
    if (!finished)
      return finished;
    page = std::move(*finished);
  }
  cacheListing(*reads.cache, key, page, readSince);
  return page;
}

// Returns the total of the matches and one page of them from a single walk, where count() and
// query() would each make their own.
core::Result<scim::db::Found> search(const Reads& reads, bool rootAccess, const std::string& filter,
                                     const std::optional<scim::crud::Sort>& sort,
                                     const std::optional<scim::crud::Pagination>& pagination,
                                     const std::optional<scim::crud::Projection>& projection) {
  // Only a count of exactly 0 asks for the total alone; a negative one goes through the listing
  // path and yields an empty page.
  const bool countOnly = pagination && pagination->Count == 0;
  const std::uint64_t readSince = reads.cache->Generation();
  std::optional<Directory::Lookup> index = indexOf(reads);
  const std::string countKey = getCountCacheKey(filter, rootAccess);
  const std::string listKey = getQueryCacheKey(filter, pagination, sort, projection, rootAccess);
  scim::db::Found found;
  const std::optional<std::int64_t> cachedCount = reads.cache->GetCount(countKey);
  // A kept listing is used only along with a kept count, because the answer needs the total as
  // well and the page cannot supply it.
  if (cachedCount) {
    found.total = *cachedCount;
    if (countOnly)
      return found;
    if (auto cached = cachedListing(*reads.cache, listKey, sort)) {
      found.resources = std::move(*cached);
      return found;
    }
  }
  auto planned = plannedOf(reads, filter, std::move(index));
  if (!planned)
    return core::unexpected(planned.error());
  const lookup::Plan& plan = planned->first;
  const Selection& selection = planned->second;
  if (selection.everyRow && (countOnly || (!sort && pagination))) {
    // Every row: the database counts them, and cuts a page in id order.
    if (cachedCount) {
      found.total = *cachedCount;
    } else {
      auto rows = countRows(*reads.db, reads.table);
      if (!rows)
        return core::unexpected(rows.error());
      found.total = *rows;
    }
    if (!countOnly) {
      auto page = reads.page(std::max<std::int64_t>(pagination->StartIndex, 1) - 1,
                             std::max<std::int64_t>(pagination->Count, 0));
      if (!page)
        return core::unexpected(page.error());
      found.resources = std::move(*page);
    }
  } else {
    // Counts on after the page is full (the last argument), since the total has to cover the
    // matches behind the page.
    Listing listing(plan, sort, pagination, countOnly, true);
    if (core::Error error =
            reads.batches(selection, [&](Batch batch) { return listing.add(std::move(batch)); }))
      return core::unexpected(error);
    found.total = listing.matched();
    if (!countOnly) {
      auto page = listing.finish();
      if (!page)
        return core::unexpected(page.error());
      found.resources = std::move(*page);
    }
  }
  // Stored whatever happens to the listing, so the next page of the same filter finds its total
  // ready.
  reads.cache->SetCount(countKey, found.total, readSince);
  // A listing is kept once it is asked for a second time: one asked once (a client walking
  // all users) would only push out those asked again and again.
  if (!countOnly && reads.cache->Admit(listKey))
    cacheListing(*reads.cache, listKey, found.resources, readSince);
  return found;
}

core::Error setLocation(scim::prop::Resource& resource, const scim::spec::ResourceType& type,
                        const std::string& id) {
  // With an endpoint of "/Users" and the id "7" the location is "/Users/7", a path without a host.
  return setAt(resource, {"meta", "location"}, scim::prop::RawValue(type.Endpoint() + "/" + id));
}

// Walks down the named attributes and replaces the value at the end. The single steps are not
// checked: a failure on the way shows in the navigator's error, which is read once at the end.
core::Error setAt(scim::prop::Resource& resource, std::initializer_list<std::string_view> steps,
                  scim::prop::RawValue value) {
  auto navigator = resource.Navigator();
  for (std::string_view step : steps)
    navigator.Dot(step);
  navigator.Replace(std::move(value));
  return navigator.Error();
}

// The counterpart of setAt, with the same single check of the navigator's error after the last
// step.
core::Error unsetAt(scim::prop::Resource& resource, std::initializer_list<std::string_view> steps) {
  auto navigator = resource.Navigator();
  for (std::string_view step : steps)
    navigator.Dot(step);
  navigator.Delete();
  return navigator.Error();
}

}  // namespace idcrest::store
