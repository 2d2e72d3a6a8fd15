#include "StoreSupport.hpp"

#include <algorithm>
#include <charconv>

#include <scim/crud/Operations.hpp>
#include <tools_common/Errors.hpp>

namespace idcrest::store {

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

core::Error retryable(const core::Error& error) {
  if (tools::db::isRetryable(error))
    return tools::db::RetryError(error);
  return error;
}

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

std::optional<std::string> RowReader::optionalText(std::size_t column) {
  const auto* held = value(column);
  return held != nullptr ? *held : std::nullopt;
}

std::string RowReader::textOrEmpty(std::size_t column) {
  return optionalText(column).value_or("");
}

std::int64_t RowReader::integer(std::size_t column) {
  const std::string held = text(column);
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

bool RowReader::boolean(std::size_t column) {
  return text(column) == "1";
}

std::vector<scim::prop::Resource> cloneAll(const std::vector<scim::prop::Resource>& resources) {
  std::vector<scim::prop::Resource> copies;
  copies.reserve(resources.size());
  for (const scim::prop::Resource& resource : resources)
    copies.push_back(resource.Clone());
  return copies;
}

core::Result<std::vector<scim::prop::Resource>> selectMatching(
    std::vector<scim::prop::Resource> resources, const std::string& filter) {
  if (filter.empty())
    return resources;
  std::vector<scim::prop::Resource> kept;
  for (scim::prop::Resource& resource : resources) {
    core::Result<bool> match = scim::crud::Evaluate(resource, filter);
    if (!match)
      return core::unexpected(match.error());
    if (*match)
      kept.push_back(std::move(resource));
  }
  return kept;
}

core::Result<std::vector<scim::prop::Resource>> sortAndPage(
    std::vector<scim::prop::Resource> resources, const std::optional<scim::crud::Sort>& sort,
    const std::optional<scim::crud::Pagination>& pagination) {
  if (resources.size() > 1 && sort) {
    if (core::Error error = sort->Apply(resources))
      return core::unexpected(error);
  }
  if (!pagination)
    return resources;
  const std::size_t start =
      static_cast<std::size_t>(std::max<std::int64_t>(pagination->StartIndex, 1) - 1);
  if (start >= resources.size())
    return std::vector<scim::prop::Resource>();
  const std::size_t count = static_cast<std::size_t>(std::max<std::int64_t>(pagination->Count, 0));
  const std::size_t end = std::min(resources.size(), start + std::min(count, resources.size()));
  std::vector<scim::prop::Resource> page;
  for (std::size_t i = start; i < end; ++i)
    page.push_back(std::move(resources[i]));
  return page;
}

core::Result<std::int64_t> countRows(tools::db::Database& db, const char* table,
                                     const std::optional<Condition>& condition) {
  const std::string sql = std::string("SELECT count(*) FROM ") + table;
  auto rows =
      condition ? db.Query(sql + " WHERE " + condition->sql, {condition->value}) : db.Query(sql);
  if (!rows)
    return core::unexpected(rows.error());
  RowReader row(*rows, 0, table);
  const std::int64_t count = row.integer(0);
  if (row.error())
    return core::unexpected(row.error());
  return count;
}

core::Result<std::int64_t> countMatching(const std::vector<scim::prop::Resource>& resources,
                                         const std::string& filter) {
  std::int64_t count = 0;
  for (const scim::prop::Resource& resource : resources) {
    core::Result<bool> match = scim::crud::Evaluate(resource, filter);
    if (!match)
      return core::unexpected(match.error());
    count += *match ? 1 : 0;
  }
  return count;
}

std::optional<std::vector<scim::prop::Resource>> cachedListing(
    const ResourceCache& cache, const std::string& key,
    const std::optional<scim::crud::Sort>& sort) {
  auto cached = cache.GetResources(key);
  if (!cached)
    return std::nullopt;
  std::vector<scim::prop::Resource> copies = cloneAll(**cached);
  // Sorting copies a second time cannot fail where the first sort succeeded.
  if (copies.size() > 1 && sort)
    (void)sort->Apply(copies);
  return copies;
}

core::Result<std::vector<scim::prop::Resource>> finishListing(
    ResourceCache& cache, const std::string& key, std::vector<scim::prop::Resource> resources,
    const std::string& filter, const std::optional<scim::crud::Sort>& sort,
    const std::optional<scim::crud::Pagination>& pagination) {
  auto selected = selectMatching(std::move(resources), filter);
  if (!selected)
    return selected;
  auto page = sortAndPage(std::move(*selected), sort, pagination);
  if (!page)
    return page;
  cache.SetResources(key,
                     std::make_shared<const std::vector<scim::prop::Resource>>(cloneAll(*page)));
  return page;
}

core::Error setList(scim::prop::Resource& resource, const std::string& path,
                    scim::prop::RawValue::List list) {
  return scim::crud::Replace(resource, path, scim::prop::RawValue(std::move(list)));
}

}  // namespace idcrest::store
