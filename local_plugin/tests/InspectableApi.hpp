// The Local Api with its job repository open to the tests that drive it in process; only the
// Api's own requests reach the repository otherwise.

#ifndef LOCAL_PLUGIN_TESTS_INSPECTABLE_API_HPP
#define LOCAL_PLUGIN_TESTS_INSPECTABLE_API_HPP

#include <cstddef>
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
};

}  // namespace job_launcher::impls::local

#endif  // LOCAL_PLUGIN_TESTS_INSPECTABLE_API_HPP
