#include <http_server/ChunkedRequestBody.hpp>

#include <algorithm>
#include <limits>

#include <shared_core/SafeConvert.hpp>

namespace core::http {

ChunkedRequestBody::Outcome ChunkedRequestBody::end(Outcome outcome) {
  state_ = State::Ended;
  ended_ = outcome;
  return outcome;
}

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
    switch (state_) {
      case State::Size: {
        const int digit = safe_convert::hexDigitValue(c);
        if (++lineBytes_ > kMaxSizeLine)
          return stop(Outcome::Malformed);
        if (digit >= 0) {
          if (chunkSize_ > (std::numeric_limits<std::uint64_t>::max() >> 4))
            return stop(Outcome::Malformed);
          chunkSize_ = chunkSize_ * 16 + static_cast<std::uint64_t>(digit);
          ++sizeDigits_;
        } else if (sizeDigits_ == 0) {
          return stop(Outcome::Malformed);
        } else if (c == '\r') {
          state_ = State::SizeLineFeed;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::Extension;
        } else {
          return stop(Outcome::Malformed);
        }
        break;
      }
      case State::Extension:
        if (++lineBytes_ > kMaxSizeLine || c == '\n' || c == '\0')
          return stop(Outcome::Malformed);
        if (c == '\r')
          state_ = State::SizeLineFeed;
        break;
      case State::SizeLineFeed:
        if (c != '\n')
          return stop(Outcome::Malformed);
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
      case State::DataCarriageReturn:
        if (c != '\r')
          return stop(Outcome::Malformed);
        state_ = State::DataLineFeed;
        break;
      case State::DataLineFeed:
        if (c != '\n')
          return stop(Outcome::Malformed);
        chunkSize_ = 0;
        sizeDigits_ = 0;
        lineBytes_ = 0;
        state_ = State::Size;
        break;
      case State::TrailerStart:
      case State::Trailer:
      case State::TrailerLineFeed:
        // Trailer fields are not used; they are read so that the body's end is found.
        if (++trailerBytes_ > kMaxTrailers)
          return stop(Outcome::Malformed);
        if (state_ == State::TrailerLineFeed) {
          if (c != '\n')
            return stop(Outcome::Malformed);
          state_ = State::TrailerStart;
        } else if (c == '\r') {
          state_ = state_ == State::TrailerStart ? State::FinalLineFeed : State::TrailerLineFeed;
        } else if (c == '\n') {
          return stop(Outcome::Malformed);
        } else {
          state_ = State::Trailer;
        }
        break;
      case State::FinalLineFeed:
        return stop(c == '\n' ? Outcome::Complete : Outcome::Malformed);
      case State::Data:
      case State::Ended:
        break;
    }
  }
  used = static_cast<std::size_t>(at - begin);
  return state_ == State::Ended ? ended_ : Outcome::NeedMore;
}

}  // namespace core::http
