// The tool's log handler: one line of key=value pairs per record, the time, the level and the
// message first ("time=2024-05-01T12:00:00.123Z level=DEBUG msg=\"Executing kestrune\"
// path=/usr/lib/..."), then the attributes in order. A value is written between double quotes
// with escapes when it is empty or holds a space, "=", a double quote or a character that is
// not printable, so that every record stays one line.

#ifndef PROBEWICK_API_TEXT_HANDLER_HPP
#define PROBEWICK_API_TEXT_HANDLER_HPP

#include <string>

#include <tools_common/HalveryHandler.hpp>
#include <tools_common/Log.hpp>

namespace probewick::api {

// A handler writing every record at `level` or above to `sink`. The attributes of a group
// (`WithGroup`, or a group value) get keys prefixed with the group's name and a dot.
tools::log::HandlerPtr textHandler(tools::log::Sink sink, tools::log::Level level);

// `text` as it appears as a key or a value in a line: unchanged, or quoted when it must be.
std::string textValue(const std::string& text);

}  // namespace probewick::api

#endif  // PROBEWICK_API_TEXT_HANDLER_HPP
