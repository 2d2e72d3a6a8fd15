#include <idcrest/HttpServer.hpp>

#include <string>
#include <utility>

#include <core/http/Response.hpp>

namespace idcrest::http {

namespace {

std::string statusText(int status) {
  return std::to_string(status) + " " + core::http::reasonPhrase(status);
}

}  // namespace

core::Result<std::unique_ptr<ServiceFront>> Open(const Listen& listen, Handler handler,
                                                 Admission admission, const ServerLimits& limits) {
  core::http::service::Limits frontLimits;
  frontLimits.maxHeadBytes = limits.maxHeadBytes;
  frontLimits.headTooLargeStatus = 431;
  frontLimits.maxBodyBytes = limits.maxBodyBytes;
  frontLimits.readTimeout = limits.idleTimeout;
  frontLimits.idleTimeout = limits.idleTimeout;
  frontLimits.requestsPerConnection = limits.maxRequestsPerConnection;
  frontLimits.threads = limits.threads;
  // The stores mark every wait on the database, a lock or a retry.
  frontLimits.workInTurns = true;
  auto front = ServiceFront::open(listen, frontLimits);
  if (!front)
    return front;
  (*front)->setAdmission(std::move(admission));
  // The handlers write into the answer the front sends.
  (*front)->setHandler(
      [handler = std::move(handler)](Request& request, core::http::service::Response& answer) {
        try {
          Response response(answer);
          handler(response, request);
        } catch (...) {
          answer = core::http::service::Response();
          Response failed(answer);
          writePlainText(failed, 500, statusText(500));
        }
      });
  // The front's own refusals carry the plain text the service writes for its own.
  (*front)->setRefusalWriter([](const Request&, core::http::service::Response& answer) {
    Response refusal(answer);
    writePlainText(refusal, answer.status, statusText(answer.status));
  });
  return front;
}

}  // namespace idcrest::http
