// What the Kubernetes client tests share beside testing/KubeApiOnFake.hpp: requests whose
// outcome a test waits for, and the headers of recorded requests.

#ifndef KUBERNETES_CLIENT_TESTS_KUBE_TEST_SUPPORT_HPP
#define KUBERNETES_CLIENT_TESTS_KUBE_TEST_SUPPORT_HPP

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <shared_core/Error.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>

#include <kubernetes_client/KubernetesApi.hpp>
#include <testing/KubeApiOnFake.hpp>
#include <testing/TestPaths.hpp>
#include <testing/TestSupport.hpp>

namespace kube_test {

struct Outcome {
  bool isError = false;
  int status = 0;
  std::string body;
  core::Error error;
};

// Fills the client's request and executes it; the future holds whichever handler ran first.
// `onSettled` runs inside the handler, before the future is ready.
inline std::future<Outcome> send(const job_launcher::impls::kubernetes::AsyncClientPtr& client,
                                 const std::string& method, const std::string& uri,
                                 std::function<void()> onSettled = {}) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  client->request().setMethod(method);
  client->request().setUri(uri);
  client->execute(
      [promise, onSettled](const core::http::Response& response) {
        if (onSettled)
          onSettled();
        Outcome outcome;
        outcome.status = response.statusCode();
        outcome.body = response.body();
        promise->set_value(outcome);
      },
      [promise, onSettled](const core::Error& error) {
        if (onSettled)
          onSettled();
        Outcome outcome;
        outcome.isError = true;
        outcome.error = error;
        promise->set_value(outcome);
      });
  return promise->get_future();
}

// Waits for a request's outcome; a request that never settles fails the test instead of
// hanging it.
inline Outcome await(std::future<Outcome>& future) {
  if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    Outcome outcome;
    outcome.isError = true;
    outcome.error = core::systemError(ETIMEDOUT, "the request never settled", ERROR_LOCATION);
    return outcome;
  }
  return future.get();
}

// The value of one header of a recorded request; empty when absent.
inline std::string header(core::json::Object request, const std::string& name) {
  core::json::Object headers = request["headers"].getObject();
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : (*found).getValue().getString();
}

}  // namespace kube_test

#endif  // KUBERNETES_CLIENT_TESTS_KUBE_TEST_SUPPORT_HPP
