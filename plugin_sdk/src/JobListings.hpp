// The lists of jobs that listings of all jobs are answered with. Front ends ask for the same
// list again and again: while no job changed (JobMutex::changeCount), the list written last for
// the same query is the one they get, and a request that arrives while its list is being
// written waits for that list instead of writing its own. A list is written only up to a size;
// one that would be longer is kept as too large, so that the requests for it are refused at
// once. One mutex guards what is kept and what is being written; no answer and no writing runs
// under it.

#ifndef PLUGIN_SDK_JOB_LISTINGS_HPP
#define PLUGIN_SDK_JOB_LISTINGS_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace job_launcher::impls {

class JobListings {
 public:
  // The text of a list of jobs, "[...]"; null for a list longer than the size.
  using List = std::shared_ptr<const std::string>;
  using Answer = std::function<void(const List& list)>;
  // Writes the list into the empty text; false once the text passed `limit` bytes, where it
  // may stop.
  using Write = std::function<bool(std::string* text, std::size_t limit)>;

  static constexpr std::size_t kKeptLists = 4;

  // Lists are written up to `limit` bytes.
  explicit JobListings(std::size_t limit) : limit_(limit) {}

  std::size_t limit() const { return limit_; }

  // Answers with the list for `query`: kept, being written for another request (answered on
  // the thread that writes it), or written by `write` on this thread. A write that throws
  // answers no request that waited for it.
  void list(const std::string& query, const Write& write, const Answer& answer);

 private:
  struct Kept {
    std::string query;
    std::uint64_t changes;
    List list;
  };
  struct Writing {
    std::string query;
    std::uint64_t changes;
    std::vector<Answer> waiting;
  };

  const std::size_t limit_;
  std::mutex mutex_;
  std::vector<Kept> kept_;  // the latest last
  std::vector<std::shared_ptr<Writing>> writing_;
};

}  // namespace job_launcher::impls

#endif  // PLUGIN_SDK_JOB_LISTINGS_HPP
