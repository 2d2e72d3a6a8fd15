// The root of every message the launcher and its plugins exchange: the message as a JSON
// object, the type code it carries, and whether it was read without error.

#ifndef LAUNCHER_PROTOCOL_PLUGIN_MESSAGE_HPP
#define LAUNCHER_PROTOCOL_PLUGIN_MESSAGE_HPP

#include <cstdint>

#include <shared_core/json/Json.hpp>

namespace job_launcher::plugins {

// Every message that carries a job's values wraps them in levels of its own: a job in a
// submission (one), in a response's list of jobs (two), a pod's init container of the job's
// metadata in a Kubernetes list of Jobs (three). The launcher takes request bodies that leave
// room for them below the JSON reader's limit, so that every reader of those messages can read
// them; it reads the plugins' messages with the same room above it, so that a job an earlier
// release stored at the limit is still answered.
inline constexpr unsigned kMaxBodyDepth = core::json::kMaxParseDepth - core::json::kWrappingRoom;
inline constexpr unsigned kMaxPluginMessageDepth =
    core::json::kMaxParseDepth + core::json::kWrappingRoom;

class PluginMessage {
 public:
  virtual ~PluginMessage();

  // The type code the concrete class stands for.
  virtual int getExpectedMessageType() const = 0;

  // Another name for getExpectedMessageType, for callers that speak of a message's type.
  int getType() const { return getExpectedMessageType(); }

  // True when every member was read and the held type code is the class's own. The type
  // comparison is made (and a mismatch logged) on the first call only.
  virtual bool isValid() const;

  // The type code held: the writer's constant, or "messageType" as received.
  int getMessageType() const { return messageType_; }

  // The message itself. Senders write its compact text; the mutable form lets the receiver of
  // a message amend the held object in place (copies of a JSON object are deep).
  const core::json::Object& toJson() const { return json_; }
  core::json::Object& toJson() { return json_; }

  // Compares the held type code with getExpectedMessageType; logs a mismatch at ERROR.
  bool isCorrectType() const;

  // Chosen by the launcher for a request; every response to it carries it back.
  std::uint64_t getRequestId() const { return requestId_; }

 protected:
  // Writer side: the JSON object starts empty; the subclass writes the members.
  PluginMessage(int messageType, std::uint64_t requestId);
  // Reader side: a copy of the received object; the subclass reads the members.
  explicit PluginMessage(const core::json::Object& json);
  // The same, taking the received object's content instead of copying it.
  explicit PluginMessage(core::json::Object&& json);

  PluginMessage(const PluginMessage&) = default;
  PluginMessage& operator=(const PluginMessage&) = default;

  // Logs `error` at ERROR with the reader's location and marks the message unreadable.
  void failRead(const core::Error& error, const core::ErrorLocation& location);
  // Marks the message unreadable without a log line.
  void markUnreadable() { parsed_ = false; }
  bool isParsed() const { return parsed_; }

  core::json::Object json_;
  int messageType_ = 0;
  std::uint64_t requestId_ = 0;

 private:
  enum class TypeCheck { Pending, Matched, Mismatched };

  // Written by the first isValid call only; the receiving side makes that call on the thread
  // that parsed the message, before handing it on.
  mutable TypeCheck typeCheck_ = TypeCheck::Pending;
  bool parsed_ = true;
};

}  // namespace job_launcher::plugins

#endif  // LAUNCHER_PROTOCOL_PLUGIN_MESSAGE_HPP
