// The body of a request sent with "Transfer-Encoding: chunked", decoded as its bytes arrive:
// each chunk's hexadecimal size, its data and CRLF, the last chunk, and the trailer lines,
// which are read and dropped. A size line holds the digits and well-formed extensions only
// (";name", ";name=token" or ';name="quoted"', blanks around ";" and "=" but never at the end
// of the line: "5 " and "5;a " are malformed); a trailer line is a field line ("name:value",
// no control bytes but tab). Lines end in CRLF; a size line and the trailer section have
// bounds of their own, so no part of the framing grows without end.

#ifndef HTTP_SERVER_CHUNKED_REQUEST_BODY_HPP
#define HTTP_SERVER_CHUNKED_REQUEST_BODY_HPP

#include <cstddef>
#include <cstdint>

#include <core/http/Message.hpp>

namespace core::http {

class ChunkedRequestBody {
 public:
  enum class Outcome {
    NeedMore,   // every byte was taken; the body goes on
    Complete,   // the body ended; `used` says where
    Malformed,  // the framing is broken
    TooLarge,   // the body would pass `limit` (known from a chunk's size, before its data)
  };

  // The longest size line (size, extensions and CRLF) and trailer section taken.
  static constexpr std::size_t kMaxSizeLine = 4096;
  static constexpr std::size_t kMaxTrailers = 65536;

  // Appends the data found in [begin, end) to the body of `message`, which may hold at most
  // `limit` bytes. `used` gets the number of bytes read; after Complete the rest is not part
  // of the body. Once it has ended (any outcome but NeedMore) it takes nothing more and
  // gives the same outcome again.
  Outcome feed(const char* begin, const char* end, std::uint64_t limit, Message& message,
               std::size_t& used);

 private:
  // The states of a size line come first and in this order (feed counts their bytes).
  enum class State {
    Size,
    BeforeSemicolon,
    ExtensionNameStart,
    ExtensionName,
    AfterExtensionName,
    ExtensionValueStart,
    TokenValue,
    QuotedValue,
    QuotedPair,
    AfterExtension,
    SizeLineFeed,
    Data,
    DataCarriageReturn,
    DataLineFeed,
    TrailerStart,
    TrailerName,
    TrailerValue,
    TrailerLineFeed,
    FinalLineFeed,
    Ended,
  };

  Outcome end(Outcome outcome);

  State state_ = State::Size;
  Outcome ended_ = Outcome::NeedMore;
  std::uint64_t chunkSize_ = 0;
  std::uint64_t dataLeft_ = 0;
  std::size_t sizeDigits_ = 0;
  std::size_t lineBytes_ = 0;
  std::size_t trailerBytes_ = 0;
};

}  // namespace core::http

#endif  // HTTP_SERVER_CHUNKED_REQUEST_BODY_HPP
