// The launcher's API server in the test process on a loopback port, with endpoints the test
// registers, and the requests sent to it over a real socket.

#ifndef LAUNCHER_TESTS_API_SERVER_SUPPORT_HPP
#define LAUNCHER_TESTS_API_SERVER_SUPPORT_HPP

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <launcher/ApiResponses.hpp>
#include <launcher/Server.hpp>
#include <launcher/SignatureKey.hpp>
#include <shared_core/json/Json.hpp>

#include <testing/LauncherRunner.hpp>

#include "LauncherProgramSupport.hpp"

namespace launcher_test {

// Answers with what the router handed over: the registered path, the path parameters and the
// two users.
inline job_launcher::AsyncDynamicRestUriHandlerFunction echoEndpoint(const std::string& name) {
  return [name](const std::shared_ptr<job_launcher::RoutingConnectionContext>& context,
                const job_launcher::PathParams& params) {
    core::json::Object body;
    body["endpoint"] = name;
    core::json::Object paramsObject;
    for (const auto& [key, value] : params)
      paramsObject[key] = value;
    body["params"] = paramsObject;
    body["requestUser"] = context->requestUser();
    body["effectiveUser"] = context->effectiveUser();
    job_launcher::api::writeJsonResponse(body, context, 200);
  };
}

inline job_launcher::AsyncRestUriHandlerFunction staticEcho(const std::string& name) {
  auto echo = echoEndpoint(name);
  return [echo](const std::shared_ptr<job_launcher::RoutingConnectionContext>& context) {
    echo(context, job_launcher::PathParams());
  };
}

// A TCP API server on 127.0.0.1 with a port of the kernel's choice. `registerEndpoints` runs
// before the service threads start.
class ApiServerRun {
 public:
  explicit ApiServerRun(const std::function<void(job_launcher::Server&)>& registerEndpoints,
                        const std::function<void(job_launcher::ServerSettings&)>& adjust = {}) {
    job_launcher::ServerSettings settings;
    settings.flavour = job_launcher::ServerSettings::Flavour::Tcp;
    settings.address = "127.0.0.1";
    settings.port = "0";
    settings.signaturePublicKey = job_launcher::builtinSignaturePublicKey();
    if (adjust)
      adjust(settings);
    server_ = std::make_unique<job_launcher::Server>(settings, nullptr);
    const core::Error error = server_->initListener();
    if (error)
      throw std::runtime_error(error.asString());
    registerEndpoints(*server_);
    if (server_->run(2))
      throw std::runtime_error("the API server did not run");
    port_ = server_->localPortForTest();
  }
  ~ApiServerRun() {
    server_->stop();
    server_->waitUntilStopped();
  }

  job_launcher::Server& server() { return *server_; }
  int port() const { return port_; }

  test_support::LauncherResponse send(const test_support::LauncherRequest& request,
                                      const std::string& signingKeyPath) const {
    return sendRaw(test_support::launcherRequestText(request, signingKeyPath));
  }
  test_support::LauncherResponse sendRaw(const std::string& bytes) const {
    return test_support::exchangeWithLauncher(test_support::LauncherTransport::Tcp, port_,
                                              std::string(), bytes);
  }

 private:
  std::unique_ptr<job_launcher::Server> server_;
  int port_ = 0;
};

inline core::json::Object bodyObject(const test_support::LauncherResponse& response) {
  return parseBody(response).getObject();
}

}  // namespace launcher_test

#endif  // LAUNCHER_TESTS_API_SERVER_SUPPORT_HPP
