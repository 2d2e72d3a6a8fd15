// Turns the bytes an HTTP client has received into the fields of a response: the status
// line, the header block and body bytes, each consumed from the front of the buffer.

#ifndef CORE_HTTP_RESPONSE_PARSER_HPP
#define CORE_HTTP_RESPONSE_PARSER_HPP

#include <boost/asio/basic_streambuf_fwd.hpp>

#include <shared_core/Error.hpp>

namespace core::http {

class Response;

class ResponseParser {
 public:
  ResponseParser() = delete;

  // Consumes one line: version token, status code, then the rest of the line as the reason
  // phrase (trimmed, possibly empty). A line without a token or a numeric code is a protocol
  // error (71); a token that is not "HTTP/" and three characters is one with the description
  // "Bad http version: <token>". Throws when a version character is not a digit.
  static Error parseStatusLine(boost::asio::basic_streambuf<>* buffer, Response* response);
  // Consumes the header block up to and including its empty line; headers are added in
  // order, duplicates kept.
  static void parseHeaders(boost::asio::basic_streambuf<>* buffer, Response* response);
  // Moves every byte of the buffer to the end of the body.
  static void appendBody(boost::asio::basic_streambuf<>* buffer, Response* response);
};

}  // namespace core::http

#endif  // CORE_HTTP_RESPONSE_PARSER_HPP
