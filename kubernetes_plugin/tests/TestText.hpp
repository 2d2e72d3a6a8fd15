// A text check the plugin's test helpers share (one definition for every unity batch).

#ifndef KUBERNETES_PLUGIN_TESTS_TEST_TEXT_HPP
#define KUBERNETES_PLUGIN_TESTS_TEST_TEXT_HPP

#include <string>

namespace test_text {

inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace test_text

#endif  // KUBERNETES_PLUGIN_TESTS_TEST_TEXT_HPP
