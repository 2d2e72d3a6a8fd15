// The compiled kind schemas are shared by every thread that parses through Object or Array,
// and handles into one document may be copied and dropped on any thread.

#include <shared_core/json/Json.hpp>

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace core::json {
namespace {

TEST(JsonConcurrencyTest, KindChecksFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        Object object;
        Error error = object.parse(t % 2 == 0 ? "[1]" : "{\"a\":1}");
        bool expectedFailure = t % 2 == 0;
        if (static_cast<bool>(error) != expectedFailure ||
            (expectedFailure && error.getProperty("keyword") != "type")) {
          ++failures[t];
        }
        Array array;
        if (!array.parse("{}"))
          ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int count : failures)
    EXPECT_EQ(0, count);
}

TEST(JsonConcurrencyTest, HandlesSharingADocumentAcrossThreads) {
  Object object;
  ASSERT_FALSE(object.parse("{\"a\":{\"b\":[1,2,3]},\"c\":\"text\"}"));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread gets its own view, built in place (moving a view would take the content).
    std::shared_ptr<Object> handle(new Object(object.getObject()));
    threads.emplace_back([handle, t, &mismatches] {
      for (int i = 0; i < 500; ++i) {
        Object inner = (*handle)["a"].getObject();
        if (inner.write() != "{\"b\":[1,2,3]}")
          ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int count : mismatches)
    EXPECT_EQ(0, count);
}

}  // namespace
}  // namespace core::json
