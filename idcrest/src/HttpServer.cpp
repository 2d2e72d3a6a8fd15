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
  (*front)->setHandler(
      [handler = std::move(handler)](Request& request, core::http::service::Response& answer) {
        Response response;
        try {
          handler(response, request);
        } catch (...) {
          Response failed;
          writePlainText(failed, 500, statusText(500));
          response = std::move(failed);
        }
        answer.status = response.status();
        answer.headers = response.headers();
        answer.body = response.body();
      });
  // The front's own refusals carry the plain text the service writes for its own.
  (*front)->setRefusalWriter([](const Request&, core::http::service::Response& answer) {
    Response refusal;
    writePlainText(refusal, answer.status, statusText(answer.status));
    answer.headers = refusal.headers();
    answer.body = refusal.body();
  });
  return front;
}

}  // namespace idcrest::http
