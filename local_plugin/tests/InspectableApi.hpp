// The Local Api with its job repository open to the tests that drive it in process; only the
// Api's own requests reach the repository otherwise.

#ifndef LOCAL_PLUGIN_TESTS_INSPECTABLE_API_HPP
#define LOCAL_PLUGIN_TESTS_INSPECTABLE_API_HPP

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <local_plugin/Api.hpp>
#include <plugin_sdk/JobRepository.hpp>

namespace job_launcher::impls::local {

class InspectableApi : public Api {
 public:
  using Api::Api;
  JobPtr storedJob(const std::string& id) const { return jobRepository_->getJob(id, "*"); }
  std::size_t storedCount() const { return jobRepository_->getJobCount(); }
  // A job as another node's launcher would have shared it.
  void addJob(const JobPtr& job) { jobRepository_->addJob(job); }
  // The streams the SDK keeps.
  std::size_t outputStreamCount() {
    std::shared_lock<std::shared_mutex> lock(outputStreamsMutex_);
    return outputStreams_.size();
  }
  std::size_t resourceStreamCount() {
    std::shared_lock<std::shared_mutex> lock(resourceStreamsMutex_);
    return resourceStreams_.size();
  }
};

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_TESTS_INSPECTABLE_API_HPP
