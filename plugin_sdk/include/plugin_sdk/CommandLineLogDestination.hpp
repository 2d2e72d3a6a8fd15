// The log destination of a plugin run as a one-shot command: a person at a terminal reads it,
// so only the message text (or the description of a logged error) goes to standard error.

#ifndef PLUGIN_SDK_COMMAND_LINE_LOG_DESTINATION_HPP
#define PLUGIN_SDK_COMMAND_LINE_LOG_DESTINATION_HPP

#include <string>

#include <shared_core/ILogDestination.hpp>

namespace job_launcher::impls {

class CommandLineLogDestination : public core::log::ILogDestination {
 public:
  CommandLineLogDestination(const std::string& id, core::log::LogLevel level);

  void refresh(const core::log::RefreshParams& params) override;
  void writeLog(core::log::LogLevel level, const std::string& message) override;

  // What writeLog writes for a formatted plain-text line, without the final newline.
  static std::string toDisplayText(const std::string& line);
};

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_COMMAND_LINE_LOG_DESTINATION_HPP
