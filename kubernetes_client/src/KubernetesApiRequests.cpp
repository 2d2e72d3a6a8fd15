// The five generic requests every non-streaming Kubernetes call is made of (get, paged
// collection read, create from JSON or YAML, merge patch, delete), their answer checks, DEBUG
// lines and latency, and the blocking forms that run them on a private I/O context.

#include <kubernetes_client/KubernetesApi.hpp>

#include <cerrno>
#include <optional>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/json/JsonReadObject.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/URL.hpp>
#include <core/http/Util.hpp>

namespace job_launcher::impls::kubernetes {

namespace {

using SteadyClock = std::chrono::steady_clock;

// An EPROTO failure of a request; `status` (when not 0) becomes the "StatusCode" property.
core::Error requestError(const std::string& description, int status,
                         const core::ErrorLocation& location) {
  core::Error error = core::systemError(EPROTO, description, location);
  if (status != 0)
    error.addProperty("StatusCode", std::to_string(status));
  return error;
}

// The answer's description: "<what> at <uri>: <reason>", then " - <body>" when the body may
// be shown.
std::string statusText(const std::string& what, const std::string& uri,
                       const core::http::Response& response, bool includeBody) {
  std::string text = what + uri + ": " + response.statusMessage();
  if (includeBody)
    text += " - " + response.body();
  return text;
}

std::string bodyText(const std::string& what, const std::string& uri,
                     const core::http::Response& response, bool includeBody) {
  return includeBody ? what + uri + ": " + response.body() : what + uri;
}

void startLine(const char* text, const std::string& uri, const core::ErrorLocation& location) {
  if (core::log::isLogLevel(core::log::LogLevel::DEBUG))
    core::log::logDebugMessage(text + uri + " and creating KubernetesClient", location);
}

// The response line, built only when DEBUG is on: the body is copied for it.
void responseLine(const char* message, const std::string& uri, const core::http::Response& response,
                  bool withStatus, bool includeBody) {
  core::log::logDebugAction([&](std::optional<core::log::LogMessageProperties>& properties) {
    core::log::LogMessageProperties list{{"url", uri}};
    if (withStatus)
      list.emplace_back("responseCode", response.statusCode());
    if (includeBody)
      list.emplace_back("responseBody", response.body());
    properties = std::move(list);
    return std::string(message);
  });
}

// The first bytes of a body for a log line: printable ASCII as it is, anything else as \xNN.
std::string bodyStart(const std::string& body) {
  constexpr std::size_t kShown = 64;
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < body.size() && i < kShown; ++i) {
    const auto byte = static_cast<unsigned char>(body[i]);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      text += static_cast<char>(byte);
    } else {
      text += "\\x";
      text += hex[byte >> 4];
      text += hex[byte & 15];
    }
  }
  return text;
}

// Marks the failure of an answer that is not JSON at all (see kNotApiJsonProperty).
core::Error notApiJson(core::Error error, const std::string& uri,
                       const core::http::Response& response, bool withBody) {
  error.addProperty("responseStatus", std::to_string(response.statusCode()));
  error.addProperty("url", uri);
  if (withBody)
    error.addProperty("bodyStart", bodyStart(response.body()));
  error.addProperty(kNotApiJsonProperty, "true");
  return error;
}

// Answers are read with room above the JSON reader's limit: a list of Jobs wraps what a job
// gave its pod's init containers a few levels deeper than the job that a reader took.
bool isJson(const std::string& body) {
  core::json::Value value;
  return !core::json::parseNestedAtMost(value, body,
                                        core::json::kMaxParseDepth + core::json::kWrappingRoom);
}

// The body parsed as an object, or nothing.
std::optional<core::json::Object> parseObject(const std::string& body) {
  core::json::Value value;
  if (core::json::parseNestedAtMost(value, body,
                                    core::json::kMaxParseDepth + core::json::kWrappingRoom) ||
      !value.isObject())
    return std::nullopt;
  return value.getObject();
}

// The caller's error handler as the client takes it: set, even when the caller's is empty.
core::http::ErrorHandler errorHandlerFor(const IKubernetesApi::ErrorHandler& onError) {
  return [onError](const core::Error& error) {
    if (onError)
      onError(error);
  };
}

template <typename Start>
void runPrivately(Start&& start) {
  boost::asio::io_context ioContext;
  start(ioContext);
  ioContext.run();
}

}  // namespace

struct KubernetesApi::CollectionRead {
  boost::asio::io_context* ioContext = nullptr;
  std::string uri;
  GetCollectionHandler onItems;
  ErrorHandler onError;
  bool includeResponseBody = true;
  // Held through its pointer by every page; items are appended, never copied per page.
  std::shared_ptr<core::json::Array> items;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;

  // Ends the read with the items; the context no longer waits for it.
  void succeed(const core::json::Array& all) {
    guard.reset();
    if (onItems)
      onItems(all);
  }
  void fail(const core::Error& error) {
    guard.reset();
    items.reset();
    if (onError)
      onError(error);
  }
};

namespace {

// `path` completed against the API URL, which is a directory: a path prefix in it
// ("https://host/k8s") stays in front. Empty when the result has no scheme or host.
std::string completeAgainstApiUrl(std::string base, const std::string& path) {
  if (base.empty() || base.back() != '/')
    base += '/';
  std::string complete = core::http::URL::complete(base, path);
  const core::http::URL resolved(complete);
  if (resolved.protocol().empty() || resolved.host().empty())
    return std::string();
  return complete;
}

}  // namespace

std::string KubernetesApi::resolveUrl(const std::string& path) const {
  const std::string complete = completeAgainstApiUrl(apiUrl_, path);
  if (complete.empty())
    return path;
  const core::http::URL resolved(complete);
  return resolved.path().empty() ? "/" : resolved.path();
}

std::string KubernetesApi::absoluteUrl(const std::string& path) const {
  const std::string complete = completeAgainstApiUrl(apiUrl_, path);
  return complete.empty() ? path : complete;
}

std::string KubernetesApi::namespaced(const std::string& rest) const {
  return "namespaces/" + namespace_ + "/" + rest;
}

AsyncClientPtr KubernetesApi::prepareRequest(boost::asio::io_context& ioContext,
                                             const std::string& method, const std::string& uri,
                                             const std::string& body,
                                             const std::string& contentType) {
  AsyncClientPtr client = newKubernetesClient(ioContext, false);
  core::http::Request& request = client->request();
  request.setMethod(method);
  if (!body.empty() || method == "POST" || method == "PATCH")
    request.setBody(body);
  if (!contentType.empty())
    request.setHeader("Content-Type", contentType);
  request.setUri(uri);
  return client;
}

void KubernetesApi::observeSince(SteadyClock::time_point start) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
  observeLatency(static_cast<double>(elapsed.count()) / 1000.0);
}

// ---- get ---------------------------------------------------------------------------------------

void KubernetesApi::getResourceImpl(const std::string& uri, const GetResourceHandler& onObject,
                                    const ErrorHandler& onError) {
  getResourceImpl(ioContext_, uri, onObject, onError);
}

void KubernetesApi::getResourceImpl(boost::asio::io_context& ioContext, const std::string& uri,
                                    const GetResourceHandler& onObject,
                                    const ErrorHandler& onError) {
  startLine("KubernetesApi::getResourceImpl(): Getting resource at ", uri, ERROR_LOCATION);
  const SteadyClock::time_point start = SteadyClock::now();
  AsyncClientPtr client = prepareRequest(ioContext, "GET", uri, "", "");
  std::weak_ptr<KubernetesApi> weak = weak_from_this();
  client->execute(
      [weak, uri, onObject, onError, start](const core::http::Response& response) {
        if (std::shared_ptr<KubernetesApi> api = weak.lock())
          api->observeSince(start);
        responseLine("Received get resource response", uri, response, true, true);
        if (response.statusCode() != 200) {
          if (onError) {
            onError(requestError(statusText("Error retrieving resource at ", uri, response, true),
                                 response.statusCode(), ERROR_LOCATION));
          }
          return;
        }
        std::optional<core::json::Object> object = parseObject(response.body());
        if (!object) {
          if (onError) {
            onError(requestError(
                bodyText("Invalid body returned from get resource at ", uri, response, true), 0,
                ERROR_LOCATION));
          }
          return;
        }
        if (onObject)
          onObject(*object);
      },
      errorHandlerFor(onError), core::http::ChunkHandler());
}

// ---- paged collection read ---------------------------------------------------------------------

void KubernetesApi::getCollectionImpl(const std::string& uri, const GetCollectionHandler& onItems,
                                      const ErrorHandler& onError) {
  getCollectionImpl(ioContext_, uri, onItems, onError, true);
}

void KubernetesApi::getCollectionImpl(boost::asio::io_context& ioContext, const std::string& uri,
                                      const GetCollectionHandler& onItems,
                                      const ErrorHandler& onError, bool includeResponseBody) {
  auto read = std::make_shared<CollectionRead>();
  read->ioContext = &ioContext;
  read->uri = uri;
  read->onItems = onItems;
  read->onError = onError;
  read->includeResponseBody = includeResponseBody;
  read->items = std::make_shared<core::json::Array>();
  read->guard.emplace(boost::asio::make_work_guard(ioContext));
  getCollectionPage(read, std::string());
}

void KubernetesApi::getCollectionPage(const std::shared_ptr<CollectionRead>& read,
                                      const std::string& continueToken) {
  startLine("KubernetesApi::getCollectionImpl(): Getting collection at ", read->uri,
            ERROR_LOCATION);
  std::string pageUri = core::http::util::addQueryParam(read->uri, limitQuery_);
  if (!continueToken.empty())
    pageUri = core::http::util::addQueryParam(pageUri, "continue=" + continueToken);
  AsyncClientPtr client = prepareRequest(*read->ioContext, "GET", pageUri, "", "");
  const SteadyClock::time_point start = SteadyClock::now();
  std::shared_ptr<KubernetesApi> self = shared_from_this();
  client->execute(
      [self, read, pageUri, start](const core::http::Response& response) {
        self->onCollectionPage(read, response, pageUri, start);
      },
      [read](const core::Error& error) { read->fail(error); }, core::http::ChunkHandler());
}

void KubernetesApi::onCollectionPage(const std::shared_ptr<CollectionRead>& read,
                                     const core::http::Response& response,
                                     const std::string& pageUri, SteadyClock::time_point start) {
  observeSince(start);
  const bool withBody = read->includeResponseBody;
  responseLine("Resource get collection response", pageUri, response, false, withBody);
  if (response.statusCode() != 200) {
    core::Error error =
        requestError(statusText("Error retrieving collection at ", pageUri, response, withBody),
                     response.statusCode(), ERROR_LOCATION);
    read->fail(isJson(response.body()) ? error : notApiJson(error, pageUri, response, withBody));
    return;
  }
  std::optional<core::json::Object> page = parseObject(response.body());
  if (!page) {
    read->fail(notApiJson(requestError(bodyText("Invalid body returned from get collection at ",
                                                pageUri, response, withBody),
                                       0, ERROR_LOCATION),
                          pageUri, response, withBody));
    return;
  }

  // Views into the page on the usual path; the reader (which copies) only names a fault.
  auto member = [&page](const char* name,
                        core::json::Type type) -> std::optional<core::json::Value> {
    auto found = page->find(name);
    if (found == page->end() || (*found).getValue().getType() != type)
      return std::nullopt;
    return (*found).getValue();
  };
  std::optional<core::json::Value> metadataValue = member("metadata", core::json::Type::OBJECT);
  if (!metadataValue) {
    core::json::Object unused;
    read->fail(core::json::readObject(*page, "metadata", unused));
    return;
  }
  std::optional<core::json::Value> itemsValue = member("items", core::json::Type::ARRAY);
  if (!itemsValue) {
    core::json::Array unused;
    read->fail(core::json::readObject(*page, "items", unused));
    return;
  }
  std::string nextToken;
  core::Error error = core::json::readObjectOrDefault(metadataValue->getObject(), "continue",
                                                      std::string(), nextToken);
  if (error) {
    read->fail(error);
    return;
  }

  // A view of the items, which `member` has already taken out of the page into a document of
  // their own.
  const core::json::Array items = itemsValue->getArray();
  for (const core::json::Value& item : items) {
    if (!item.isObject()) {
      read->fail(requestError(
          bodyText("Invalid body returned from get resource at ", pageUri, response, withBody), 0,
          ERROR_LOCATION));
      return;
    }
  }

  // A read of one page hands on the page's own items; only later pages need a shared array.
  if (nextToken.empty() && read->items->isEmpty()) {
    read->succeed(items);
    return;
  }
  // Each item leaves this page's document for the shared array: its content changes hands
  // (the taken handle is the only one reaching it) instead of being copied.
  for (core::json::Value item : items)
    read->items->push_back(core::json::Value(std::move(item)));
  if (nextToken.empty())
    read->succeed(*read->items);
  else
    getCollectionPage(read, nextToken);
}

// ---- create ------------------------------------------------------------------------------------

void KubernetesApi::createResourceImpl(const std::string& uri, const core::json::Object& resource,
                                       const CreateResourceHandler& onCreated,
                                       const ErrorHandler& onError) {
  createResourceImpl(ioContext_, uri, resource, onCreated, onError, true);
}

void KubernetesApi::createResourceImpl(boost::asio::io_context& ioContext, const std::string& uri,
                                       const core::json::Object& resource,
                                       const CreateResourceHandler& onCreated,
                                       const ErrorHandler& onError, bool includeResponseBody) {
  startLine("KubernetesApi::createResourceImpl(): Creating resource at ", uri, ERROR_LOCATION);
  const SteadyClock::time_point start = SteadyClock::now();
  AsyncClientPtr client = prepareRequest(ioContext, "POST", uri, resource.write(), "");
  std::shared_ptr<KubernetesApi> self = shared_from_this();
  client->execute(
      [self, uri, onCreated, onError, start,
       includeResponseBody](const core::http::Response& response) {
        self->onResourceCreatedImpl(response, uri, onCreated, onError, start, includeResponseBody);
      },
      errorHandlerFor(onError), core::http::ChunkHandler());
}

void KubernetesApi::createResourceYamlImpl(const std::string& uri, const std::string& yaml,
                                           const CreateResourceHandler& onCreated,
                                           const ErrorHandler& onError) {
  createResourceYamlImpl(ioContext_, uri, yaml, onCreated, onError);
}

void KubernetesApi::createResourceYamlImpl(boost::asio::io_context& ioContext,
                                           const std::string& uri, const std::string& yaml,
                                           const CreateResourceHandler& onCreated,
                                           const ErrorHandler& onError) {
  startLine("KubernetesApi::createResourceYamlImpl(): Creating resource yaml at ", uri,
            ERROR_LOCATION);
  const SteadyClock::time_point start = SteadyClock::now();
  AsyncClientPtr client = prepareRequest(ioContext, "POST", uri, yaml, "application/yaml");
  std::shared_ptr<KubernetesApi> self = shared_from_this();
  client->execute(
      [self, uri, onCreated, onError, start](const core::http::Response& response) {
        self->onResourceCreatedImpl(response, uri, onCreated, onError, start, true);
      },
      errorHandlerFor(onError), core::http::ChunkHandler());
}

void KubernetesApi::onResourceCreatedImpl(const core::http::Response& response,
                                          const std::string& uri,
                                          const CreateResourceHandler& onCreated,
                                          const ErrorHandler& onError,
                                          SteadyClock::time_point start, bool includeResponseBody) {
  observeSince(start);
  responseLine("Received post resource response", uri, response, false, includeResponseBody);
  if (response.statusCode() != 201) {
    if (onError) {
      onError(requestError(statusText("Invalid status returned from create resource at ", uri,
                                      response, includeResponseBody),
                           0, ERROR_LOCATION));
    }
    return;
  }
  std::optional<core::json::Object> created = parseObject(response.body());
  if (!created) {
    if (onError) {
      onError(requestError(bodyText("Invalid body returned from create resource at ", uri, response,
                                    includeResponseBody),
                           0, ERROR_LOCATION));
    }
    return;
  }
  if (onCreated)
    onCreated(*created);
}

// ---- patch and delete --------------------------------------------------------------------------

void KubernetesApi::patchResourceImpl(boost::asio::io_context& ioContext, const std::string& uri,
                                      const core::json::Object& patch,
                                      const ActionCompleteHandler& onPatched,
                                      const ErrorHandler& onError, bool includeResponseBody) {
  startLine("KubernetesApi::patchResourceImpl(): Patching resource at ", uri, ERROR_LOCATION);
  const SteadyClock::time_point start = SteadyClock::now();
  AsyncClientPtr client =
      prepareRequest(ioContext, "PATCH", uri, patch.write(), "application/merge-patch+json");
  std::weak_ptr<KubernetesApi> weak = weak_from_this();
  client->execute(
      [weak, uri, onPatched, onError, start,
       includeResponseBody](const core::http::Response& response) {
        if (std::shared_ptr<KubernetesApi> api = weak.lock())
          api->observeSince(start);
        responseLine("Received patch resource response", uri, response, false, includeResponseBody);
        if (response.statusCode() != 200) {
          if (onError) {
            onError(requestError(statusText("Invalid status returned from patch resource at ", uri,
                                            response, includeResponseBody),
                                 0, ERROR_LOCATION));
          }
          return;
        }
        if (onPatched)
          onPatched();
      },
      errorHandlerFor(onError), core::http::ChunkHandler());
}

void KubernetesApi::deleteResourceImpl(const std::string& uri, const DeleteHandler& onDeleted,
                                       const ErrorHandler& onError) {
  deleteResourceImpl(ioContext_, uri, onDeleted, onError, true);
}

void KubernetesApi::deleteResourceImpl(boost::asio::io_context& ioContext, const std::string& uri,
                                       const DeleteHandler& onDeleted, const ErrorHandler& onError,
                                       bool includeResponseBody) {
  startLine("KubernetesApi::deleteResourceImpl(): Deleting resource at ", uri, ERROR_LOCATION);
  const SteadyClock::time_point start = SteadyClock::now();
  AsyncClientPtr client = prepareRequest(ioContext, "DELETE", uri, "", "");
  std::weak_ptr<KubernetesApi> weak = weak_from_this();
  client->execute(
      [weak, uri, onDeleted, onError, start,
       includeResponseBody](const core::http::Response& response) {
        if (std::shared_ptr<KubernetesApi> api = weak.lock())
          api->observeSince(start);
        responseLine("Received delete resource response", uri, response, false,
                     includeResponseBody);
        // Something already gone is deleted as far as the caller is concerned.
        if (response.statusCode() != 200 && response.statusCode() != 404) {
          if (onError) {
            onError(requestError(statusText("Invalid status returned for delete resource from ",
                                            uri, response, includeResponseBody),
                                 response.statusCode(), ERROR_LOCATION));
          }
          return;
        }
        if (onDeleted)
          onDeleted();
      },
      errorHandlerFor(onError), core::http::ChunkHandler());
}

// ---- blocking forms ----------------------------------------------------------------------------

void KubernetesApi::getCollectionSync(const std::string& uri, const GetCollectionHandler& onItems,
                                      const ErrorHandler& onError, bool includeResponseBody) {
  runPrivately([&](boost::asio::io_context& ioContext) {
    getCollectionImpl(ioContext, uri, onItems, onError, includeResponseBody);
  });
}

void KubernetesApi::createResourceSync(const std::string& uri, const core::json::Object& resource,
                                       const CreateResourceHandler& onCreated,
                                       const ErrorHandler& onError, bool includeResponseBody) {
  runPrivately([&](boost::asio::io_context& ioContext) {
    createResourceImpl(ioContext, uri, resource, onCreated, onError, includeResponseBody);
  });
}

void KubernetesApi::patchResourceSync(const std::string& uri, const core::json::Object& patch,
                                      const ActionCompleteHandler& onPatched,
                                      const ErrorHandler& onError, bool includeResponseBody) {
  runPrivately([&](boost::asio::io_context& ioContext) {
    patchResourceImpl(ioContext, uri, patch, onPatched, onError, includeResponseBody);
  });
}

void KubernetesApi::deleteResourceSync(const std::string& uri, const DeleteHandler& onDeleted,
                                       const ErrorHandler& onError, bool includeResponseBody) {
  runPrivately([&](boost::asio::io_context& ioContext) {
    deleteResourceImpl(ioContext, uri, onDeleted, onError, includeResponseBody);
  });
}

}  // namespace job_launcher::impls::kubernetes
