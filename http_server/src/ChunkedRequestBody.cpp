/*
 * Decodes a chunked HTTP body one byte at a time, except for chunk data, which is appended to the
 * message in blocks. The state, counters and partial size live in members, so input may be split
 * between calls at any byte. Each chunk runs from size line to data to CRLF and back; a zero size
 * leads to the trailers and the final blank line. The first Complete, Malformed or TooLarge is
 * final, and later calls repeat it without consuming anything.
 */
#include <http_server/ChunkedRequestBody.hpp>

#include <algorithm>
#include <limits>

#include <shared_core/SafeConvert.hpp>

namespace core::http {

namespace {

bool isBlank(unsigned char c) {
  return c == ' ' || c == '\t';
}

// The characters HTTP allows in a token. The ranges are spelled out so that the result does not
// depend on the locale, as isalnum would.
bool isToken(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
    return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Visible characters and the bytes above 0x7F (obs-text).
bool isVisible(unsigned char c) {
  return (c > 0x20 && c < 0x7F) || c >= 0x80;
}

}  // namespace

ChunkedRequestBody::Outcome ChunkedRequestBody::end(Outcome outcome) {
  state_ = State::Ended;
  ended_ = outcome;
  return outcome;
}

// On return, used is the number of bytes taken from this input. After Complete it stops just past
// the last line feed, so what follows, such as a pipelined request, is left to the caller. After
// Malformed it includes the byte that was refused. Empty input gives NeedMore with used at 0,
// unless the body has already ended.
ChunkedRequestBody::Outcome ChunkedRequestBody::feed(const char* begin, const char* end,
                                                     std::uint64_t limit, Message& message,
                                                     std::size_t& used) {
  const char* at = begin;
  auto stop = [&](Outcome outcome) {
    used = static_cast<std::size_t>(at - begin);
    return this->end(outcome);
  };
  while (at != end && state_ != State::Ended) {
    const char c = *at;
    if (state_ == State::Data) {
      // Takes what is there, up to the end of the chunk: with 5 bytes left and 3 at hand, 3 are
      // appended and 2 stay due. The minimum is taken in 64 bits so that a large dataLeft_ isn't
      // cut down first where size_t is narrower.
      const std::size_t take = static_cast<std::size_t>(
          std::min<std::uint64_t>(dataLeft_, static_cast<std::uint64_t>(end - at)));
      message.appendBody(at, take);
      at += take;
      dataLeft_ -= take;
      if (dataLeft_ == 0)
        state_ = State::DataCarriageReturn;
      continue;
    }
    ++at;
    // Plain char may be signed, and a byte such as 0xE9 would then be negative and fail the c >=
    // 0x80 test in isVisible.
    const auto byte = static_cast<unsigned char>(c);
    // The range test relies on the order in which State is declared: a new size-line state must
    // stand between Size and AfterExtension to be counted. The count carries over between calls,
    // so a line sent in small pieces meets the same cap.
    if (state_ >= State::Size && state_ <= State::AfterExtension && ++lineBytes_ > kMaxSizeLine)
      return stop(Outcome::Malformed);
    switch (state_) {
      // chunk-size [chunk-ext] CRLF, where chunk-ext is *( BWS ";" BWS name [ BWS "=" BWS
      // value ] ): blanks only ever come before a ";" or "=" or after one, never before the CR
      // ("5 " is no size line).
      case State::Size: {
        const int digit = safe_convert::hexDigitValue(c);
        if (digit >= 0) {
          // Keeps the next step from overflowing. The largest value let through,
          // 0x0FFFFFFFFFFFFFFF, becomes at most 0xFFFFFFFFFFFFFFFF; from 0x1000000000000000 on,
          // multiplying by 16 would wrap to a small size.
          if (chunkSize_ > (std::numeric_limits<std::uint64_t>::max() >> 4))
            return stop(Outcome::Malformed);
          chunkSize_ = chunkSize_ * 16 + static_cast<std::uint64_t>(digit);
          ++sizeDigits_;
          break;
        }
        // chunkSize_ is 0 both for "0" and for no digits at all; the digit count tells the last
        // chunk from an empty size line.
        if (sizeDigits_ == 0)
          return stop(Outcome::Malformed);
        // The byte that ended the digits is already consumed, so it must be judged in this same
        // pass: in "5;a" the ";" goes straight on to ExtensionNameStart.
        state_ = State::AfterExtension;
        [[fallthrough]];
      }
      case State::AfterExtension:
        // After the size or a whole extension: the end of the line, the next extension, or
        // blanks before it.
        if (byte == '\r')
          state_ = State::SizeLineFeed;
        else if (byte == ';')
          state_ = State::ExtensionNameStart;
        else if (isBlank(byte))
          state_ = State::BeforeSemicolon;
        else
          return stop(Outcome::Malformed);
        break;
      case State::BeforeSemicolon:
        if (byte == ';')
          state_ = State::ExtensionNameStart;
        else if (!isBlank(byte))
          return stop(Outcome::Malformed);
        break;
      // A name must follow each ";", so "5;" directly before the CR is malformed.
      case State::ExtensionNameStart:
        if (isToken(byte))
          state_ = State::ExtensionName;
        else if (!isBlank(byte))
          return stop(Outcome::Malformed);
        break;
      case State::ExtensionName:
        if (isToken(byte))
          break;
        if (byte == '=')
          state_ = State::ExtensionValueStart;
        else if (byte == ';')
          state_ = State::ExtensionNameStart;
        else if (byte == '\r')
          state_ = State::SizeLineFeed;
        else if (isBlank(byte))
          state_ = State::AfterExtensionName;
        else
          return stop(Outcome::Malformed);
        break;
      case State::AfterExtensionName:
        // Blanks after a name lead to its "=" or the next extension.
        if (byte == '=')
          state_ = State::ExtensionValueStart;
        else if (byte == ';')
          state_ = State::ExtensionNameStart;
        else if (!isBlank(byte))
          return stop(Outcome::Malformed);
        break;
      case State::ExtensionValueStart:
        if (byte == '"')
          state_ = State::QuotedValue;
        else if (isToken(byte))
          state_ = State::TokenValue;
        else if (!isBlank(byte))
          return stop(Outcome::Malformed);
        break;
      case State::TokenValue:
        if (isToken(byte))
          break;
        if (byte == '\r')
          state_ = State::SizeLineFeed;
        else if (byte == ';')
          state_ = State::ExtensionNameStart;
        else if (isBlank(byte))
          state_ = State::BeforeSemicolon;
        else
          return stop(Outcome::Malformed);
        break;
      // Separators lose their meaning between quotes, so the ";" in 5;a="x;y" starts no extension.
      // A CR or LF is refused here, even after a backslash.
      case State::QuotedValue:
        if (byte == '"')
          state_ = State::AfterExtension;
        else if (byte == '\\')
          state_ = State::QuotedPair;
        else if (!isVisible(byte) && !isBlank(byte))
          return stop(Outcome::Malformed);
        break;
      case State::QuotedPair:
        if (!isVisible(byte) && !isBlank(byte))
          return stop(Outcome::Malformed);
        state_ = State::QuotedValue;
        break;
      case State::SizeLineFeed:
        if (c != '\n')
          return stop(Outcome::Malformed);
        // The limit is checked on the announced size, before any of the chunk is stored. With a
        // limit of 10 and 8 bytes held, a chunk of 2 passes and one of 3 is TooLarge. Testing held
        // > limit first keeps the unsigned subtraction from wrapping. Data is entered only with a
        // non-zero size, so each pass there makes progress.
        if (chunkSize_ == 0) {
          state_ = State::TrailerStart;
        } else if (const std::uint64_t held = message.body().size();
                   held > limit || chunkSize_ > limit - held) {
          return stop(Outcome::TooLarge);
        } else {
          dataLeft_ = chunkSize_;
          state_ = State::Data;
        }
        break;
      // The data must be exactly as long as announced: "3", CRLF, "abcd" fails here on the "d".
      case State::DataCarriageReturn:
        if (c != '\r')
          return stop(Outcome::Malformed);
        state_ = State::DataLineFeed;
        break;
      case State::DataLineFeed:
        if (c != '\n')
          return stop(Outcome::Malformed);
        // Size digits are added onto chunkSize_, so it must be back at 0 before the next line.
        chunkSize_ = 0;
        sizeDigits_ = 0;
        lineBytes_ = 0;
        state_ = State::Size;
        break;
      case State::TrailerStart:
      case State::TrailerName:
      case State::TrailerValue:
      case State::TrailerLineFeed:
        // Trailer fields are not used, but each must be a field line ("name: value"), as in
        // a head: the body's end is found only where every reader finds it.
        if (++trailerBytes_ > kMaxTrailers)
          return stop(Outcome::Malformed);
        // A CR at the start of a line means the closing blank line, so "0", CRLF, CRLF is a body
        // end without trailers. A leading blank is refused, which rules out folded lines, as is a
        // ":" without a name.
        if (state_ == State::TrailerStart) {
          if (byte == '\r')
            state_ = State::FinalLineFeed;
          else if (isToken(byte))
            state_ = State::TrailerName;
          else
            return stop(Outcome::Malformed);
        } else if (state_ == State::TrailerName) {
          if (byte == ':')
            state_ = State::TrailerValue;
          else if (!isToken(byte))
            return stop(Outcome::Malformed);
        } else if (state_ == State::TrailerValue) {
          if (byte == '\r')
            state_ = State::TrailerLineFeed;
          else if (!isVisible(byte) && !isBlank(byte))
            return stop(Outcome::Malformed);
        } else {
          if (byte != '\n')
            return stop(Outcome::Malformed);
          state_ = State::TrailerStart;
        }
        break;
      case State::FinalLineFeed:
        return stop(c == '\n' ? Outcome::Complete : Outcome::Malformed);
      // Data is handled above the switch and Ended stops the loop, so neither arrives here.
      case State::Data:
      case State::Ended:
        break;
    }
  }
  used = static_cast<std::size_t>(at - begin);
  return state_ == State::Ended ? ended_ : Outcome::NeedMore;
}

}  // namespace core::http
