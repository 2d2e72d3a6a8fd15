// How the product itself reads each configuration file the service writes: the user and group
// profiles and the resource profiles through the launcher plugins' profile reader
// (`core::ConfigProfile`), the other files as plain INI (Boost.PropertyTree's reader, which that
// profile reader is built on: one line per key, blanks trimmed, quotes kept, no comment after a
// value). A save writes a file only when its new text reads back this way as what the service
// means to write.
#ifndef PANNET_PRODUCT_READERS_HPP
#define PANNET_PRODUCT_READERS_HPP

#include <string>

#include <shared_core/Error.hpp>

#include <pannet/Ini.hpp>

namespace pannet::values {

// Null when `text`, read by the product's reader of the file `source`, holds exactly the
// sections, keys and values of `document` (sections without keys are not looked for: the
// readers drop them); else an error naming the file and the section or key that reads
// differently. Values never appear in the error: some are secrets.
core::Error checkProductReadsBack(const std::string& source, const ini::Document& document,
                                  const std::string& text);

}  // namespace pannet::values

#endif  // PANNET_PRODUCT_READERS_HPP
