// What the tests that drive an Api in process share: system user functions that answer with
// the account the tests run as, and an Api with the two factories every plugin supplies.

#ifndef PLUGIN_SDK_TESTS_API_TEST_SUPPORT_HPP
#define PLUGIN_SDK_TESTS_API_TEST_SUPPORT_HPP

#include <memory>
#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/system/User.hpp>

#include <plugin_sdk/ApiBase.hpp>
#include <plugin_sdk/JobRepository.hpp>
#include <plugin_sdk/JobStatusNotifier.hpp>

namespace test_support {

// Every user is the current account; every user belongs to every group, or to none.
class CurrentUser : public job_launcher::impls::ApiBase::IDependencies {
 public:
  explicit CurrentUser(bool inEveryGroup) : inEveryGroup_(inEveryGroup) {}
  core::Error getUser(const std::string&, core::system::User* user) override {
    return core::system::User::getCurrentUser(user);
  }
  core::Error userBelongsToGroup(const core::system::User&, const std::string&,
                                 bool* belongs) override {
    *belongs = inEveryGroup_;
    return core::Success();
  }

 private:
  const bool inEveryGroup_;
};

class InProcessApi : public job_launcher::impls::ApiBase {
 public:
  using ApiBase::ApiBase;

 protected:
  std::shared_ptr<job_launcher::impls::JobStatusNotifier> createJobStatusNotifier() override {
    return std::make_shared<job_launcher::impls::JobStatusNotifier>();
  }
  std::shared_ptr<job_launcher::impls::JobRepository> createJobRepository() override {
    return std::make_shared<job_launcher::impls::JobRepository>();
  }
};

}  // namespace test_support

#endif  // PLUGIN_SDK_TESTS_API_TEST_SUPPORT_HPP
