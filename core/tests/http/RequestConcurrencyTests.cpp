// Several threads print request URIs at once.

#include <core/http/Request.hpp>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace core::http {
namespace {

// Each of the four threads owns its request and prints 50 times, so the threads share nothing but
// stderr. If two writes mixed within a line, the prefix or the length check would fail; a lost
// line would show in the count of 4 * 50 = 200.
TEST(HttpRequestConcurrency, DebugPrintUriWritesWholeLines) {
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      Request request;
      request.setUri("/thread/" + std::to_string(t));
      for (int i = 0; i < 50; ++i)
        request.debugPrintUri("caption");
    });
  }
  for (auto& thread : threads)
    thread.join();
  std::string err = ::testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = err.substr(start, end - start);
    EXPECT_EQ(line.rfind("caption: /thread/", 0), 0u) << line;
    // The thread number is a single digit, 0 to 3, so whole lines are equally long.
    EXPECT_EQ(line.size(), std::string("caption: /thread/0").size()) << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 200u);
}

}  // namespace
}  // namespace core::http
