// JSON objects written as text in a test's fixtures.

#ifndef TESTING_JSON_FIXTURES_HPP
#define TESTING_JSON_FIXTURES_HPP

#include <string>

#include <gtest/gtest.h>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace testing_support {

// The object the text holds; a text that is not one fails the current test.
inline core::json::Object parseObject(const std::string& text) {
  core::json::Object object;
  core::Error error = object.parse(text);
  EXPECT_FALSE(error) << "fixture text does not parse as an object: " << text;
  return object;
}

// The value the text holds; a text that does not parse fails the current test.
inline core::json::Value parsed(const std::string& text) {
  core::json::Value value;
  core::Error error = value.parse(text);
  EXPECT_FALSE(error) << text << ": " << error.getSummary();
  return value;
}

// The text of an object nested `depth` levels deep (at least one), itself included:
// {"a":{"a":{}}} is three.
inline std::string nestedObject(unsigned depth) {
  std::string text;
  for (unsigned i = 1; i < depth; ++i)
    text += "{\"a\":";
  text += "{}";
  return text + std::string(depth - 1, '}');
}

}  // namespace testing_support

#endif  // TESTING_JSON_FIXTURES_HPP
