// The thin layer between an HTTP server and the resource services: reads the SCIM query
// parameters and precondition headers of a request into service requests, and writes
// resources, list responses and errors back as SCIM documents. It sees the request and the
// response only through the two small interfaces below, so no HTTP library enters here.
// Every operation is a pure function of its arguments.

#ifndef SCIM_HANDLERUTIL_HANDLER_UTIL_HPP
#define SCIM_HANDLERUTIL_HANDLER_UTIL_HPP

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <shared_core/Error.hpp>

#include <scim/crud/Query.hpp>
#include <scim/json/Serialize.hpp>
#include <scim/prop/Resource.hpp>
#include <scim/service/Service.hpp>

namespace scim::handlerutil {

// What the helpers read of a request.
class Request {
 public:
  virtual ~Request() = default;
  // The URL's query string without the "?", still encoded.
  virtual std::string RawQuery() const = 0;
  // The first value of the header, its name matched without regard to case; nothing when
  // the request has none.
  virtual std::optional<std::string> Header(std::string_view name) const = 0;
};

// What the helpers need of a response.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Sets a header; only before the status line is sent.
  virtual void Header(const std::string& name, const std::string& value) = 0;
  // Sends the status line and the headers.
  virtual void WriteHeader(int status) = 0;
  // Sends body bytes, after a status line of 200 when none was sent yet.
  virtual core::Error Write(std::string_view bytes) = 0;
};

inline constexpr const char* kContentType = "application/scim+json";

// From "attributes" or "excludedAttributes", each trimmed and split at commas (the parts
// are not trimmed); nothing when neither is given. With both, `projection` keeps the
// attributes and "invalidSyntax: only one of attributes and excludedAttributes may be
// specified" is returned.
core::Error GetRequestProjection(const Request& request,
                                 std::optional<crud::Projection>& projection);

// Filter, sort, pagination (only when "startIndex" or "count" is given; start 1 and count 0
// by default) and projection. On an error `query` holds what was read before it.
core::Error QueryRequestFromGet(const Request& request, service::QueryRequest& query);

// The precondition of "If-Match" (wins when both are sent) or "If-None-Match" on the
// resource's meta.version, compared as plain text; always true without either.
service::MatchCriteria MatchCriteria(const Request& request);

// The resource with Content-Type, and Location and ETag from its meta when set; the status
// is the caller's (200 unless set before). A serialisation error is returned before anything
// is written.
core::Error WriteResourceToResponse(ResponseWriter& writer, const prop::Resource& resource,
                                    const std::vector<json::Options>& options = {});

// A ListResponse (status 200) of the result's counts and resources, followed by a line feed.
core::Error WriteSearchResultToResponse(ResponseWriter& writer,
                                        const service::QueryResponse& result,
                                        const std::vector<json::Options>& options = {});
// The same for documents that are not resources (the schemas, the resource types).
core::Error WriteSearchResultToResponse(ResponseWriter& writer, std::int64_t totalResults,
                                        std::int64_t startIndex, std::int64_t itemsPerPage,
                                        const std::vector<const json::Serializable*>& resources,
                                        const std::vector<json::Options>& options = {});

// A SCIM Error document with the status and type of the engine error that `error` is or
// wraps directly; any other error, one wrapped twice included, is 500 "internal". The detail
// is the whole text of `error`.
core::Error WriteError(ResponseWriter& writer, const core::Error& error);

}  // namespace scim::handlerutil

#endif  // SCIM_HANDLERUTIL_HANDLER_UTIL_HPP
