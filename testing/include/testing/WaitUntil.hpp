// Waiting for what another process or thread brings about.

#ifndef TESTING_WAIT_UNTIL_HPP
#define TESTING_WAIT_UNTIL_HPP

#include <chrono>
#include <thread>

namespace testing_support {

// Polls `done` until it holds (true) or `limit` has passed (false). The limit only bounds a
// failing test; nothing asserts on time.
template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds limit,
               std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace testing_support

#endif  // TESTING_WAIT_UNTIL_HPP
