#include <launcher_protocol/PluginMessageHandler.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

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

}  // namespace

PluginMessageHandler::PluginMessageHandler() : PluginMessageHandler(kDefaultMaxMessageSize) {}

PluginMessageHandler::PluginMessageHandler(std::uint32_t maxMessageSize)
    : maxMessageSize_(maxMessageSize) {}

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
  // A spent handler (its last prefix declared too much) never takes bytes again.
  if (bytesReceived_ >= kPrefixSize && currentLength_ > maxMessageSize_)
    return sizeError(ERROR_LOCATION);

  const auto* input = reinterpret_cast<const unsigned char*>(data);
  std::size_t left = size;
  while (left > 0) {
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
      if (currentLength_ > maxMessageSize_)
        return sizeError(ERROR_LOCATION);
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
