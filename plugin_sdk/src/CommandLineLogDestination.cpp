#include <plugin_sdk/CommandLineLogDestination.hpp>

#include <iostream>
#include <locale>

#include <boost/algorithm/string/replace.hpp>

namespace job_launcher::impls {

CommandLineLogDestination::CommandLineLogDestination(const std::string& id,
                                                     core::log::LogLevel level)
    : ILogDestination(id, level, core::log::LogMessageFormatType::PRETTY, false) {}

void CommandLineLogDestination::refresh(const core::log::RefreshParams&) {}

std::string CommandLineLogDestination::toDisplayText(const std::string& formatted) {
  std::string line = formatted;
  // The logger ends every line with a newline; the text gets its own below.
  if (!line.empty() && line.back() == '\n')
    line.pop_back();
  boost::algorithm::replace_all(line, "|||", "\n");

  static const std::string kDescription = "[description:";
  const std::size_t description = line.find(kDescription);
  if (description != std::string::npos) {
    const std::size_t start = std::min(line.size(), description + 14);
    const std::size_t end = line.find(']', description);
    return line.substr(start,
                       end == std::string::npos || end < start ? std::string::npos : end - start);
  }

  // The message starts after the third space: time, program id and level come first.
  std::size_t space = std::string::npos;
  std::size_t from = 0;
  for (int i = 0; i < 3; ++i) {
    space = line.find(' ', from);
    if (space == std::string::npos)
      break;
    from = space + 1;
  }
  const std::size_t start = space == std::string::npos ? 0 : space + 1;
  const std::size_t semicolon = line.find(';');
  std::string text =
      (semicolon == std::string::npos || semicolon < start)
          ? line.substr(start, semicolon == std::string::npos ? std::string::npos : 0)
          : line.substr(start, semicolon - start);
  const std::locale locale;
  while (!text.empty() && std::isspace(text.back(), locale))
    text.pop_back();
  return text;
}

void CommandLineLogDestination::writeLog(core::log::LogLevel level, const std::string& message) {
  if (static_cast<int>(level) > static_cast<int>(getLogLevel()))
    return;
  std::cerr << toDisplayText(message) << '\n';
  std::cerr.flush();
}

}  // namespace job_launcher::impls
