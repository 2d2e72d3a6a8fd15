// The Kubernetes API client on the fake API server, for the tests of the client and of the
// plugin built on it: the fake started for a test, an API object on an I/O thread pool, and
// timers whose expiry the test decides.

#ifndef TESTING_KUBE_API_ON_FAKE_HPP
#define TESTING_KUBE_API_ON_FAKE_HPP

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <core/Base64.hpp>
#include <core/ITimer.hpp>

#include <kubernetes_client/KubernetesApi.hpp>
#include <testing/AsioChildTestSupport.hpp>
#include <testing/FakeKubeApi.hpp>
#include <testing/TestSupport.hpp>
#include <testing/WebsocketWindDown.hpp>

namespace kube_test {

// Test programs pass the build tree's VX_FAKE_KUBE_API and VX_FAKE_KUBE_API_CERTS.
inline std::unique_ptr<test_support::FakeKubeApi> startFake(const std::string& script,
                                                            const std::string& certDir,
                                                            const std::string& token) {
  return std::make_unique<test_support::FakeKubeApi>(script, certDir, token);
}

// A timer whose expiry the test decides.
class ManualTimer : public core::ITimer {
 public:
  void cancel() override {
    Handler handler;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      std::swap(handler, handler_);
    }
    if (handler)
      handler(boost::asio::error::operation_aborted);
  }
  void expiresFromNow(const boost::posix_time::time_duration& duration) override {
    cancel();
    std::lock_guard<std::mutex> guard(mutex_);
    duration_ = duration;
  }
  void asyncWait(const Handler& handler) override {
    std::lock_guard<std::mutex> guard(mutex_);
    handler_ = handler;
  }
  // Runs the pending wait as if it expired.
  bool fire() {
    Handler handler;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      std::swap(handler, handler_);
    }
    if (!handler)
      return false;
    handler(boost::system::error_code());
    return true;
  }
  bool armed() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<bool>(handler_);
  }
  Handler pending() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return handler_;
  }
  boost::posix_time::time_duration duration() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return duration_;
  }

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  boost::posix_time::time_duration duration_;
};

// The real clients of the API, and manual timers the test fires; the first one made is the
// API's sweep timer.
class ManualTimerDependencies
    : public job_launcher::impls::kubernetes::KubernetesApi::IDependencies {
 public:
  job_launcher::impls::kubernetes::AsyncClientPtr createKubernetesClient(
      boost::asio::io_context& ioContext, const std::string& host, const std::string& port,
      bool verify, const std::shared_ptr<job_launcher::impls::kubernetes::KubernetesApi>& api,
      const std::string& certificateAuthority, const std::string& scheme,
      const std::shared_ptr<job_launcher::impls::kubernetes::CredentialManager>& credentials,
      const std::weak_ptr<job_launcher::impls::kubernetes::KubernetesRequestQueue>& queue,
      bool streaming) override {
    return real_->createKubernetesClient(ioContext, host, port, verify, api, certificateAuthority,
                                         scheme, credentials, queue, streaming);
  }
  core::TimerPtr createTimer(boost::asio::io_context&) override {
    auto timer = std::make_shared<ManualTimer>();
    std::lock_guard<std::mutex> guard(mutex_);
    timers_.push_back(timer);
    return timer;
  }
  std::shared_ptr<ManualTimer> lastTimer() {
    std::lock_guard<std::mutex> guard(mutex_);
    return timers_.empty() ? nullptr : timers_.back();
  }

 private:
  std::shared_ptr<job_launcher::impls::kubernetes::KubernetesApi::IDependencies> real_ =
      job_launcher::impls::kubernetes::defaultKubernetesDependencies();
  std::mutex mutex_;
  std::vector<std::shared_ptr<ManualTimer>> timers_;
};

// An API object on a thread pool, talking to the fake in the namespace "default".
struct ApiOnFake {
  struct Settings {
    int bound = 5;
    std::string tokenPath;
    std::string token = "test-token";
    unsigned int fetchLimit = 500;
    std::string urlSuffix;  // a path prefix after the host and port, such as "/k8s"
    // Empty: the API's own.
    std::shared_ptr<job_launcher::impls::kubernetes::KubernetesApi::IDependencies> dependencies;
  };

  ApiOnFake(test_support::FakeKubeApi& fake, const std::string& which, const Settings& settings) {
    std::string authority;
    // Encoding bytes in memory cannot fail.
    (void)core::base64::encode(testing_support::readFile(fake.caFile()), &authority);
    auto dependencies = settings.dependencies
                            ? settings.dependencies
                            : job_launcher::impls::kubernetes::defaultKubernetesDependencies();
    api = std::make_shared<job_launcher::impls::kubernetes::KubernetesApi>(
        io.context(), fake.url(which) + settings.urlSuffix, settings.token, settings.tokenPath,
        "default", true, authority, settings.fetchLimit, settings.bound, dependencies);
    EXPECT_FALSE(api->init());
  }
  ApiOnFake(test_support::FakeKubeApi& fake, const std::string& which, int bound,
            const std::string& tokenPath = "", const std::string& token = "test-token")
      : ApiOnFake(fake, which, settingsOf(bound, tokenPath, token)) {}
  static Settings settingsOf(int bound, const std::string& tokenPath, const std::string& token) {
    Settings settings;
    settings.bound = bound;
    settings.tokenPath = tokenPath;
    settings.token = token;
    return settings;
  }
  ~ApiOnFake() {
    // Every client has left the registry once its request settled; the API goes before the
    // threads that serve its timer.
    api.reset();
  }

  bool registryEmpties() {
    return test_support::FakeKubeApi::waitFor([this] { return api->clientCountForTest() == 0; });
  }

  test_support::IoThreads io{4};
  std::shared_ptr<job_launcher::impls::kubernetes::KubernetesApi> api;
};

}  // namespace kube_test

#endif  // TESTING_KUBE_API_ON_FAKE_HPP
