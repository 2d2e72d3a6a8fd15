// The compiled kind schemas are shared by every thread that parses through Object or Array,
// and handles into one document may be copied and dropped on any thread.

#include <shared_core/json/Json.hpp>

#include <memory>
#include <string>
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

// Parsed content is carved from chunks that belong to the parse; moving it into a value made
// on another thread and releasing it there, while the parsing thread goes on, must free every
// block exactly once, whichever thread lets go last.
TEST(JsonConcurrencyTest, ParsedValuesMovedToOtherThreadsAndReleasedThere) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      Object kept;
      for (int i = 0; i < kRounds; ++i) {
        Object parsed;
        if (parsed.parse("{\"name\":\"a string long enough to need a block of its own\","
                         "\"list\":[\"another string that needs a block\",2,3],"
                         "\"extra\":\"a third string, kept past the end of its parse\"}")) {
          ++failures[t];
          continue;
        }
        Value name = parsed["name"];
        Value list = parsed["list"];
        std::thread other([name = std::move(name), list = std::move(list)]() mutable {
          Object elsewhere;
          elsewhere["list"] = std::move(list);
          elsewhere["name"] = std::move(name);
        });
        // Keep one member of every tenth document past the end of its parse.
        if (i % 10 == 0)
          kept[std::to_string(i)] = std::move(parsed["extra"]);
        other.join();
        const std::string extra =
            i % 10 == 0 ? "null" : "\"a third string, kept past the end of its parse\"";
        if (parsed.write() != "{\"name\":null,\"list\":null,\"extra\":" + extra + "}")
          ++failures[t];
      }
      if (kept.getSize() != kRounds / 10 ||
          kept["290"].getString() != "a third string, kept past the end of its parse")
        ++failures[t];
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int count : failures)
    EXPECT_EQ(0, count);
}

}  // namespace
}  // namespace core::json
