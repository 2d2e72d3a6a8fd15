// The tools' one-line log handler: "<UTC time> [<program id>] <LEVEL> <message> [k: v, ...]".

#ifndef TOOLS_COMMON_HALVERY_HANDLER_HPP
#define TOOLS_COMMON_HALVERY_HANDLER_HPP

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <tools_common/Log.hpp>

namespace tools::log {

// Where the lines go: one call per line with the whole line; returns the write's error.
using Sink = std::function<core::Error(std::string_view line)>;

// The sink that writes each line whole to the descriptor; the writes of one sink (and of
// the handlers derived from it) never overlap.
Sink descriptorSink(int fd);

// A handler writing every record at `level` or above to `sink`.
HandlerPtr halveryHandler(Sink sink, Level level, std::string programID);

// The standard construction: standard output, DEBUG, the program id.
HandlerPtr standardHalveryHandler(std::string programID);

// The level's name: DEBUG, INFO, WARN, ERROR, or the nearest of these at or below it with
// the signed offset (INFO+2, DEBUG-2).
std::string levelName(Level level);

// The text with CR LF pairs, then lone LF, then lone CR each replaced by "|||".
std::string stripNewlines(std::string text);

// The UTC time as "2024-05-01T12:00:00.123456Z" with `fractionDigits` digits (0 to 9) of the
// seconds' fraction, cut off rather than rounded; no point without digits.
std::string formatUtcTime(std::chrono::system_clock::time_point time, int fractionDigits);

// The text of a string, integer, floating-point or boolean value (formatFloat for the
// floating-point ones); false, with the text untouched, for the other kinds.
bool scalarText(const Value& value, std::string* pText);

// The shortest decimal form that reads back as the same number, in exponent form when the
// decimal exponent is below -4 or 6 and above (123456, 1e+06, 1e-05).
std::string formatFloat(double number);

}  // namespace tools::log

#endif  // TOOLS_COMMON_HALVERY_HANDLER_HPP
