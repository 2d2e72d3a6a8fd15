/*
 * Reads one CSV record at a time from a character range and writes records with every field
 * quoted. parseCsvLine returns the fields with the position after the record, so a caller can loop
 * over a longer text; encodeCsvLine adds no line end.
 */
#include <core/text/CsvParser.hpp>

namespace core::text {

std::pair<std::vector<std::string>, std::string::const_iterator> parseCsvLine(
    std::string::const_iterator begin, std::string::const_iterator end, bool allowMissingEol) {
  std::vector<std::string> fields;
  std::string current;
  std::string::const_iterator recordStart = begin;
  auto it = begin;
  while (it != end) {
    char c = *it;
    if (c == '"') {
      // A quote discards what the field held so far. Inside quotes, commas and line breaks are
      // data and a doubled quote stands for one, so "a""b" gives a"b.
      current.clear();
      ++it;
      while (it != end) {
        if (*it == '"') {
          auto next = it + 1;
          if (next != end && *next == '"') {
            current.push_back('"');
            it = next + 1;
            continue;
          }
          ++it;
          break;
        }
        current.push_back(*it);
        ++it;
      }
      continue;
    }
    if (c == ',') {
      fields.push_back(current);
      current.clear();
    } else if (c == '\r') {
      // dropped
    } else if (c == '\n') {
      if (!current.empty() || !fields.empty()) {
        fields.push_back(current);
        return {fields, it + 1};
      }
      // A blank line before the record: the record starts after it.
      recordStart = it + 1;
    } else {
      current.push_back(c);
    }
    ++it;
  }
  if (allowMissingEol) {
    fields.push_back(current);
    return {fields, end};
  }
  // The record has no line end yet; the empty list and the record's start let the caller retry
  // with more text.
  return {std::vector<std::string>(), recordStart};
}

std::string encodeCsvLine(const std::vector<std::string>& line) {
  std::string result;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (i > 0)
      result.push_back(',');
    result.push_back('"');
    for (char c : line[i]) {
      if (c == '"')
        result.push_back('"');
      result.push_back(c);
    }
    result.push_back('"');
  }
  return result;
}

}  // namespace core::text
