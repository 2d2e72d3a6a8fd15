// The texts of the constraint findings that more than one check produces.
#ifndef PANNET_MESSAGES_HPP
#define PANNET_MESSAGES_HPP

#include <string>
#include <vector>

#include <pannet/Schema.hpp>
#include <pannet/ValidationErrors.hpp>

namespace pannet::messages {

// "\"<value>\" is invalid. Expected one of: \"a\", \"b\"."
values::validation_errors::ValidationError NewListConstraintError(
    const std::string& value, const std::vector<std::string>& allowed);

// "\"<value>\" is invalid. Value must be greater than or equal to 1 and less than or equal to
// 65535." The bounds in plain decimal notation.
values::validation_errors::ValidationError NewRangeConstraintError(
    const std::string& value, const schema::RangeConstraint& range);

// The fewest decimal digits that read back as the number, never in exponent form.
std::string plainDecimal(double number);

}  // namespace pannet::messages

#endif  // PANNET_MESSAGES_HPP
