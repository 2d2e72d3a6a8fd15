#include <launcher_protocol/PluginMessage.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

namespace job_launcher::plugins {

PluginMessage::PluginMessage(int messageType, std::uint64_t requestId)
    : messageType_(messageType), requestId_(requestId) {}

PluginMessage::PluginMessage(const core::json::Object& json) : json_(json) {}

PluginMessage::PluginMessage(core::json::Object&& json) : json_(std::move(json)) {}

PluginMessage::~PluginMessage() = default;

bool PluginMessage::isCorrectType() const {
  const int expected = getExpectedMessageType();
  if (expected == messageType_)
    return true;
  core::log::logErrorMessage(
      "Attempted to construct message of type " + core::safe_convert::numberToString(expected) +
          " from message type: " + core::safe_convert::numberToString(messageType_),
      ERROR_LOCATION);
  return false;
}

bool PluginMessage::isValid() const {
  if (typeCheck_ == TypeCheck::Pending)
    typeCheck_ = isCorrectType() ? TypeCheck::Matched : TypeCheck::Mismatched;
  return typeCheck_ == TypeCheck::Matched && parsed_;
}

void PluginMessage::failRead(const core::Error& error, const core::ErrorLocation& location) {
  core::log::logError(error, location);
  parsed_ = false;
}

}  // namespace job_launcher::plugins
