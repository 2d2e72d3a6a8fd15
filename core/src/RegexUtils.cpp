#include <core/RegexUtils.hpp>

#include <cerrno>
#include <iostream>

#include <boost/format.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <core/StringUtils.hpp>
#include <shared_core/Logger.hpp>

namespace core::regex_utils {

namespace {

const char* const kIssueTrackerAddress = "https://issues.halvery.example/vexmoor";

// Every run of line-break characters becomes one blank, so the reason stays on one line.
std::string oneLine(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  bool inBreak = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      if (!inBreak)
        result += ' ';
      inBreak = true;
    } else {
      result += c;
      inBreak = false;
    }
  }
  return result;
}

}  // namespace

namespace detail {

void reportException(const std::string& function, const boost::regex& pattern,
                     const std::exception& e) noexcept {
  try {
    std::string patternText =
        (pattern.empty() || pattern.status() != 0) ? std::string() : pattern.str();
    std::string message =
        boost::str(boost::format("caught exception emitted by %1% [pattern='%2%' reason='%3%']") %
                   function % patternText % oneLine(e.what()));
    log::logWarningMessage(message, ERROR_LOCATION);
    std::cerr << "Warning: " << message << std::endl
              << "Please report this error to " << kIssueTrackerAddress << std::endl;
  } catch (...) {
    // Reporting must never become the failure it reports.
  }
}

}  // namespace detail

bool searchText(const std::string& text, const boost::regex& pattern, bool anchored,
                bool caseSensitive) {
  std::string subject = caseSensitive ? text : string_utils::toLower(text);
  boost::match_flag_type flags = boost::match_default;
  if (anchored)
    flags |= boost::match_continuous;
  try {
    boost::smatch results;
    return boost::regex_search(subject, results, pattern, flags);
  } catch (const std::exception& e) {
    detail::reportException("boost::regex_search()", pattern, e);
    return false;
  }
}

Error filterString(const std::string& input,
                   const std::vector<boost::iostreams::regex_filter>& filters,
                   std::string* output) {
  if (output == nullptr)
    return systemError(EINVAL, "filterString needs a destination text", ERROR_LOCATION);
  std::string filtered;
  try {
    boost::iostreams::filtering_ostream stream;
    for (const auto& filter : filters)
      stream.push(filter);
    stream.push(boost::iostreams::back_inserter(filtered));
    stream.write(input.data(), static_cast<std::streamsize>(input.size()));
    // The filters substitute only when the chain is closed; closing here, not in the
    // destructor, lets an engine exception reach the handler below.
    stream.reset();
  } catch (const std::exception& e) {
    // The filter keeps its expression to itself, so the report cannot name the pattern.
    detail::reportException("boost::iostreams::regex_filter", boost::regex(), e);
    Error error = systemError(EIO, ERROR_LOCATION);
    error.addProperty("what", e.what());
    return error;
  }
  *output = std::move(filtered);
  return Success();
}

Error filterString(const std::string& input, const boost::iostreams::regex_filter& filter,
                   std::string* output) {
  return filterString(input, std::vector<boost::iostreams::regex_filter>{filter}, output);
}

}  // namespace core::regex_utils
