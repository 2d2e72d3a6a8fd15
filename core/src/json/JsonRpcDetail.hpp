// Pieces of the JSON-RPC module that tests reach directly.

#ifndef CORE_JSON_JSON_RPC_DETAIL_HPP
#define CORE_JSON_JSON_RPC_DETAIL_HPP

#include <functional>

#include <shared_core/Error.hpp>

namespace core::json::detail {

// Runs one request parse; a standard exception escaping it becomes an InvalidJson error made
// at `location` with the exception's text as the property "exception".
Error guardRequestParse(const std::function<Error()>& parse, const ErrorLocation& location);

}  // namespace core::json::detail

#endif  // CORE_JSON_JSON_RPC_DETAIL_HPP
