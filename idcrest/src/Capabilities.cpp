#include <idcrest/Service.hpp>

#include <sys/capability.h>

#include <cerrno>
#include <cstring>

#include <shared_core/Error.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Fatal.hpp>

namespace idcrest {

namespace {

// The process's capability sets; stops the process when they cannot be read.
cap_t currentCapabilities() {
  cap_t caps = cap_get_proc();
  if (caps == nullptr)
    tools::fatal(std::string("reading the process's capability sets: ") + std::strerror(errno));
  return caps;
}

std::string capabilityText(cap_t caps) {
  char* text = cap_to_text(caps, nullptr);
  if (text == nullptr)
    return "?";
  std::string out = text;
  cap_free(text);
  return out;
}

std::string capabilityName(cap_value_t capability) {
  char* name = cap_to_name(capability);
  if (name == nullptr)
    return std::to_string(capability);
  std::string out = name;
  cap_free(name);
  return out;
}

void logCapabilities(const tools::log::Logger& logger, tools::log::Level level,
                     const std::string& message) {
  cap_t caps = currentCapabilities();
  logger.Log(level, message, {tools::log::String("caps", capabilityText(caps))});
  cap_free(caps);
}

}  // namespace

core::Error raisePrivileges(const tools::log::Logger& logger) {
  logCapabilities(logger, tools::log::LevelDebug, "Started with capability set");
  cap_value_t wanted[] = {CAP_CHOWN, CAP_DAC_OVERRIDE};
  cap_t current = currentCapabilities();
  for (const cap_value_t capability : wanted) {
    cap_flag_value_t permitted = CAP_CLEAR;
    if (cap_get_flag(current, capability, CAP_PERMITTED, &permitted) != 0 || permitted != CAP_SET) {
      cap_free(current);
      return tools::newError("missing required capability: " + capabilityName(capability),
                             ERROR_LOCATION);
    }
  }
  cap_free(current);

  cap_t raised = cap_init();
  if (raised == nullptr)
    return core::systemError(errno, ERROR_LOCATION);
  core::Error failure;
  if (cap_set_flag(raised, CAP_PERMITTED, 2, wanted, CAP_SET) != 0 ||
      cap_set_flag(raised, CAP_EFFECTIVE, 2, wanted, CAP_SET) != 0 || cap_set_proc(raised) != 0)
    failure = core::systemError(errno, ERROR_LOCATION);
  cap_free(raised);
  if (failure)
    return failure;
  logCapabilities(logger, tools::log::LevelInfo, "Running with capability set");
  return core::Success();
}

}  // namespace idcrest
