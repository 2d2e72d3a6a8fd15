// Error helpers shared by the crypto sources.

#ifndef SHARED_CORE_SRC_SYSTEM_CRYPTO_ERRORS_HPP
#define SHARED_CORE_SRC_SYSTEM_CRYPTO_ERRORS_HPP

#include <string>

#include <boost/system/errc.hpp>

#include <shared_core/Error.hpp>

namespace core::system::crypto {

// Argument errors of the crypto layer: "generic" EINVAL with `message`.
inline Error invalidArgumentError(const std::string& message, const ErrorLocation& location) {
  return Error(boost::system::errc::make_error_code(boost::system::errc::invalid_argument), message,
               location);
}

}  // namespace core::system::crypto

#endif  // SHARED_CORE_SRC_SYSTEM_CRYPTO_ERRORS_HPP
