// Failed assertion checks are logged at WARNING and never stop the program. The project is
// built with BOOST_ENABLE_ASSERT_HANDLER, so every BOOST_ASSERT and BOOST_ASSERT_MSG (in
// Boost's headers and in ours) calls the hooks defined with this module.

#ifndef SHARED_CORE_ASSERT_HPP
#define SHARED_CORE_ASSERT_HPP

#include <boost/assert.hpp>

namespace core {

// Reports a failed check the way boost::assertion_failed does, for code that checks by hand.
void assertionFailed(const char* expression, const char* function, const char* file, long line);

}  // namespace core

#endif  // SHARED_CORE_ASSERT_HPP
