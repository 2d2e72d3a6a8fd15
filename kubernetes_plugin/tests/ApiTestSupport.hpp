// The Kubernetes plugin's Api driven in process: its protected operations opened up, the
// recording communicator in place of the plugin's pipes, the real client on the fake
// Kubernetes API server (its own I/O threads serve the Api's timers and callbacks), and the
// profiles read from files of the test.

#ifndef KUBERNETES_PLUGIN_TESTS_API_TEST_SUPPORT_HPP
#define KUBERNETES_PLUGIN_TESTS_API_TEST_SUPPORT_HPP

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/json/Json.hpp>

#include <plugin_sdk/JobRepository.hpp>
#include <plugin_sdk/JobStatusNotifier.hpp>

#include <kubernetes_plugin/Api.hpp>
#include <kubernetes_plugin/IUserProfiles.hpp>
#include <kubernetes_plugin/KubernetesObjectHelpers.hpp>

#include <core/Base64.hpp>

#include <testing/KubeApiOnFake.hpp>
#include <testing/RecordingCommunicator.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

namespace job_launcher::impls::kubernetes::api_test {

class InspectableApi : public Api {
 public:
  using Api::Api;
  using Api::controlJob;
  using Api::createJobOutputStream;
  using Api::createJobResourceUtilizationStream;
  using Api::getClusterInfo;
  using Api::getImplMetrics;
  using Api::getJobNetwork;
  using Api::kubernetesApi_;
  using Api::writeStdin;

  // The base's part of init only: the handlers, the notifier and the repository, without the
  // cluster's objects or the watcher, so the test decides every status change.
  core::Error initWithoutClusterForTest() { return ApiBase::init(); }
  std::shared_ptr<JobStatusNotifier> notifier() const { return jobStatusNotifier_; }
  std::shared_ptr<JobRepository> repository() const { return jobRepository_; }

  // A status change as the watcher makes it, through the notifier.
  void updateStatus(const JobPtr& job, const std::string& status) {
    JobLock lock = job->acquireLock();
    jobStatusNotifier_->updateJobStatus(
        lock, job, status, boost::posix_time::microsec_clock::universal_time(), "", "");
  }
};

// Profile files, the fake and a client on it, and an Api made from them on demand.
class ApiHarness {
 public:
  ApiHarness() : fake_(VX_FAKE_KUBE_API, VX_FAKE_KUBE_API_CERTS), client_(fake_, "https", 5) {}

  ~ApiHarness() {
    // The Api first: its pending timers and callbacks hold it only weakly.
    api_.reset();
  }

  test_support::FakeKubeApi& fake() { return fake_; }
  test_support::RecordingCommunicator& communicator() { return *communicator_; }

  void writeProfiles(const std::string& users, const std::string& resources = std::string()) {
    std::ofstream(usersPath_, std::ios::trunc) << users;
    std::ofstream(resourcesPath_, std::ios::trunc) << resources;
  }

  // An image configuration for registry `url` with a password file; `extra` follows the
  // registry's auth lines (more keys of the registry, then other top-level sections).
  std::string writeImageConfig(const std::string& url, const std::string& username,
                               const std::string& password, const std::string& extra) {
    const std::string passwordFile = file("registry-password");
    std::ofstream(passwordFile, std::ios::trunc) << password << "\n";
    ::chmod(passwordFile.c_str(), 0600);
    const std::string path = file("launcher.kubernetes.images.conf");
    std::ofstream(path, std::ios::trunc)
        << "registry:\n  name: test\n  url: " << url << "\n  auth:\n    username: " << username
        << "\n    password-file: " << passwordFile << "\n"
        << extra;
    setImageConfigPath(path);
    return path;
  }

  // A client of type `Client` (a KubernetesApi) on the fake and the harness's I/O threads, not
  // yet initialised.
  template <typename Client = KubernetesApi>
  std::shared_ptr<Client> makeClient() {
    std::string authority;
    EXPECT_FALSE(core::base64::encode(testing_support::readFile(fake_.caFile()), &authority));
    return std::make_shared<Client>(client_.io.context(), fake_.url("https"), "test-token", "",
                                    "default", true, authority, 500, 5);
  }

  // The next Api made talks through `client` (made on the harness's I/O threads) instead.
  void useClient(std::shared_ptr<IKubernetesApi> client) { override_ = std::move(client); }

  Api::ProfileLoadInfo loadInfo() const { return {resourcesPath_, usersPath_, imagesPath_}; }
  void setImageConfigPath(const std::string& path) { imagesPath_ = path; }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // An Api on the current profile files; `useTemplating` renders from the templates of the
  // folder `templating::init` was given. Its client is initialised already, as the base's
  // init alone needs it; `forInit` gives it one that Api::init initialises itself.
  std::shared_ptr<InspectableApi> makeApi(
      bool useTemplating = false,
      boost::posix_time::time_duration expiry = boost::posix_time::hours(24),
      bool forInit = false) {
    core::Result<Api::Profiles> profiles = loadAndValidateProfiles(loadInfo());
    EXPECT_TRUE(profiles) << (profiles ? "" : profiles.error().asString());
    if (!profiles)
      return nullptr;
    std::shared_ptr<IKubernetesApi> client = override_ ? override_ : client_.api;
    if (forInit)
      client = makeClient();
    api_ = std::make_shared<InspectableApi>(
        true, useTemplating, 180, expiry, boost::posix_time::seconds(30), client, profiles->second,
        profiles->first, communicator_, loadInfo());
    return api_;
  }

  // The responses recorded since the last call.
  std::vector<core::json::Object> responses() { return communicator_->take(); }

  void resetApi() { api_.reset(); }

 private:
  testing_support::TempDir dir_;
  std::string usersPath_ = dir_.file("launcher.kubernetes.profiles.conf");
  std::string resourcesPath_ = dir_.file("launcher.kubernetes.resources.conf");
  std::string imagesPath_;
  test_support::FakeKubeApi fake_;
  kube_test::ApiOnFake client_;
  std::shared_ptr<test_support::RecordingCommunicator> communicator_ =
      std::make_shared<test_support::RecordingCommunicator>();
  std::shared_ptr<IKubernetesApi> override_;
  std::shared_ptr<InspectableApi> api_;
};

}  // namespace job_launcher::impls::kubernetes::api_test

#endif  // KUBERNETES_PLUGIN_TESTS_API_TEST_SUPPORT_HPP
