// The read condition for an HTTP header block: it ends at the first empty line, which is the
// very first line when the block holds no header at all.

#ifndef CORE_HTTP_HEADER_BLOCK_END_HPP
#define CORE_HTTP_HEADER_BLOCK_END_HPP

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/read_until.hpp>

namespace core::http::detail {

struct HeaderBlockEnd {
  // Whether the bytes left after a status line start with the empty line.
  static bool isEmptyBlock(std::string_view bytes) {
    return bytes.size() >= 2 && bytes[0] == '\r' && bytes[1] == '\n';
  }

  // Every call gets the whole buffer from its start, since a partial match returns `begin`.
  template <typename Iterator>
  std::pair<Iterator, bool> operator()(Iterator begin, Iterator end) const {
    if (end - begin >= 2 && *begin == '\r' && *(begin + 1) == '\n')
      return {begin + 2, true};
    static constexpr char kBlockEnd[] = "\r\n\r\n";
    Iterator found = std::search(begin, end, kBlockEnd, kBlockEnd + 4);
    if (found != end)
      return {found + 4, true};
    return {begin, false};
  }
};

}  // namespace core::http::detail

namespace boost::asio {
template <>
struct is_match_condition<::core::http::detail::HeaderBlockEnd> : std::true_type {};
}  // namespace boost::asio

#endif  // CORE_HTTP_HEADER_BLOCK_END_HPP
