// Unicode lower-case mapping of UTF-8 text: how names are matched without regard to case,
// and how texts that are not case-exact compare.

#ifndef SCIM_LOWER_CASE_HPP
#define SCIM_LOWER_CASE_HPP

#include <string>
#include <string_view>

namespace scim::spec {

// Each character replaced by its simple lower-case mapping; bytes that are not valid UTF-8
// are kept as they are.
std::string lowerCase(std::string_view text);

}  // namespace scim::spec

#endif  // SCIM_LOWER_CASE_HPP
