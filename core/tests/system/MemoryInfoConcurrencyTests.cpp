/*
 * Eight threads make the first requests on one MemoryFigures object over a fixture tree, half
 * asking for the memory total and half for the CPU limit, so either kind of request may be the one
 * that makes the choice. Workers only count mismatches; the main thread asserts after joining
 * them.
 */
#include <core/system/MemoryInfo.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HostFixture.hpp"

using core::system::MemoryProvider;
using core::system::MemoryProviderCgroup;
using core::system::detail::HostFileRoots;
using core::system::detail::MemoryFigures;

// Threads that make the first requests together must all be served by the one provider
// chosen, fully built, and see the group's figure.
TEST(MemoryInfoConcurrency, FirstRequestsFromManyThreadsShareOneChoice) {
  test_support::HostTree tree;
  tree.write("proc/meminfo",
             "MemTotal: 1000 kB\nMemAvailable: 500 kB\nSwapTotal: 0 kB\n"
             "SwapFree: 0 kB\n");
  tree.write("proc/self/cgroup", "0::/\n");
  tree.write("cgroup/memory.high", "max\n");
  tree.write("cgroup/memory.max", "2147483648\n");
  tree.write("cgroup/cpu.max", "200000 100000\n");
  // This marker makes the tree a container, so the total is the group's limit and not the 1000 kB
  // of meminfo.
  tree.write("root/.dockerenv", "");
  HostFileRoots roots;
  roots.proc = core::FilePath(tree.path("proc"));
  roots.cgroup = core::FilePath(tree.path("cgroup"));
  roots.root = core::FilePath(tree.path("root"));
  MemoryFigures figures(roots);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      long total = 0;
      double cpus = 0;
      MemoryProvider provider = core::system::MemoryProviderNone;
      if (i % 2 == 0) {
        // 2147483648 bytes are 2097152 KiB, and a quota of 200000 over a period of 100000 is 2.0
        // CPUs.
        if (figures.getSystemMemoryTotal(&total, &provider) || total != 2097152 ||
            provider != MemoryProviderCgroup)
          ++wrong;
      } else if (figures.getProcessCpuLimit(&cpus, &provider) || cpus != 2.0 ||
                 provider != MemoryProviderCgroup) {
        ++wrong;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
}
