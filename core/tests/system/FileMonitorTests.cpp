#include <core/system/file_monitor/FileMonitor.hpp>

#include <sched.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/TestSupport.hpp>

#include <testing/ChildProcess.hpp>
#include "system/file_monitor/FileMonitorDetail.hpp"

namespace core::system::file_monitor {
namespace {

TEST(FileMonitor, ExcludeDirectoriesFilter) {
  struct Case {
    FileInfo entry;
    bool admitted;
  };
  const auto filter = excludeDirectoriesFilter("node_modules");
  const Case cases[] = {
      {FileInfo("/p/node_modules", true), false},
      {FileInfo("/p/a/b/node_modules", true), false},
      {FileInfo("/p/my_node_modules", true), true},  // the slash is part of the match
      {FileInfo("/p/node_modules", false), true},    // a file of that name
      {FileInfo("/p/node_modules/inner", true), true},
      {FileInfo("node_modules", true), true},  // no slash before it
  };
  for (const Case& c : cases)
    EXPECT_EQ(filter(c.entry), c.admitted)
        << c.entry.absolutePath() << " " << c.entry.isDirectory();

  const auto several = excludeDirectoriesFilter(std::vector<std::string>{".git", "build"});
  EXPECT_FALSE(several(FileInfo("/p/.git", true)));
  EXPECT_FALSE(several(FileInfo("/p/build", true)));
  EXPECT_TRUE(several(FileInfo("/p/src", true)));

  const auto none = excludeDirectoriesFilter(std::vector<std::string>());
  EXPECT_TRUE(none(FileInfo("/p/anything", true)));
}

TEST(FileMonitor, CheckForChangesCommandNeverFinishes) {
  auto command = checkForChangesCommand(boost::posix_time::seconds(-1));
  ASSERT_TRUE(command);
  EXPECT_EQ(command->period(), boost::posix_time::seconds(-1));
  command->execute();
  command->execute();
  EXPECT_FALSE(command->finished());
}

TEST(FileMonitor, WatchLimitReached) {
  // The limit is lowered inside a user namespace of a child process: the machine's own limit,
  // and the tests running beside this one, are left alone.
  testing_support::TempDir temp;
  const auto result = core::testing::runInChild([&](int out) {
    if (::unshare(CLONE_NEWUSER) != 0)
      return 77;
    {
      std::ofstream limit("/proc/sys/user/max_inotify_watches");
      limit << 0;
      limit.flush();
      if (!limit)
        return 77;
    }
    std::vector<Error> errors;
    Callbacks callbacks;
    callbacks.onRegistered = [](Handle, const tree<FileInfo>&) {};
    callbacks.onRegistrationError = [&errors](const Error& error) { errors.push_back(error); };
    callbacks.onMonitoringError = [](const Error&) {};
    callbacks.onFilesChanged = [](const std::vector<FileChangeEvent>&) {};
    callbacks.onUnregistered = [](Handle) {};
    Handle handle = detail::registerMonitor(FilePath(temp.str()), true, {}, callbacks, {});
    if (!handle.empty() || errors.size() != 1)
      return 1;
    core::testing::writeText(out, errors[0].getMessage() + "\n" + errors[0].getProperty("path"));
    return 0;
  });
  if (result.exitCode == 77)
    GTEST_SKIP() << "cannot lower the inotify watch limit here (no user namespaces)";
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, "inotify_add_watch: No watches available\n" + temp.str());
}

}  // namespace
}  // namespace core::system::file_monitor
