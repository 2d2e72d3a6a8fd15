// One comma-separated record: reading it from text and writing a list as one.

#ifndef CORE_TEXT_CSV_PARSER_HPP
#define CORE_TEXT_CSV_PARSER_HPP

#include <string>
#include <utility>
#include <vector>

namespace core::text {

// Reads one record from [begin, end): double quotes enclose text that may hold commas and
// line breaks ("" inside stands for one quote); carriage returns are dropped; blank lines
// before the record are passed over. Returns the fields and where reading stopped. At the
// end of the text, `allowMissingEol` keeps the last field; without it an unfinished record
// gives no fields and the position where it began.
std::pair<std::vector<std::string>, std::string::const_iterator> parseCsvLine(
    std::string::const_iterator begin, std::string::const_iterator end, bool allowMissingEol);

// Every element in double quotes with inner quotes doubled, joined by ",".
std::string encodeCsvLine(const std::vector<std::string>& line);

}  // namespace core::text

#endif  // CORE_TEXT_CSV_PARSER_HPP
