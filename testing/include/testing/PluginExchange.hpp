// The launcher's side of a plugin's pipes for tests and benchmarks that submit jobs: requests
// written as frames, and what comes back sorted as it is read: answers by request id, job
// status updates (from a status stream opened on every job) by job id, and the chunks of
// output and resource-use streams by the request they answer.

#ifndef TESTING_PLUGIN_EXCHANGE_HPP
#define TESTING_PLUGIN_EXCHANGE_HPP

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <shared_core/json/Json.hpp>

#include <testing/PluginProcess.hpp>
#include <testing/StreamAcceptance.hpp>
#include <testing/WaitUntil.hpp>

namespace test_support {

class PluginExchange {
 public:
  PluginExchange(PluginProcess& plugin, std::chrono::milliseconds wait)
      : plugin_(plugin), wait_(wait) {}

  // Opens the status stream of every job.
  bool openStatusStream() {
    return plugin_.writeFrame(
        R"({"messageType":4,"requestId":2,"requestUsername":"*","username":"*",)"
        R"("encodedJobId":"*","jobId":"*","cancel":false})");
  }

  // Writes a submission of `job` (JSON text) by `user` without waiting for its answer.
  bool send(std::uint64_t requestId, const std::string& user, const std::string& job) {
    return plugin_.writeFrame(R"({"messageType":2,"requestId":)" + std::to_string(requestId) +
                              R"(,"requestUsername":")" + user + R"(","username":")" + user +
                              R"(","job":)" + job + "}");
  }

  std::optional<core::json::Object> submit(std::uint64_t requestId, const std::string& user,
                                           const std::string& job) {
    if (!send(requestId, user, job))
      return std::nullopt;
    return answerTo(requestId);
  }

  // The jobs of the state answer for one job id, or for all with "*".
  core::json::Array state(std::uint64_t requestId, const std::string& id) {
    if (!plugin_.writeFrame(R"({"messageType":3,"requestId":)" + std::to_string(requestId) +
                            R"(,"requestUsername":"*","username":"*","encodedJobId":")" + id +
                            R"(","jobId":")" + id + R"("})"))
      return core::json::Array();
    std::optional<core::json::Object> answer = answerTo(requestId);
    if (!answer || !(*answer)["jobs"].isArray())
      return core::json::Array();
    return (*answer)["jobs"].getArray();
  }

  // Writes one request frame (JSON text) without waiting for anything.
  bool sendFrame(const std::string& frame) { return plugin_.writeFrame(frame); }

  // Whether the plugin said it took the stream of the request on (its acceptance, which is
  // neither an output chunk nor a sample).
  bool accepted(std::uint64_t requestId) {
    readAvailable(std::chrono::milliseconds(0));
    return accepted_.count(requestId) != 0;
  }
  // The output chunks (type 5) and resource samples (type 6) received so far for a request.
  std::vector<core::json::Object> outputs(std::uint64_t requestId) {
    readAvailable(std::chrono::milliseconds(0));
    return outputs_[requestId];
  }
  std::vector<core::json::Object> samples(std::uint64_t requestId) {
    readAvailable(std::chrono::milliseconds(0));
    return samples_[requestId];
  }
  // Reads until `done` holds (checked after each read) or the wait ends.
  template <typename Predicate>
  bool readUntil(Predicate done, std::chrono::milliseconds wait) {
    return testing_support::waitUntil(
        [&] {
          readAvailable(std::chrono::milliseconds(50));
          return done();
        },
        wait, std::chrono::milliseconds(0));
  }

  std::optional<core::json::Object> answerTo(std::uint64_t requestId) {
    bool found = testing_support::waitUntil(
        [&] {
          readAvailable(std::chrono::milliseconds(50));
          return answers_.count(requestId) != 0;
        },
        wait_, std::chrono::milliseconds(0));
    if (!found)
      return std::nullopt;
    core::json::Object answer = answers_[requestId];
    answers_.erase(requestId);
    return answer;
  }

  // The statuses the stream reported for the job, in order.
  std::vector<std::string> statuses(const std::string& id) {
    readAvailable(std::chrono::milliseconds(0));
    return statuses_[id];
  }

  bool waitForStatus(const std::string& id, const std::string& status) {
    return testing_support::waitUntil(
        [&] {
          readAvailable(std::chrono::milliseconds(50));
          const std::vector<std::string>& seen = statuses_[id];
          return std::find(seen.begin(), seen.end(), status) != seen.end();
        },
        wait_, std::chrono::milliseconds(0));
  }

 private:
  void readAvailable(std::chrono::milliseconds wait) {
    while (std::optional<std::string> frame = plugin_.readFrame(wait)) {
      // A frame that is no JSON object reads as an empty one and is passed over.
      core::json::Object message;
      (void)message.parse(*frame);
      const int type = message["messageType"].getInt();
      if (isStreamAcceptance(message)) {
        if (type == 5) {
          accepted_.insert(message["requestId"].getUInt64());
        } else if (message["sequences"].isArray()) {
          const core::json::Array sequences = message["sequences"].getArray();
          for (std::size_t i = 0; i < sequences.getSize(); ++i)
            accepted_.insert(sequences[i].getObject()["requestId"].getUInt64());
        }
      } else if (type == 3) {
        statuses_[message["id"].getString()].push_back(message["status"].getString());
      } else if (type == 5) {
        outputs_[message["requestId"].getUInt64()].push_back(message);
      } else if (type == 6) {
        // One sample serves every request attached to the stream, each with its own number.
        if (message["sequences"].isArray()) {
          const core::json::Array sequences = message["sequences"].getArray();
          for (std::size_t i = 0; i < sequences.getSize(); ++i)
            samples_[sequences[i].getObject()["requestId"].getUInt64()].push_back(message);
        }
      } else if (type != 0) {
        answers_[message["requestId"].getUInt64()] = message;
      }
      wait = std::chrono::milliseconds(0);
    }
  }

  PluginProcess& plugin_;
  std::chrono::milliseconds wait_;
  std::map<std::uint64_t, core::json::Object> answers_;
  std::map<std::string, std::vector<std::string>> statuses_;
  std::map<std::uint64_t, std::vector<core::json::Object>> outputs_;
  std::map<std::uint64_t, std::vector<core::json::Object>> samples_;
  std::set<std::uint64_t> accepted_;
};

}  // namespace test_support

#endif  // TESTING_PLUGIN_EXCHANGE_HPP
