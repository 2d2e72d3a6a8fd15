#include <core/ScheduledCommand.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace core {

namespace {

boost::posix_time::ptime now() {
  return boost::posix_time::microsec_clock::universal_time();
}

}  // namespace

PeriodicCommand::PeriodicCommand(const boost::posix_time::time_duration& period,
                                 const std::function<bool()>& command)
    : ScheduledCommand(command), period_(period), nextExecutionTime_(now() + period) {}

void PeriodicCommand::execute() {
  if (nextExecutionTime_ >= now())
    return;
  if (!command_()) {
    finished_ = true;
    return;
  }
  nextExecutionTime_ = now() + period_;
}

}  // namespace core
