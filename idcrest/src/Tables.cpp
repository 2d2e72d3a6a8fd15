/*
 * Returns only the seconds of a parsed RFC 3339 text; a text that does not parse gives an error
 * that quotes it.
 */
#include <idcrest/Tables.hpp>

#include <tools_common/Database.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Quote.hpp>

namespace idcrest {

core::Result<std::int64_t> ReadDateTime(std::string_view text) {
  auto parsed = tools::db::parseRfc3339(text);
  if (!parsed)
    return core::unexpected(tools::newError(
        "parsing time " + tools::quote(text) + ": not an RFC 3339 date-time", ERROR_LOCATION));
  return parsed->seconds;
}

}  // namespace idcrest
