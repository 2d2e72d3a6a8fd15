#include <core/ScheduledCommand.hpp>

#include <functional>

#include <gtest/gtest.h>

namespace core {
namespace {

using boost::posix_time::hours;
using boost::posix_time::seconds;

TEST(PeriodicCommand, DoesNothingBeforeItsPeriodHasPassed) {
  int runs = 0;
  PeriodicCommand command(hours(1), [&runs]() {
    ++runs;
    return false;
  });
  command.execute();
  command.execute();
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(command.finished());
  EXPECT_EQ(command.period(), hours(1));
}

TEST(PeriodicCommand, RunsWhenDueAndFinishesOnFalse) {
  // A negative period makes every execution due, without waiting on the clock.
  int runs = 0;
  bool keepGoing = true;
  PeriodicCommand command(seconds(-10), [&]() {
    ++runs;
    return keepGoing;
  });
  command.execute();
  command.execute();
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(command.finished());

  keepGoing = false;
  command.execute();
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(command.finished());

  // Finished for good, even when the body would now say otherwise.
  keepGoing = true;
  command.execute();
  EXPECT_TRUE(command.finished());
}

TEST(PeriodicCommand, EmptyBodyRaisesWhenDue) {
  PeriodicCommand due(seconds(-1), std::function<bool()>());
  EXPECT_THROW(due.execute(), std::bad_function_call);
  PeriodicCommand notDue(hours(1), std::function<bool()>());
  EXPECT_NO_THROW(notDue.execute());
}

}  // namespace
}  // namespace core
