// What the user service expects of the product database's tables: the channel it listens on,
// the tables a user's deletion clears, and how stored date-times are read.

#ifndef IDCREST_TABLES_HPP
#define IDCREST_TABLES_HPP

#include <cstdint>
#include <string>
#include <string_view>

#include <shared_core/Result.hpp>

namespace idcrest {

inline constexpr const char* kUsersUpdatedChannel = "licensed_users_updated";

// A `created` or `last_modified` value as the database handle renders it (RFC 3339, optional
// fraction, "Z" or an offset) in whole seconds since 1970; the fraction is dropped. Any other
// text fails the read.
core::Result<std::int64_t> ReadDateTime(std::string_view text);

}  // namespace idcrest

#endif  // IDCREST_TABLES_HPP
