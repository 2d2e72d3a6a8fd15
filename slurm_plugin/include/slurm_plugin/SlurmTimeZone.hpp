// The Slurm cluster's offset from UTC, and the conversion of Slurm's zone-less time texts
// (its "SubmitTime", "StartTime", ...) to UTC. The offset comes from `date +%:z` run as the
// Slurm service user, or else from the time `scontrol show config` prints compared with this
// host's UTC clock (to the nearest half hour). It is learnt once at start-up and refreshed
// every hour on the plugin's I/O context; a failed refresh keeps the last good offset.
// Conversions may run on any thread while a refresh runs.

#ifndef SLURM_PLUGIN_SLURM_TIME_ZONE_HPP
#define SLURM_PLUGIN_SLURM_TIME_ZONE_HPP

#include <memory>
#include <mutex>
#include <string>

#include <boost/date_time/local_time/local_time_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <shared_core/Error.hpp>

#include <core/ITimer.hpp>

namespace boost::asio {
class io_context;
}

namespace job_launcher::impls::slurm {

class SlurmTimeZone : public std::enable_shared_from_this<SlurmTimeZone> {
 public:
  // Offset 0 (times read as UTC) until initialize succeeds; the first refresh is due one hour
  // after construction. Must be held by a shared pointer.
  explicit SlurmTimeZone(boost::asio::io_context& ioContext);
  ~SlurmTimeZone();

  SlurmTimeZone(const SlurmTimeZone&) = delete;
  SlurmTimeZone& operator=(const SlurmTimeZone&) = delete;

  // Learns the offset and starts the hourly refresh; on failure returns the difference
  // method's error and starts nothing.
  core::Error initialize();

  // The UTC time of a Slurm time text "YYYY-MM-DDTHH:MM:SS" (a fraction after the seconds
  // allowed), or not-a-date-time for any other text or an impossible date or time of day.
  boost::posix_time::ptime toUtc(const std::string& time) const;

  // The zone `date +%:z` prints. Errors: the run's, a system error with date's exit status,
  // or "slurm" code 1 (logged) when the text is not an offset within -12:00 and +14:00.
  static core::Error getTzFromDate(boost::local_time::time_zone_ptr* zone);

  // The cluster's offset from the time at the end of the first line of
  // `scontrol --oneliner show config`, taken to the nearest half hour. Errors: the run's, a
  // system error "Could not retrieve Slurm cluster timezone." with the exit status, "slurm"
  // code 3 (logged) for no output, code 1 when that time cannot be read.
  static core::Error getTzFromDiff(boost::posix_time::time_duration* offset);

  // The readers of the two outputs. `date`'s text, trimmed, must be an offset as above (code 1
  // otherwise, logged). scontrol's output must not be empty (code 3, logged) and must end its
  // first line with a readable time (code 1); the offset is that time minus `reference`.
  static core::Error readDateOutput(const std::string& output,
                                    boost::local_time::time_zone_ptr* zone);
  static core::Error readConfigOutput(const std::string& output,
                                      const boost::posix_time::ptime& reference,
                                      boost::posix_time::time_duration* offset);

  // The refresh period, one hour unless a test shortens it; to be set before initialize.
  void setRefreshPeriodForTest(const boost::posix_time::time_duration& period);

 private:
  core::Error updateTimeZone();
  void armRefresh();

  boost::posix_time::time_duration offset_;
  core::ITimer::Handler timerHandler_;
  core::TimerPtr timer_;
  // Guards offset_ and the re-arming of timer_.
  mutable std::mutex mutex_;
  boost::posix_time::time_duration period_;
};

using SlurmTimeZonePtr = std::shared_ptr<SlurmTimeZone>;

}  // namespace job_launcher::impls::slurm

#endif  // SLURM_PLUGIN_SLURM_TIME_ZONE_HPP
