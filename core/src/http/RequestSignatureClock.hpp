// The verification with the verifier's clock passed in, so that the freshness window can be
// checked at exact second boundaries.

#ifndef CORE_SRC_HTTP_REQUEST_SIGNATURE_CLOCK_HPP
#define CORE_SRC_HTTP_REQUEST_SIGNATURE_CLOCK_HPP

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/http/RequestSignature.hpp>

namespace server_core::sessions {

// How far the "Date" of a request may lie from the verifier's clock, either way.
constexpr long kMaxDateSkewSeconds = 900;

Error verifyRequestSignatureAt(const std::string& publicKey, const std::string& expectedUser,
                               const core::http::Request& request, bool signUser,
                               const boost::posix_time::ptime& now);

}  // namespace server_core::sessions

#endif  // CORE_SRC_HTTP_REQUEST_SIGNATURE_CLOCK_HPP
