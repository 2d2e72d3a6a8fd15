// Commands that a program's main loop offers a regular chance to run: each decides for itself
// whether it is due, and says when it is done for good.

#ifndef CORE_SCHEDULED_COMMAND_HPP
#define CORE_SCHEDULED_COMMAND_HPP

#include <functional>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace core {

class ScheduledCommand {
 public:
  // `command` returns false once the work is done for good.
  explicit ScheduledCommand(const std::function<bool()>& command)
      : command_(command), finished_(false) {}
  virtual ~ScheduledCommand() = default;

  ScheduledCommand(const ScheduledCommand&) = delete;
  ScheduledCommand& operator=(const ScheduledCommand&) = delete;

  // Does the work when it is due; otherwise returns at once.
  virtual void execute() = 0;

  // True once the command is done; never reset.
  bool finished() const { return finished_; }

 protected:
  std::function<bool()> command_;
  bool finished_;
};

class PeriodicCommand : public ScheduledCommand {
 public:
  // First due one period after creation.
  PeriodicCommand(const boost::posix_time::time_duration& period,
                  const std::function<bool()>& command);
  ~PeriodicCommand() override = default;

  // Runs the command when the current UTC time is past the next-run time: a false result
  // finishes the command; a true one schedules the next run one period after it returned.
  // An empty command raises std::bad_function_call.
  void execute() override;

  virtual const boost::posix_time::time_duration& period() const { return period_; }

 private:
  boost::posix_time::time_duration period_;
  boost::posix_time::ptime nextExecutionTime_;
};

}  // namespace core

#endif  // CORE_SCHEDULED_COMMAND_HPP
