#include <launcher_protocol/PluginMessageHandler.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <shared_core/SafeConvert.hpp>

namespace job_launcher::plugins {

namespace {

constexpr std::uint32_t kPrefixSize = 4;

// glibc's memcpy moves large blocks with `rep movsb`. On some x86 machines (AMD EPYC guests
// among them) that runs about fifteen times slower when the destination lies a few bytes past
// the source modulo 4 KiB (4 to 28 measured; 64 KiB: 22 us against 1.5 us), which is where a
// payload read just after its 4-byte prefix often lands; glibc's own guard against distances
// under 64 bytes is enabled for other processors only. There the payload goes in 256-byte
// pieces, which glibc copies with vector registers, all loads before the stores; anywhere else
// it goes in one.
constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kNearAhead = 64;
constexpr std::size_t kPiece = 256;

// Appends `size` bytes, at least a page of them, to `to`, which already has the room.
void appendLarge(std::string& to, const char* from, std::size_t size) {
  const std::uintptr_t ahead = (reinterpret_cast<std::uintptr_t>(to.data() + to.size()) -
                                reinterpret_cast<std::uintptr_t>(from)) %
                               kPage;
  if (ahead == 0 || ahead >= kNearAhead) {
    to.append(from, size);
    return;
  }
  while (size > kPiece) {
    to.append(from, kPiece);
    from += kPiece;
    size -= kPiece;
  }
  to.append(from, size);
}

// Appends to `to`, which already has the room for `size` more bytes.
void appendPayload(std::string& to, const char* from, std::size_t size) {
  if (size < kPage)
    to.append(from, size);
  else
    appendLarge(to, from, size);
}

std::uint32_t reverseBytes(std::uint32_t value) {
  return ((value & 0x000000FFU) << 24) | ((value & 0x0000FF00U) << 8) |
         ((value & 0x00FF0000U) >> 8) | ((value & 0xFF000000U) >> 24);
}

template <typename Number>
std::optional<Number> integerOf(std::string_view text) {
  Number value{};
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (code != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

}  // namespace

// Reads a frame's envelope from its JSON text as the bytes go past, keeping only a few
// levels of structure and the short texts it looks for: "messageType", "requestId" and
// "responseId" of the top-level object, and "requestId" of each object of its top-level
// "sequences" array. Text that is no JSON gives whatever was recognised before it.
class PluginMessageHandler::EnvelopeScanner {
 public:
  void feed(const char* data, std::size_t size) {
    const char* at = data;
    const char* const end = data + size;
    while (at != end) {
      // Most of a large answer lies inside strings that nothing here keeps: run to the next
      // quote or backslash at once.
      if (state_ == State::String && !keepText_) {
        const auto left = static_cast<std::size_t>(end - at);
        const char* quote = static_cast<const char*>(std::memchr(at, '"', left));
        const char* stop = quote != nullptr ? quote : end;
        const char* escape =
            static_cast<const char*>(std::memchr(at, '\\', static_cast<std::size_t>(stop - at)));
        at = escape != nullptr ? escape : stop;
        if (at == end)
          return;
      }
      take(*at++);
    }
  }

  SkippedFrame result(std::uint64_t size) {
    if (state_ == State::Scalar)
      endScalar();
    found_.size = size;
    return found_;
  }

 private:
  enum class State { Between, String, Escape, Scalar };
  enum class Where { Other, Top, Sequences, Sequence };
  struct Level {
    bool object = false;
    bool expectKey = false;
    Where where = Where::Other;
    std::string key;
  };
  // Keys and numbers worth reading are short; longer texts are not kept.
  static constexpr std::size_t kMaxText = 32;
  // Deeper structure is only counted.
  static constexpr std::size_t kMaxLevels = 3;

  bool readsHere() const {
    return deeper_ == 0 && !levels_.empty() &&
           (levels_.back().where == Where::Top || levels_.back().where == Where::Sequence);
  }

  void take(char c) {
    switch (state_) {
      case State::String:
        if (c == '\\') {
          state_ = State::Escape;
          keepText_ = false;
        } else if (c == '"') {
          state_ = State::Between;
          endString();
        } else {
          keep(c);
        }
        return;
      case State::Escape:
        state_ = State::String;
        return;
      case State::Scalar:
        if (isDelimiter(c)) {
          endScalar();
          state_ = State::Between;
          break;
        }
        keep(c);
        return;
      case State::Between:
        break;
    }
    switch (c) {
      case '"':
        state_ = State::String;
        text_.clear();
        keepText_ = readsHere() && levels_.back().object && levels_.back().expectKey;
        return;
      case '{':
      case '[':
        open(c == '{');
        return;
      case '}':
      case ']':
        if (deeper_ > 0)
          --deeper_;
        else if (!levels_.empty())
          levels_.pop_back();
        return;
      case ':':
        if (deeper_ == 0 && !levels_.empty())
          levels_.back().expectKey = false;
        return;
      case ',':
        if (deeper_ == 0 && !levels_.empty() && levels_.back().object)
          levels_.back().expectKey = true;
        return;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        return;
      default:
        state_ = State::Scalar;
        text_.assign(1, c);
        keepText_ = readsHere() && levels_.back().object && !levels_.back().expectKey;
        return;
    }
  }

  static bool isDelimiter(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '}' || c == ']' ||
           c == ':' || c == '"' || c == '{' || c == '[';
  }

  void keep(char c) {
    if (!keepText_)
      return;
    if (text_.size() == kMaxText) {
      keepText_ = false;
      return;
    }
    text_.push_back(c);
  }

  void open(bool object) {
    if (deeper_ > 0 || levels_.size() == kMaxLevels) {
      ++deeper_;
      return;
    }
    Level level;
    level.object = object;
    level.expectKey = object;
    if (levels_.empty()) {
      level.where = object ? Where::Top : Where::Other;
    } else {
      const Level& parent = levels_.back();
      if (parent.where == Where::Top && parent.object && !object && parent.key == "sequences")
        level.where = Where::Sequences;
      else if (parent.where == Where::Sequences && object)
        level.where = Where::Sequence;
    }
    levels_.push_back(std::move(level));
  }

  void endString() {
    if (deeper_ > 0 || levels_.empty())
      return;
    Level& level = levels_.back();
    if (level.object && level.expectKey)
      level.key = keepText_ ? text_ : std::string();
  }

  void endScalar() {
    if (!keepText_)
      return;
    const Level& level = levels_.back();
    if (level.where == Where::Top) {
      if (level.key == "messageType")
        found_.messageType = integerOf<int>(text_);
      else if (level.key == "requestId")
        found_.requestId = integerOf<std::uint64_t>(text_);
      else if (level.key == "responseId")
        found_.responseId = integerOf<std::uint64_t>(text_);
    } else if (level.key == "requestId") {
      if (std::optional<std::uint64_t> id = integerOf<std::uint64_t>(text_))
        found_.sequenceRequestIds.push_back(*id);
    }
  }

  State state_ = State::Between;
  std::vector<Level> levels_;
  std::size_t deeper_ = 0;
  std::string text_;
  bool keepText_ = false;
  SkippedFrame found_;
};

PluginMessageHandler::PluginMessageHandler() : PluginMessageHandler(kDefaultMaxMessageSize) {}

PluginMessageHandler::PluginMessageHandler(std::uint32_t maxMessageSize, Oversized oversized)
    : maxMessageSize_(maxMessageSize), oversized_(oversized) {}

PluginMessageHandler::~PluginMessageHandler() = default;

std::array<char, 4> PluginMessageHandler::formatPrefix(std::size_t size) {
  const auto length = static_cast<std::uint32_t>(size);
  return {static_cast<char>((length >> 24) & 0xFF), static_cast<char>((length >> 16) & 0xFF),
          static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF)};
}

std::string PluginMessageHandler::formatMessage(const std::string& message) {
  const std::array<char, 4> prefix = formatPrefix(message.size());
  std::string frame;
  frame.reserve(kPrefixSize + message.size());
  frame.append(prefix.data(), prefix.size());
  appendPayload(frame, message.data(), message.size());
  return frame;
}

core::Error PluginMessageHandler::sizeError(const core::ErrorLocation& location) const {
  return core::systemError(EPROTO,
                           "Received message with size " +
                               core::safe_convert::numberToString(currentLength_) +
                               " bytes which is greater than maximum allowed message size " +
                               core::safe_convert::numberToString(maxMessageSize_) + " bytes",
                           location);
}

core::Error PluginMessageHandler::handleBytes(const char* data, std::size_t size,
                                              std::vector<std::string>* messages) {
  return handleBytes(data, size, messages, nullptr);
}

core::Error PluginMessageHandler::handleBytes(const char* data, std::size_t size,
                                              std::vector<std::string>* messages,
                                              std::vector<SkippedFrame>* skipped) {
  // A spent handler (its last prefix declared too much) never takes bytes again.
  if (oversized_ == Oversized::Fail && bytesReceived_ >= kPrefixSize &&
      currentLength_ > maxMessageSize_)
    return sizeError(ERROR_LOCATION);

  const auto* input = reinterpret_cast<const unsigned char*>(data);
  std::size_t left = size;
  while (left > 0) {
    if (skipLeft_ > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skipLeft_, left));
      scanner_->feed(reinterpret_cast<const char*>(input), n);
      input += n;
      left -= n;
      skipLeft_ -= n;
      if (skipLeft_ > 0)
        return core::Success();
      if (skipped != nullptr)
        skipped->push_back(scanner_->result(currentLength_));
      scanner_.reset();
      currentLength_ = 0;
      bytesReceived_ = 0;
      continue;
    }
    if (bytesReceived_ < kPrefixSize) {
      const std::size_t n = std::min<std::size_t>(kPrefixSize - bytesReceived_, left);
      for (std::size_t i = 0; i < n; ++i)
        currentLength_ |= static_cast<std::uint32_t>(input[i]) << (8 * (bytesReceived_ + i));
      bytesReceived_ += static_cast<std::uint32_t>(n);
      input += n;
      left -= n;
      if (bytesReceived_ < kPrefixSize)
        return core::Success();
      currentLength_ = reverseBytes(currentLength_);
      if (currentLength_ > maxMessageSize_) {
        if (oversized_ == Oversized::Fail)
          return sizeError(ERROR_LOCATION);
        skipLeft_ = currentLength_;
        scanner_ = std::make_unique<EnvelopeScanner>();
        continue;
      }
    }

    const std::size_t wanted = currentLength_ + kPrefixSize - bytesReceived_;
    if (bytesReceived_ == kPrefixSize && left >= wanted) {
      // The whole payload is here: the message is made from the input directly.
      if (wanted < kPage) {
        messages->emplace_back(reinterpret_cast<const char*>(input), wanted);
      } else {
        std::string& message = messages->emplace_back();
        message.reserve(wanted);
        appendLarge(message, reinterpret_cast<const char*>(input), wanted);
      }
      input += wanted;
      left -= wanted;
    } else {
      const std::size_t m = std::min(wanted, left);
      if (bytesReceived_ == kPrefixSize && m > 0)
        partial_.reserve(currentLength_);
      appendPayload(partial_, reinterpret_cast<const char*>(input), m);
      bytesReceived_ += static_cast<std::uint32_t>(m);
      input += m;
      left -= m;
      if (bytesReceived_ != currentLength_ + kPrefixSize)
        return core::Success();
      messages->push_back(std::move(partial_));
      partial_ = std::string();
    }
    currentLength_ = 0;
    bytesReceived_ = 0;
  }
  return core::Success();
}

}  // namespace job_launcher::plugins
