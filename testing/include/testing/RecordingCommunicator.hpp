// A plugin communicator without pipes, for driving an Api in process: it keeps the handlers
// the Api registers, hands a request to the one of its type, and records every response as
// JSON text.

#ifndef TESTING_RECORDING_COMMUNICATOR_HPP
#define TESTING_RECORDING_COMMUNICATOR_HPP

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <plugin_sdk/FrameworkCommunicator.hpp>
#include <shared_core/json/Json.hpp>

namespace test_support {

class RecordingCommunicator : public job_launcher::impls::IFrameworkCommunicator {
 public:
  void registerRequestHandler(job_launcher::impls::RequestHandler handler) override {
    handlers_.push_back(std::move(handler));
  }
  void sendResponse(const job_launcher::plugins::PluginResponse& response) override {
    std::lock_guard<std::mutex> guard(mutex_);
    responses_.push_back(response.toJson().write());
  }
  core::Error start() override { return core::Success(); }
  void stop() override {}
  void join() override {}

  // Calls the handler registered for the request's type; a failure when there is none.
  template <typename Request>
  void dispatch(const std::shared_ptr<Request>& request) {
    for (job_launcher::impls::RequestHandler& handler : handlers_) {
      if (auto* function =
              std::get_if<job_launcher::impls::RequestHandlerFunction<Request>>(&handler)) {
        (*function)(request);
        return;
      }
    }
    ADD_FAILURE() << "no handler";
  }

  // The responses recorded since the last call, parsed.
  std::vector<core::json::Object> take() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<core::json::Object> objects;
    for (const std::string& text : responses_) {
      core::json::Object object;
      EXPECT_FALSE(object.parse(text)) << text;
      objects.push_back(object);
    }
    responses_.clear();
    return objects;
  }

 private:
  std::vector<job_launcher::impls::RequestHandler> handlers_;
  std::mutex mutex_;
  std::vector<std::string> responses_;
};

}  // namespace test_support

#endif  // TESTING_RECORDING_COMMUNICATOR_HPP
