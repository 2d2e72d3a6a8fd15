#include "JobListings.hpp"

#include <algorithm>
#include <utility>

#include <plugin_sdk/Job.hpp>

namespace job_launcher::impls {

void JobListings::list(const std::string& query, const Write& write, const Answer& answer) {
  const std::uint64_t changes = JobMutex::changeCount();
  std::shared_ptr<Writing> writing;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->changes == changes && it->query == query) {
        const List list = it->list;
        std::rotate(it, it + 1, kept_.end());
        lock.unlock();
        answer(list);
        return;
      }
    }
    // Only a list begun at the same count: one begun before a change may not show it.
    for (const std::shared_ptr<Writing>& other : writing_) {
      if (other->changes == changes && other->query == query) {
        other->waiting.push_back(answer);
        return;
      }
    }
    writing = std::make_shared<Writing>(Writing{query, changes, {answer}});
    writing_.push_back(writing);
  }

  const auto finish = [&] {
    writing_.erase(std::remove(writing_.begin(), writing_.end(), writing), writing_.end());
  };
  List list;
  try {
    std::string text;
    if (write(&text, limit_) && text.size() <= limit_)
      list = std::make_shared<const std::string>(std::move(text));
  } catch (...) {
    std::lock_guard<std::mutex> guard(mutex_);
    finish();
    throw;
  }

  std::vector<Answer> waiting;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    finish();
    waiting = std::move(writing->waiting);
    // Kept only when nothing changed while it was written: then it shows every job as it is.
    if (JobMutex::changeCount() == changes) {
      kept_.erase(std::remove_if(kept_.begin(), kept_.end(),
                                 [&](const Kept& kept) {
                                   return kept.changes != changes || kept.query == query;
                                 }),
                  kept_.end());
      if (kept_.size() == kKeptLists)
        kept_.erase(kept_.begin());
      kept_.push_back(Kept{query, changes, list});
    }
  }
  for (const Answer& each : waiting)
    each(list);
}

}  // namespace job_launcher::impls
