#include <core/http/ResponseParser.hpp>

#include <istream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/streambuf.hpp>
#include <boost/system/errc.hpp>

#include <core/http/Message.hpp>
#include <core/http/Response.hpp>

namespace core::http {

namespace {

constexpr const char* kWhitespace = " \t\r\n\v\f";

std::string_view readable(const boost::asio::streambuf& buffer) {
  auto data = buffer.data();
  return std::string_view(static_cast<const char*>(data.data()), data.size());
}

// The first line of the buffer without its line feed, consumed with it; the whole buffer
// when no line feed has arrived.
std::string takeLine(boost::asio::streambuf* buffer) {
  std::string_view text = readable(*buffer);
  std::size_t end = text.find('\n');
  std::string line(text.substr(0, end));
  buffer->consume(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

std::string trim(const std::string& text) {
  std::size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::string::npos)
    return std::string();
  std::size_t last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

int versionDigit(const std::string& token, std::size_t index) {
  char c = token[index];
  if (c < '0' || c > '9')
    throw std::invalid_argument("not a decimal digit in http version " + token);
  return c - '0';
}

}  // namespace

Error ResponseParser::parseStatusLine(boost::asio::streambuf* buffer, Response* response) {
  // The line is cut at its line feed first, so that a status line without a reason phrase
  // cannot take the next header line as its phrase.
  std::istringstream line(takeLine(buffer));
  std::string version;
  int code = 0;
  if (!(line >> version) || !(line >> code))
    return systemError(boost::system::errc::protocol_error, ERROR_LOCATION);
  response->setStatusCode(code);
  std::string message;
  std::getline(line, message);
  response->setStatusMessage(trim(message));

  if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0) {
    return systemError(boost::system::errc::protocol_error, "Bad http version: " + version,
                       ERROR_LOCATION);
  }
  response->setHttpVersion(versionDigit(version, 5), versionDigit(version, 7));
  return Success();
}

void ResponseParser::parseHeaders(boost::asio::streambuf* buffer, Response* response) {
  std::istream stream(buffer);
  Headers headers;
  http::parseHeaders(stream, &headers);
  for (const Header& header : headers)
    response->addHeader(header);
}

void ResponseParser::appendBody(boost::asio::streambuf* buffer, Response* response) {
  std::string_view text = readable(*buffer);
  response->appendBody(text.data(), text.size());
  buffer->consume(text.size());
}

}  // namespace core::http
