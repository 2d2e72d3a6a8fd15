// Feeding a request parser as its users do: byte by byte through the head state machine, and
// read by read through parse() with the resumes a connection makes.

#ifndef HTTP_SERVER_TESTS_PARSER_FEEDING_HPP
#define HTTP_SERVER_TESTS_PARSER_FEEDING_HPP

#include <cstddef>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <core/http/Request.hpp>
#include <http_server/RequestParser.hpp>

namespace core::http {

inline const char* statusName(RequestParser::status status) {
  switch (status) {
    case RequestParser::incomplete:
      return "incomplete";
    case RequestParser::headers_parsed:
      return "headers_parsed";
    case RequestParser::form_data_waiting:
      return "form_data_waiting";
    case RequestParser::complete:
      return "complete";
    case RequestParser::form_complete:
      return "form_complete";
    case RequestParser::error:
      return "error";
  }
  return "?";
}

// gtest prints status values by name.
inline void PrintTo(RequestParser::status status, std::ostream* out) {
  *out << statusName(status);
}

}  // namespace core::http

namespace test_support {

using core::http::Request;
using core::http::RequestParser;

// Where consume() stopped: the first result other than Incomplete and the index of its byte,
// or Incomplete and the input's length.
struct ConsumeOutcome {
  RequestParser::status status = RequestParser::Incomplete;
  std::size_t at = 0;
};

inline ConsumeOutcome consumeAll(RequestParser& parser, Request& request, std::string_view input) {
  for (std::size_t i = 0; i < input.size(); ++i) {
    const RequestParser::status status = parser.consume(request, input[i]);
    if (status != RequestParser::Incomplete)
      return {status, i};
  }
  return {RequestParser::Incomplete, input.size()};
}

// Reads of one connection: `input` cut at `cuts` (ascending offsets).
inline std::vector<std::string_view> splitInput(std::string_view input,
                                                const std::vector<std::size_t>& cuts) {
  std::vector<std::string_view> reads;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    reads.push_back(input.substr(from, cut - from));
    from = cut;
  }
  reads.push_back(input.substr(from));
  return reads;
}

// What a connection gets out of a sequence of reads.
struct FeedOutcome {
  RequestParser::status status = RequestParser::incomplete;
  std::optional<std::string> exceptionText;    // set when parse() threw
  std::vector<RequestParser::status> results;  // every parse() result, in order
};

// One read as a connection handles it: after headers_parsed (the server accepted the head)
// and after form_data_waiting (the upload handler asked to go on) the same read is parsed
// again; any other result ends the read. `maxCalls` bounds a handler that never accepts.
inline RequestParser::status parseRead(RequestParser& parser, Request& request,
                                       std::string_view read, FeedOutcome& outcome,
                                       int maxCalls = 1000) {
  RequestParser::status status = RequestParser::incomplete;
  for (int call = 0; call < maxCalls; ++call) {
    status = parser.parse(request, read.data(), read.data() + read.size());
    outcome.results.push_back(status);
    if (status != RequestParser::headers_parsed && status != RequestParser::form_data_waiting)
      break;
  }
  return status;
}

// Feeds the reads until one ends the request; a standard exception ends it too.
inline FeedOutcome feedReads(RequestParser& parser, Request& request,
                             const std::vector<std::string_view>& reads) {
  FeedOutcome outcome;
  try {
    for (std::string_view read : reads) {
      outcome.status = parseRead(parser, request, read, outcome);
      if (outcome.status != RequestParser::incomplete)
        break;
    }
  } catch (const std::exception& e) {
    outcome.exceptionText = e.what();
  }
  return outcome;
}

}  // namespace test_support

#endif  // HTTP_SERVER_TESTS_PARSER_FEEDING_HPP
