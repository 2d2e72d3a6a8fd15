/*
 * Turns the query string and headers of a SCIM request into projection, query and version-match
 * values, and writes resources, lists and errors back as JSON. On the way in, the raw query is
 * split into a map, and the readers of single parameters work on that map. On the way out, the
 * body is put together completely in a string before the writer is touched, so a serialisation
 * failure returns its error while nothing has been written yet. No state is kept between calls;
 * both search overloads share one list writer.
 */
#include <scim/handlerutil/HandlerUtil.hpp>

#include <algorithm>
#include <charconv>
#include <map>

#include <core/http/Util.hpp>
#include <tools_common/Errors.hpp>

#include <scim/json/Serialize.hpp>
#include <scim/schema/Errors.hpp>

#include <shared_core/SafeConvert.hpp>
#include "json/Unquote.hpp"

namespace scim::handlerutil {
namespace {

constexpr const char* kListResponseSchema = "urn:ietf:params:scim:api:messages:2.0:ListResponse";
constexpr const char* kErrorSchema = "urn:ietf:params:scim:api:messages:2.0:Error";

constexpr std::string_view kBlanks = " \t\n\v\f\r";

// Gives a view into the same characters, so the text passed in must outlive the result.
std::string_view trim(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(kBlanks);
  // Text of blanks alone has no first character to keep, and npos as a start position would make
  // substr throw. Otherwise a last character exists too: for " a b " begin is 1, the last is 3,
  // and the length is 3.
  if (begin == std::string_view::npos)
    return std::string_view();
  return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

// The query's parameters, each with its first value. Pairs are separated by "&"; a pair
// holding a ";" or a malformed escape is skipped; a pair without "=" has an empty value.
std::map<std::string, std::string, std::less<>> parseQuery(std::string_view query) {
  std::map<std::string, std::string, std::less<>> parameters;
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    // The last pair has no "&" after it. The npos case is kept apart because npos + 1 wraps to 0,
    // which would hand back the same query and never end the loop.
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos)
      continue;
    const std::size_t equals = pair.find('=');
    std::optional<std::string> key = core::http::util::percentDecode(pair.substr(0, equals), true);
    std::optional<std::string> value = core::http::util::percentDecode(
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
    if (!key || !value)
      continue;
    // try_emplace leaves an existing entry alone, which is what makes the first of several equal
    // names win: "count=5&count=9" gives 5.
    parameters.try_emplace(std::move(*key), std::move(*value));
  }
  return parameters;
}

using Parameters = std::map<std::string, std::string, std::less<>>;

// An empty value counts as absent.
std::optional<std::string> parameter(const Parameters& parameters, std::string_view name) {
  auto found = parameters.find(name);
  if (found == parameters.end() || found->second.empty())
    return std::nullopt;
  return found->second;
}

// Splits at each comma after trimming the ends of the whole value. The result has at least one
// part, since text without a comma is returned as a single part.
std::vector<std::string> splitPaths(std::string_view value) {
  std::vector<std::string> parts;
  const std::string_view trimmed = trim(value);
  std::size_t begin = 0;
  while (true) {
    const std::size_t comma = trimmed.find(',', begin);
    // Without a further comma, comma is npos and the length npos - begin is still larger than what
    // is left, so substr takes the rest of the text.
    parts.emplace_back(trimmed.substr(begin, comma - begin));
    if (comma == std::string_view::npos)
      return parts;
    begin = comma + 1;
  }
}

// A decimal integer with an optional sign.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  // from_chars accepts a minus but no plus, so one plus is removed by hand; "+5" gives 5 and "++5"
  // gives nothing.
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  if (text.empty() || text.front() == '+')
    return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the text and fit 64 bits: "5x" stops before the end, and a value out of
  // range sets the error.
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// Fills the projection from at most one of the two parameters. Without either, out ends up empty
// and the call succeeds.
core::Error projectionOf(const Parameters& parameters, std::optional<crud::Projection>& out) {
  // Clears what the caller may have left in out, as an empty projection is how the absence of both
  // parameters is told.
  out.reset();
  if (std::optional<std::string> attributes = parameter(parameters, "attributes")) {
    out.emplace();
    out->Attributes = splitPaths(*attributes);
  }
  if (std::optional<std::string> excluded = parameter(parameters, "excludedAttributes")) {
    // splitPaths returns at least one part, so once attributes was given this list is not empty
    // and a second parameter is refused.
    if (out && !out->Attributes.empty())
      return tools::wrap(spec::ErrInvalidSyntax,
                         "only one of attributes and excludedAttributes may be specified",
                         ERROR_LOCATION);
    out.emplace();
    out->ExcludedAttributes = splitPaths(*excluded);
  }
  return core::Success();
}

// Whether the header's value, trimmed, is "*" or lists the version. The value is a list of
// entity tags (W/"..." or "...") separated by commas and blanks; a tag is taken whole up to
// its closing quote, so a comma inside one does not split it, and compared byte for byte
// with the version, as the ETag header sent it. An item that is no entity tag (a client
// that sends a bare version) is taken up to the next comma and compared trimmed.
bool listsVersion(const std::string& header, const std::string& version) {
  const std::string_view value = trim(header);
  if (value == "*")
    return true;
  std::size_t at = 0;
  while (at < value.size()) {
    // Skips the separators before an item. For W/"1", W/"2" the first item spans 0 to 5, and the
    // next search passes the comma and blank to begin at 7.
    const std::size_t begin = value.find_first_not_of(std::string_view(", \t", 3), at);
    if (begin == std::string_view::npos)
      return false;
    // The weak prefix is only stepped over to find the opening quote; it stays part of the item,
    // so W/"1" and "1" are different versions here.
    const std::size_t quote = value.compare(begin, 2, "W/") == 0 ? begin + 2 : begin;
    std::size_t end;
    if (quote < value.size() && value[quote] == '"') {
      const std::size_t closing = value.find('"', quote + 1);
      // A tag without its closing quote runs to the end of the value, which makes it the last
      // item.
      end = closing == std::string_view::npos ? value.size() : closing + 1;
    } else {
      // The item starts at something other than a comma, so end lies beyond begin and the loop
      // moves forward even on malformed input.
      end = std::min(value.find(',', begin), value.size());
    }
    if (trim(value.substr(begin, end - begin)) == version)
      return true;
    at = end;
  }
  return false;
}

// A JSON string as the documents write it: besides the quote, the backslash and control
// characters, "<", ">", "&" and the line and paragraph separators are escaped, so that a
// document cannot be taken for markup; bytes that are not UTF-8 become U+FFFD.
void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t length = json::utf8SequenceLength(text, i);
    if (length == 0) {
      out += "\\ufffd";
      // Only the one bad byte is passed, so a valid sequence directly behind it is still copied,
      // and each bad byte gives its own replacement character.
      ++i;
      continue;
    }
    const std::string_view sequence = text.substr(i, length);
    if (sequence == "\xE2\x80\xA8")
      out += "\\u2028";
    else if (sequence == "\xE2\x80\xA9")
      out += "\\u2029";
    else
      out += sequence;
    i += length;
  }
  out += '"';
}

// A serialised resource embedded in a document: the same characters escaped as in
// appendString. They can only stand inside strings of valid JSON, so replacing them
// wherever they are keeps the document's meaning.
void appendEmbedded(std::string& out, std::string_view document) {
  for (std::size_t i = 0; i < document.size(); ++i) {
    const char c = document[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < document.size() && document[i + 1] == '\x80' &&
               (document[i + 2] == '\xA8' || document[i + 2] == '\xA9')) {
      out += document[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Two bytes are skipped here and the third by the loop's own increment, as the separator
      // takes three bytes in UTF-8.
      i += 2;
    } else {
      out += c;
    }
  }
}

// Builds the list document by asking serialize for each index below count, then sends it with
// status 200. The three numbers are written as given; they are not compared with count.
core::Error writeList(ResponseWriter& writer, std::int64_t totalResults, std::int64_t startIndex,
                      std::int64_t itemsPerPage,
                      const std::function<core::Result<std::string>(std::size_t)>& serialize,
                      std::size_t count) {
  std::string body = "{\"schemas\":[";
  appendString(body, kListResponseSchema);
  body += "],\"totalResults\":" + std::to_string(totalResults) +
          ",\"startIndex\":" + std::to_string(startIndex) +
          ",\"itemsPerPage\":" + std::to_string(itemsPerPage);
  // An empty list leaves the Resources member out altogether instead of writing an empty array.
  if (count > 0) {
    body += ",\"Resources\":[";
    for (std::size_t i = 0; i < count; ++i) {
      core::Result<std::string> document = serialize(i);
      if (!document)
        return document.error();
      if (i > 0)
        body += ',';
      // The document is already JSON, so it is added as it stands apart from the escapes;
      // appendString would turn it into one quoted string.
      appendEmbedded(body, *document);
    }
    body += ']';
  }
  body += "}\n";
  // Nothing goes to the writer before this point, so an error from serialize leaves the response
  // unstarted. Header, status and body then follow in the order HTTP sends them.
  writer.Header("Content-Type", kContentType);
  writer.WriteHeader(200);
  return writer.Write(body);
}

}  // namespace

core::Error GetRequestProjection(const Request& request,
                                 std::optional<crud::Projection>& projection) {
  return projectionOf(parseQuery(request.RawQuery()), projection);
}

// Replaces the whole query with what the request says. On an error the query may already hold the
// parameters read before the bad one, so it should be used only on success.
core::Error QueryRequestFromGet(const Request& request, service::QueryRequest& query) {
  query = service::QueryRequest();
  const Parameters parameters = parseQuery(request.RawQuery());
  if (std::optional<std::string> filter = parameter(parameters, "filter"))
    query.Filter = *filter;
  // sortOrder is looked at only when sortBy is present; a missing order is passed on as empty
  // text, not as a chosen direction.
  if (std::optional<std::string> sortBy = parameter(parameters, "sortBy"))
    query.Sort = crud::Sort{*sortBy, parameter(parameters, "sortOrder").value_or("")};
  const std::optional<std::string> startIndex = parameter(parameters, "startIndex");
  const std::optional<std::string> count = parameter(parameters, "count");
  if (startIndex || count) {
    // Either parameter alone creates the pagination, and the other keeps its value from here:
    // "count=10" gives StartIndex 1 and Count 10. With neither, Pagination stays unset.
    query.Pagination = crud::Pagination{1, 0};
    if (startIndex) {
      std::optional<std::int64_t> value = parseInteger(*startIndex);
      if (!value || *value < 1)
        return tools::wrap(spec::ErrInvalidSyntax, "parameter startIndex must be a 1-based integer",
                           ERROR_LOCATION);
      query.Pagination->StartIndex = *value;
    }
    if (count) {
      std::optional<std::int64_t> value = parseInteger(*count);
      if (!value || *value < 0)
        return tools::wrap(spec::ErrInvalidSyntax, "parameter count must be a non-negative integer",
                           ERROR_LOCATION);
      query.Pagination->Count = *value;
    }
  }
  return projectionOf(parameters, query.Projection);
}

// Returns a test to be run later against a resource. If-Match is looked at first, and when it is
// present If-None-Match is ignored.
service::MatchCriteria MatchCriteria(const Request& request) {
  // The header text is moved into the returned function, which therefore owns it and does not
  // depend on the request staying alive.
  if (std::optional<std::string> ifMatch = request.Header("If-Match"))
    return [tags = std::move(*ifMatch)](const prop::Resource& resource) {
      return listsVersion(tags, resource.MetaVersionOrEmpty());
    };
  // The inverse test: the resource passes when its version is not listed, so "*" lets none pass.
  if (std::optional<std::string> ifNoneMatch = request.Header("If-None-Match"))
    return [tags = std::move(*ifNoneMatch)](const prop::Resource& resource) {
      return !listsVersion(tags, resource.MetaVersionOrEmpty());
    };
  return [](const prop::Resource&) { return true; };
}

// Sets no status, so that choice stays with the caller. Serialising comes before the first header,
// and an error there leaves the writer untouched.
core::Error WriteResourceToResponse(ResponseWriter& writer, const prop::Resource& resource,
                                    const std::vector<json::Options>& options) {
  core::Result<std::string> body = json::Serialize(resource, options);
  if (!body)
    return body.error();
  writer.Header("Content-Type", kContentType);
  // Location and ETag are sent only when the resource has a value for them, so no empty header
  // goes out.
  if (const std::string location = resource.MetaLocationOrEmpty(); !location.empty())
    writer.Header("Location", location);
  if (const std::string version = resource.MetaVersionOrEmpty(); !version.empty())
    writer.Header("ETag", version);
  return writer.Write(*body);
}

core::Error WriteSearchResultToResponse(ResponseWriter& writer,
                                        const service::QueryResponse& result,
                                        const std::vector<json::Options>& options) {
  // The function handed over refers to result and options by reference, which holds because
  // writeList calls it only before returning.
  return writeList(
      writer, result.TotalResults, result.StartIndex, result.ItemsPerPage,
      [&](std::size_t i) { return json::Serialize(result.Resources[i], options); },
      result.Resources.size());
}

// For resources held elsewhere: the pointers are not owned here and are dereferenced unchecked, so
// each must point to a live object.
core::Error WriteSearchResultToResponse(ResponseWriter& writer, std::int64_t totalResults,
                                        std::int64_t startIndex, std::int64_t itemsPerPage,
                                        const std::vector<const json::Serializable*>& resources,
                                        const std::vector<json::Options>& options) {
  return writeList(
      writer, totalResults, startIndex, itemsPerPage,
      [&](std::size_t i) { return json::Serialize(*resources[i], options); }, resources.size());
}

core::Error WriteError(ResponseWriter& writer, const core::Error& error) {
  // Status and scimType need a catalogue error: the error itself, else its direct cause, else the
  // internal error. Deeper causes are not searched.
  const core::Error& cause = spec::isCatalogueError(error)              ? error
                             : spec::isCatalogueError(error.getCause()) ? error.getCause()
                                                                        : spec::ErrInternal;
  const int status = spec::errorStatus(cause);
  std::string body = "{\"schemas\":[";
  appendString(body, kErrorSchema);
  body += "],\"status\":" + std::to_string(status) + ",\"scimType\":";
  appendString(body, spec::errorType(cause));
  body += ",\"detail\":";
  // The detail comes from the error as passed in, not from the chosen cause, so the text added
  // while wrapping reaches the client.
  appendString(body, tools::errorText(error));
  body += '}';
  writer.Header("Content-Type", kContentType);
  writer.WriteHeader(status);
  return writer.Write(body);
}

}  // namespace scim::handlerutil
