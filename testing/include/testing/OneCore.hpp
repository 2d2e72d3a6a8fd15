// Threads and processes started on one core: what a service working in turns does with a
// single turn, on a machine of any size.

#ifndef TESTING_ONE_CORE_HPP
#define TESTING_ONE_CORE_HPP

#include <sched.h>

namespace testing_support {

// While it lives, the calling thread may run on the first of its cores alone; threads and
// processes it starts meanwhile keep that.
class OnOneCore {
 public:
  OnOneCore() {
    ::sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ::sched_setaffinity(0, sizeof one, &one);
  }
  ~OnOneCore() { ::sched_setaffinity(0, sizeof before_, &before_); }
  OnOneCore(const OnOneCore&) = delete;
  OnOneCore& operator=(const OnOneCore&) = delete;

 private:
  cpu_set_t before_;
};

}  // namespace testing_support

#endif  // TESTING_ONE_CORE_HPP
