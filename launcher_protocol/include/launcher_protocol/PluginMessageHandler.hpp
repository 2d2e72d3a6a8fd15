// Cuts the byte stream of a launcher-plugin pipe into messages and frames messages for it.
// A frame is the payload's length as 4 big-endian bytes followed by the payload (one compact
// JSON text); frames follow each other with nothing in between.

#ifndef LAUNCHER_PROTOCOL_PLUGIN_MESSAGE_HANDLER_HPP
#define LAUNCHER_PROTOCOL_PLUGIN_MESSAGE_HANDLER_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>

namespace job_launcher::plugins {

// A frame passed over for its size: its declared length and what its envelope named, read as
// the payload went past (a member that was missing or not an integer stays empty).
struct SkippedFrame {
  std::uint64_t size = 0;
  std::optional<int> messageType;
  std::optional<std::uint64_t> requestId;
  std::optional<std::uint64_t> responseId;
  // The "requestId" of each object of the top-level "sequences" array, in order.
  std::vector<std::uint64_t> sequenceRequestIds;
};

class PluginMessageHandler {
 public:
  // The largest payload a plugin accepts: 5 MiB.
  static constexpr std::uint32_t kDefaultMaxMessageSize = 5U * 1024U * 1024U;

  // What a frame above the maximum does: spend the handler with an error, or be passed over
  // (its payload is read for its envelope only and never held) while later frames are read
  // as usual.
  enum class Oversized { Fail, Skip };

  PluginMessageHandler();
  explicit PluginMessageHandler(std::uint32_t maxMessageSize,
                                Oversized oversized = Oversized::Fail);
  virtual ~PluginMessageHandler();

  PluginMessageHandler(const PluginMessageHandler&) = delete;
  PluginMessageHandler& operator=(const PluginMessageHandler&) = delete;

  // The frame for one payload. Only the low 32 bits of the length are written; the receiver
  // checks the length against its maximum.
  static std::string formatMessage(const std::string& message);

  // The 4-byte prefix of a frame whose payload has `length` bytes, for a writer that sends the
  // prefix and the payload as two buffers of one gather write.
  static std::array<char, 4> formatPrefix(std::size_t length);

  // Consumes all `size` bytes and appends to `messages` the payload of every frame they
  // complete, in order; an incomplete frame is kept for the next call. A frame declaring more
  // than the maximum gives a protocol error (code 71) before any of its payload is taken;
  // payloads completed earlier in the same call stay appended. After that error the handler
  // is spent and keeps returning it. Calls must not overlap.
  core::Error handleBytes(const char* data, std::size_t size, std::vector<std::string>* messages);
  // The same; with Oversized::Skip, every frame above the maximum that these bytes end is
  // appended to `skipped` (when given) instead of failing, and no error is returned.
  core::Error handleBytes(const char* data, std::size_t size, std::vector<std::string>* messages,
                          std::vector<SkippedFrame>* skipped);

  std::uint32_t getMaxMessageSize() const { return maxMessageSize_; }
  // The declared length of the frame being passed over, if one is.
  std::optional<std::uint64_t> skippingFrameSize() const {
    return skipLeft_ > 0 ? std::optional<std::uint64_t>(currentLength_) : std::nullopt;
  }

 private:
  class EnvelopeScanner;

  core::Error sizeError(const core::ErrorLocation& location) const;

  const std::uint32_t maxMessageSize_;
  const Oversized oversized_;
  // While a frame is passed over: the payload bytes still to come, and the reader of its
  // envelope.
  std::uint64_t skipLeft_ = 0;
  std::unique_ptr<EnvelopeScanner> scanner_;
  // While the prefix is incomplete: the prefix bytes so far, little-endian; afterwards the
  // frame's declared payload length.
  std::uint32_t currentLength_ = 0;
  // Bytes of the current frame so far, the 4 prefix bytes included.
  std::uint32_t bytesReceived_ = 0;
  // The payload of a frame that arrives in pieces, reserved to its declared length.
  std::string partial_;
};

}  // namespace job_launcher::plugins

#endif  // LAUNCHER_PROTOCOL_PLUGIN_MESSAGE_HANDLER_HPP
