// A plugin communicator without pipes, for driving an Api in process: it keeps the handlers
// the Api registers, hands a request to the one of its type, and records every response as
// JSON text.

#ifndef TESTING_RECORDING_COMMUNICATOR_HPP
#define TESTING_RECORDING_COMMUNICATOR_HPP

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <plugin_sdk/FrameworkCommunicator.hpp>
#include <shared_core/json/Json.hpp>

#include <testing/StreamAcceptance.hpp>

namespace test_support {

class RecordingCommunicator : public job_launcher::impls::IFrameworkCommunicator {
 public:
  void registerRequestHandler(job_launcher::impls::RequestHandler handler) override {
    handlers_.push_back(std::move(handler));
  }
  void sendResponse(const job_launcher::plugins::PluginResponse& response) override {
    std::lock_guard<std::mutex> guard(mutex_);
    responses_.push_back(response.toJson().write());
    changed_.notify_all();
  }
  core::Error start() override { return core::Success(); }
  void stop() override {}
  void join() override {}

  // Calls the handler registered last for the request's type (the newest Api's, when several
  // were made on this communicator); a failure when there is none.
  template <typename Request>
  void dispatch(const std::shared_ptr<Request>& request) {
    for (auto handler = handlers_.rbegin(); handler != handlers_.rend(); ++handler) {
      if (auto* function =
              std::get_if<job_launcher::impls::RequestHandlerFunction<Request>>(&*handler)) {
        (*function)(request);
        return;
      }
    }
    ADD_FAILURE() << "no handler";
  }

  // Whether `count` responses are recorded (and not yet taken) within `limit`.
  bool waitForResponses(std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return responses_.size() >= count; });
  }

  // Drops the recorded responses (not yet taken) that `which` picks; how many it dropped.
  template <typename Which>
  std::size_t discard(const Which& which) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> kept;
    for (std::string& text : responses_) {
      core::json::Object object;
      if (!object.parse(text) && which(object))
        continue;
      kept.push_back(std::move(text));
    }
    const std::size_t dropped = responses_.size() - kept.size();
    responses_.swap(kept);
    return dropped;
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
  std::condition_variable changed_;
  std::vector<std::string> responses_;
};

}  // namespace test_support

#endif  // TESTING_RECORDING_COMMUNICATOR_HPP
