// Regular-expression matching that never lets an engine exception out, and the text helpers
// built on it.

#ifndef CORE_REGEX_UTILS_HPP
#define CORE_REGEX_UTILS_HPP

#include <exception>
#include <string>
#include <vector>

#include <boost/iostreams/filter/regex.hpp>
#include <boost/regex.hpp>

#include <shared_core/Error.hpp>

namespace core::regex_utils {

namespace detail {

// Logs "caught exception emitted by <function> [pattern='…' reason='…']" at WARNING and
// repeats it on standard error with where to report it. Raises nothing.
void reportException(const std::string& function, const boost::regex& pattern,
                     const std::exception& e) noexcept;

}  // namespace detail

// A full match of [first, last); the engine can throw (its complexity limit, for example),
// which is reported and answered as no match.
template <typename BidiIterator, typename Allocator>
bool match(BidiIterator first, BidiIterator last,
           boost::match_results<BidiIterator, Allocator>& results, const boost::regex& pattern,
           boost::match_flag_type flags = boost::match_default) {
  try {
    return boost::regex_match(first, last, results, pattern, flags);
  } catch (const std::exception& e) {
    detail::reportException("boost::regex_match()", pattern, e);
    return false;
  }
}

// A search for `pattern` in [first, last); an engine exception is reported and answered as
// nothing found.
template <typename BidiIterator, typename Allocator>
bool search(BidiIterator first, BidiIterator last,
            boost::match_results<BidiIterator, Allocator>& results, const boost::regex& pattern,
            boost::match_flag_type flags = boost::match_default) {
  try {
    return boost::regex_search(first, last, results, pattern, flags);
  } catch (const std::exception& e) {
    detail::reportException("boost::regex_search()", pattern, e);
    return false;
  }
}

// True when `pattern` is found in `text`; with `anchored` the match must begin at the start.
// With `caseSensitive` false the text is lowered (ASCII) first, so the pattern must be
// written in lower case.
bool searchText(const std::string& text, const boost::regex& pattern, bool anchored,
                bool caseSensitive);

// Passes `input` through the substituting filters in list order into `output`. An engine
// exception is reported and returned as an error; `output` is then unchanged.
Error filterString(const std::string& input,
                   const std::vector<boost::iostreams::regex_filter>& filters, std::string* output);
Error filterString(const std::string& input, const boost::iostreams::regex_filter& filter,
                   std::string* output);

}  // namespace core::regex_utils

#endif  // CORE_REGEX_UTILS_HPP
