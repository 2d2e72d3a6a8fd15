/*
 * Builds the request handlers of a SCIM service: create, get, query, replace, patch and delete for
 * resources, plus the discovery documents. Each factory returns a lambda that turns a request and
 * its route match into a call on a service or a lookup of discovery data, then writes the answer
 * or an error. Changes of an existing resource take a striped lock first and then run in a retry
 * loop, and both waits count against one deadline measured from the request's arrival. Creation
 * has a retry loop of its own and takes no lock. Request bodies reach the log only with passwords
 * masked, or as a bare length when masking is not possible.
 */
#include <idcrest/Handlers.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <scim/handlerutil/HandlerUtil.hpp>
#include <scim/schema/Errors.hpp>
#include <scim/schema/Schema.hpp>
#include <shared_core/WaitScope.hpp>
#include <tools_common/Database.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Log.hpp>

#include <idcrest/RequestContext.hpp>
#include <idcrest/Schemas.hpp>

#include "TimedMutex.hpp"

namespace idcrest {

namespace {

namespace handlerutil = scim::handlerutil;
using tools::log::Attr;

// Bodies nested deeper than this are logged only by their length: the masking walk recurses.
constexpr int kMaxMaskedDepth = 64;

tools::log::Logger logger() {
  return tools::log::Default();
}

// The "path" attribute is the route's pattern, not the requested URL, so entries for different
// resources of one route share it; the id is added only where the route has one.
std::vector<Attr> requestAttrs(const http::Request& request, const RouteMatch& match, bool withId) {
  std::vector<Attr> attrs{tools::log::String("method", request.method),
                          tools::log::String("path", match.pattern)};
  if (withId)
    attrs.push_back(tools::log::String("id", match.param("id")));
  return attrs;
}

// Takes the attributes by value, so a caller can keep one const list and extend it for several log
// entries, as schemasHandler does.
std::vector<Attr> withError(std::vector<Attr> attrs, const core::Error& error) {
  attrs.push_back(tools::log::Err(error));
  return attrs;
}

void writeError(http::ResponseWriter& writer, const core::Error& error) {
  core::ignore(handlerutil::WriteError(writer, error),
               "the answer is built in memory, where appending does not fail");
}

// A document that is not a resource, with status 200.
core::Error writeDocument(http::ResponseWriter& writer, const std::string& document) {
  // The content type has to be set before the status, and the status before the body;
  // createHandler keeps the same order.
  writer.Header("Content-Type", handlerutil::kContentType);
  writer.WriteHeader(200);
  return writer.Write(document);
}

// Whether a member name or a patch path names a password attribute: its last element (after
// a schema URN and a colon) is "password" or "shadowPassword", in any letter case.
bool namesPassword(std::string_view text) {
  // Blanks around the name are trimmed first, so " password " still matches. A text of nothing but
  // blanks names no attribute, and returning here also guarantees that find_last_not_of below
  // finds a character.
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos)
    return false;
  text = text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
  // Splits at the last colon because a URN has colons of its own:
  // "urn:ietf:params:scim:schemas:core:2.0:User:password" leaves "password", and a name without a
  // colon is compared whole.
  const std::size_t colon = text.rfind(':');
  const std::string last =
      http::lowerCase(colon == std::string_view::npos ? text : text.substr(colon + 1));
  return last == "password" || last == "shadowpassword";
}

// The deepest nesting of arrays and objects, strings skipped; stops counting past `limit`.
int nestingDepth(std::string_view text, int limit) {
  // Works on the raw text, before any parsing, so that an over-deep body is turned away cheaply.
  // For {"a":["[["]} the result is 2, since the brackets inside the string do not count. The scan
  // ends as soon as the limit is exceeded, so the result is at most limit + 1, which is all the
  // caller compares.
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size() && deepest <= limit; ++i) {
    const char c = text[i];
    if (inString) {
      // A backslash takes the next character with it, so an escaped quote does not end the string
      // and the brackets after it are still skipped.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Masks in place and recurses through arrays and objects, which is why maskPasswords bounds the
// nesting before calling it. Scalars are left alone unless the member holding them is masked.
void maskValue(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator) {
  if (value.IsArray()) {
    for (auto& element : value.GetArray())
      maskValue(element, allocator);
    return;
  }
  if (!value.IsObject())
    return;
  // A patch operation can name the password in its path and carry the secret under "value". The
  // path is looked up in a pass of its own because members come in any order: in
  // {"value":"x","path":"password"} a single pass would have gone by "value" before it knew.
  bool pathNamesPassword = false;
  for (auto& member : value.GetObject()) {
    const std::string_view name(member.name.GetString(), member.name.GetStringLength());
    if (http::equalsIgnoringCase(name, "path") && member.value.IsString() &&
        namesPassword(std::string_view(member.value.GetString(), member.value.GetStringLength())))
      pathNamesPassword = true;
  }
  for (auto& member : value.GetObject()) {
    const std::string_view name(member.name.GetString(), member.name.GetStringLength());
    // A masked member is replaced whole, even when it holds an object or an array; only the other
    // members are searched further. A patch without a path, such as {"value":{"password":"x"}}, is
    // therefore caught one level down by the member's own name.
    if (namesPassword(name) || (pathNamesPassword && http::equalsIgnoringCase(name, "value")))
      member.value.SetString(kPasswordMask, allocator);
    else
      maskValue(member.value, allocator);
  }
}

// Logs the body (masked) when there is one, and hands it back.
const std::string& readAndLogBody(const http::Request& request, const RouteMatch& match,
                                  const std::string& id) {
  // An empty body leaves no log entry. The returned reference points into the request, so it is
  // valid only as long as the request is.
  if (!request.body.empty()) {
    std::vector<Attr> attrs{tools::log::String("method", request.method),
                            tools::log::String("path", match.pattern)};
    if (!id.empty())
      attrs.push_back(tools::log::String("id", id));
    // Without a masked copy only the size is logged; the raw text must not be used as a fallback,
    // because an unparsable body can still contain a password.
    if (std::optional<std::string> masked = maskPasswords(request.body))
      attrs.push_back(tools::log::String("body", *masked));
    else
      attrs.push_back(
          tools::log::Int("bodyLength", static_cast<std::int64_t>(request.body.size())));
    logger().Debug("Request body", std::move(attrs));
  }
  return request.body;
}

bool isRetryErrorItself(const core::Error& error) {
  // Looks at the outermost error only: a retry error wrapped in another error does not count and
  // is not repeated. The first test covers an empty error, which converts to false.
  return error && error.getName() == tools::db::kRetryErrorName &&
         error.getCode() == tools::db::kRetryErrorCode;
}

using Clock = std::chrono::steady_clock;

// How often a change of one resource is tried at most (within the request's deadline).
constexpr int kMaxChangeAttempts = 32;

// Waits before the next attempt, a little longer each time up to 32 ms, with jitter, so that
// writers that met once do not meet again.
void pauseBefore(int attempt) {
  // Each thread seeds its own generator, so no lock is needed around it.
  thread_local std::mt19937 random{std::random_device{}()};
  // The ceiling in milliseconds doubles from 1 and stops at 32: attempt 1 sleeps 0.5 to 1 ms,
  // attempt 3 sleeps 2 to 4 ms, attempt 6 and later 16 to 32 ms. The attempt must be at least 1,
  // since a negative shift is undefined; both retry loops keep to that.
  const int ceiling = 1 << std::min(attempt - 1, 5);
  std::uniform_int_distribution<int> spread(ceiling * 500, ceiling * 1000);
  core::WaitScope wait;
  std::this_thread::sleep_for(std::chrono::microseconds(spread(random)));
}

// One lock per resource (striped): concurrent changes of one resource in this process wait
// for each other instead of failing on each other's versions, each no longer than its own
// deadline.
TimedMutex& resourceLock(const std::string& pattern, const std::string& id) {
  // The stripes live as long as the process and are shared by all routes. Two resources that hash
  // to the same stripe wait for each other needlessly but stay correct. The handlers hold one
  // stripe at a time; code that took two could deadlock, even for different resources.
  static std::array<TimedMutex, 64> stripes;
  // The line break between pattern and id keeps pairs such as "a" + "bc" and "ab" + "c" from
  // forming the same key.
  return stripes[std::hash<std::string>{}(pattern + '\n' + id) % stripes.size()];
}

// Takes the resource's lock by the deadline; false when another change held it until then.
bool lockResource(std::unique_lock<TimedMutex>& lock, Clock::time_point deadline) {
  // The uncontended case is settled here, so the wait scope below is entered only when the thread
  // may really block. The lock must arrive unlocked (std::defer_lock), because trying a lock
  // already owned throws.
  if (lock.try_lock())
    return true;
  core::WaitScope wait;
  return lock.try_lock_until(deadline);
}

// The context the services pass to the stores: the request's deadline counts from its
// arrival.
scim::db::Context contextOf(const RouteMatch& match, const http::Request& request) {
  // Counting from the arrival means that time spent before the handler ran, for example in a
  // queue, is already used up.
  return scim::db::Context(
      RequestContext{match.rootAccess, request.arrived + kRequestContextDeadline});
}

// The deadline of a context the handlers made.
Clock::time_point deadlineFor(const scim::db::Context& context) {
  // The fallback for a context without a deadline counts from the moment of the call, so a loop
  // has to read the deadline once and keep it; asking again on each round would push it back
  // forever.
  return deadlineOf(context).value_or(Clock::now() + kRequestContextDeadline);
}

// What a change that was still worth repeating when the request's deadline came answers:
// the database was too busy to take it in time.
core::Error outOfTime(const std::string& what) {
  return tools::wrap(scim::spec::ErrUnavailable,
                     "the database could not " + what + " before the request's deadline",
                     ERROR_LOCATION);
}

// Runs the change until it is no retry error, the attempts are used up or the deadline has
// passed. What remains of a retry error is answered by what it wraps when that is an error of
// the SCIM engine (a version conflict: 412), else as an internal error.
template <typename Change>
auto retryingChange(const RouteMatch& match, const scim::db::Context& context, const char* what,
                    Change change) -> decltype(change()) {
  // Time spent waiting for the resource's lock has already been taken from this deadline, so lock
  // and retries together share one budget. The deadline is compared only after an attempt has
  // failed, which means that the change runs at least once.
  const auto deadline = deadlineFor(context);
  for (int attempt = 1;; ++attempt) {
    // The change may run up to 32 times, so it must leave its captured inputs intact for the next
    // round.
    auto outcome = change();
    // Success and errors that repeating cannot help leave at once and unchanged; what continues
    // below is a retry error.
    if (outcome || !isRetryErrorItself(outcome.error()))
      return outcome;
    const core::Error error = outcome.error();
    const bool late = Clock::now() >= deadline;
    if (attempt >= kMaxChangeAttempts || late) {
      logger().Error(
          "Failed to change a resource after exhausting all retries",
          {tools::log::String("path", match.pattern), tools::log::String("id", match.param("id")),
           tools::log::Int("attempts", attempt), tools::log::Err(error)});
      // A cause from the SCIM catalogue comes before the deadline: a version conflict on the last
      // attempt is answered as that conflict even if time has run out as well. The catalogue error
      // may be the cause itself or sit one level deeper, and in both cases the cause is returned
      // with its context.
      const core::Error& cause = error.getCause();
      if (scim::spec::isCatalogueError(cause) || scim::spec::isCatalogueError(cause.getCause()))
        return core::unexpected(cause);
      if (late)
        return core::unexpected(outOfTime(what));
      // Reached when the attempts ran out in time and the cause is no SCIM error; for a replace or
      // patch the text reads "failed to change the resource after 32 attempts".
      return core::unexpected(tools::wrap(
          scim::spec::ErrInternal,
          std::string("failed to ") + what + " after " + std::to_string(attempt) + " attempts",
          ERROR_LOCATION));
    }
    logger().Info("Retrying change",
                  {tools::log::String("path", match.pattern), tools::log::Int("attempt", attempt),
                   tools::log::Err(error.getCause())});
    // The pause is not cut to the time remaining, so it can end after the deadline; one more
    // attempt then runs before the loop gives up.
    pauseBefore(attempt);
  }
}

// A single resource with status 200 (or the status already set), logging a failure.
void writeResource(http::ResponseWriter& writer, const http::Request& request,
                   const RouteMatch& match, const scim::prop::Resource& resource,
                   const std::vector<scim::json::Options>& options) {
  // A core::Error converts to true when it holds a failure. Here the failure is only logged, and
  // no error answer is attempted on a writer that may already have been used.
  if (core::Error error = handlerutil::WriteResourceToResponse(writer, resource, options))
    logger().Error("Error writing response", withError(requestAttrs(request, match, true), error));
}

// The pre-built documents of the two resource types, as list items.
struct ResourceTypeDocuments {
  // Holds unique pointers, so the type cannot be copied; resourceTypesHandler shares one instance
  // among the copies of its handler.
  std::unique_ptr<scim::json::Serializable> user =
      scim::json::ResourceTypeToSerializable(UserResourceType());
  std::unique_ptr<scim::json::Serializable> group =
      scim::json::ResourceTypeToSerializable(GroupResourceType());
};

}  // namespace

// Returns the body as re-serialized JSON, so whitespace may differ from what was sent. An empty
// optional means it could not be masked, because it is too deep or not valid JSON, and the caller
// must not log the text. A nesting of 64 is still masked, 65 is not.
std::optional<std::string> maskPasswords(std::string_view body) {
  if (nestingDepth(body, kMaxMaskedDepth) > kMaxMaskedDepth)
    return std::nullopt;
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(body.data(), body.size());
  if (document.HasParseError())
    return std::nullopt;
  maskValue(document, document.GetAllocator());
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::vector<scim::json::Options> optsFromProjection(
    const std::optional<scim::crud::Projection>& projection) {
  // An absent projection and one with two empty lists both give no options. When both lists are
  // filled, both options are passed on, the inclusion first.
  std::vector<scim::json::Options> options;
  if (!projection)
    return options;
  if (!projection->Attributes.empty())
    options.push_back(scim::json::Include(projection->Attributes));
  if (!projection->ExcludedAttributes.empty())
    options.push_back(scim::json::Exclude(projection->ExcludedAttributes));
  return options;
}

// Failures are reported through the result rather than returned as an error: Response is set only
// with Success, otherwise Error holds what to answer. Only retry errors are repeated; any other
// error ends the loop on its attempt.
CreateUserRetryResult executeCreateUserWithRetry(const scim::db::Context& context,
                                                 const scim::service::Create& service,
                                                 const std::string& body, const std::string& method,
                                                 const std::string& path) {
  CreateUserRetryResult result;
  core::Error lastError;
  const auto deadline = deadlineFor(context);
  for (int attempt = 1; attempt <= kMaxCreateAttempts; ++attempt) {
    if (attempt > 1) {
      // Checked before each repeat but not before the first attempt, so a request that arrives
      // here late still gets one try.
      if (Clock::now() >= deadline) {
        logger().Error(
            "Failed to create user before the request's deadline",
            {tools::log::String("method", method), tools::log::String("path", path),
             tools::log::Int("attempts", attempt - 1), tools::log::Any("lastError", lastError)});
        result.Error = outOfTime("store it");
        return result;
      }
      pauseBefore(attempt - 1);
    }
    // Set before the call, so it counts attempts started; when the deadline stops the loop it
    // keeps the number of the last one that ran.
    result.Attempts = attempt;
    core::Result<scim::service::CreateResponse> created =
        service.Do(context, scim::service::CreateRequest{body});
    if (created) {
      result.Success = true;
      result.Response = std::move(*created);
      return result;
    }
    const core::Error& error = created.error();
    if (isRetryErrorItself(error)) {
      logger().Info("Retrying user creation",
                    {tools::log::Int("attempt", attempt), tools::log::Err(error.getCause())});
      // Copied because the result that owns the error is gone when the next round starts; it is
      // needed for the log entries after a later round gives up.
      lastError = error;
      continue;
    }
    logger().Error("Error creating user",
                   {tools::log::String("method", method), tools::log::String("path", path),
                    tools::log::Err(error)});
    result.Error = error;
    return result;
  }
  logger().Error(
      "Failed to create user after exhausting all retries",
      {tools::log::String("method", method), tools::log::String("path", path),
       tools::log::Int("maxRetries", kMaxCreateAttempts), tools::log::Any("lastError", lastError)});
  // Unlike retryingChange, this does not look into the retry error for a SCIM cause: used-up
  // attempts are answered as an internal error, and the last cause appears only in the log.
  result.Error =
      tools::wrap(scim::spec::ErrInternal,
                  "failed to create user after " + std::to_string(kMaxCreateAttempts) + " retries",
                  ERROR_LOCATION);
  return result;
}

RouteHandler spConfigHandler(const Config& config) {
  // Marshalled once, when the handler is made: later changes of the configuration do not show, and
  // the lambda keeps no reference to it. The shared pointer lets copies of the handler use one
  // string.
  auto document = std::make_shared<const std::string>(config.spec.MarshalJSON());
  return [document](http::ResponseWriter& writer, const http::Request& request,
                    const RouteMatch& match) {
    if (core::Error error = writeDocument(writer, *document))
      logger().Error("Error writing response",
                     withError(requestAttrs(request, match, false), error));
  };
}

RouteHandler resourceTypesHandler(const Config&) {
  auto documents = std::make_shared<const ResourceTypeDocuments>();
  return [documents](http::ResponseWriter& writer, const http::Request&, const RouteMatch& match) {
    const std::vector<const scim::json::Serializable*> items{documents->user.get(),
                                                             documents->group.get()};
    // Both 2s have to agree with the number of items above, and the 1 is the start index, which
    // SCIM counts from one. Another resource type means changing the list, both numbers and
    // resourceTypeByIdHandler.
    if (core::Error error = handlerutil::WriteSearchResultToResponse(writer, 2, 1, 2, items)) {
      logger().Error("Error serving request",
                     {tools::log::String("method", "GET"),
                      tools::log::String("path", match.pattern), tools::log::Err(error)});
      writeError(writer, scim::spec::ErrInternal);
    }
  };
}

RouteHandler schemasHandler() {
  return [](http::ResponseWriter& writer, const http::Request&, const RouteMatch& match) {
    // The list is built anew on each request and owns the serializables; items below holds bare
    // pointers into it, so it has to outlive the write.
    std::vector<std::unique_ptr<scim::json::Serializable>> documents;
    const core::Error visited =
        scim::spec::Schemas().ForEachSchema([&](const scim::spec::SchemaPtr& schema) {
          // The schema with the id "core" is left out of the list and, because count is taken from
          // items, out of the total as well.
          if (schema->ID() != "core")
            documents.push_back(scim::json::SchemaToSerializable(schema));
          return core::Success();
        });
    const std::vector<Attr> attrs{tools::log::String("method", "GET"),
                                  tools::log::String("path", match.pattern)};
    // Despite its name, this is true when the walk over the schemas failed.
    if (visited) {
      logger().Error("Error serving schemas", withError(attrs, visited));
      writeError(writer, scim::spec::ErrInternal);
      return;
    }
    std::vector<const scim::json::Serializable*> items;
    for (const auto& document : documents)
      items.push_back(document.get());
    const auto count = static_cast<std::int64_t>(items.size());
    if (core::Error error =
            handlerutil::WriteSearchResultToResponse(writer, count, 1, count, items)) {
      logger().Error("Error writing response", withError(attrs, error));
      writeError(writer, scim::spec::ErrInternal);
    }
  };
}

namespace {

// Answers one discovery document: the serializable of the id, or the not-found error.
void writeDiscoveryDocument(http::ResponseWriter& writer, const http::Request& request,
                            const RouteMatch& match,
                            std::unique_ptr<scim::json::Serializable> document,
                            const char* notFound, const char* serializeFailure) {
  if (!document) {
    writeError(writer, tools::wrap(scim::spec::ErrNotFound, notFound, ERROR_LOCATION));
    return;
  }
  const std::vector<Attr> attrs{tools::log::String("method", "GET"),
                                tools::log::String("path", match.pattern),
                                tools::log::String("id", match.param("id"))};
  // Serialized in full before any header is set, so a failure here can still be answered with an
  // error status instead of a broken 200.
  core::Result<std::string> bytes = scim::json::Serialize(*document);
  if (!bytes) {
    logger().Error(serializeFailure, withError(attrs, bytes.error()));
    writeError(writer, scim::spec::ErrInternal);
    return;
  }
  if (core::Error error = writeDocument(writer, *bytes))
    logger().Error("Error writing response", withError(requestAttrs(request, match, true), error));
}

}  // namespace

RouteHandler schemaByIdHandler() {
  return [](http::ResponseWriter& writer, const http::Request& request, const RouteMatch& match) {
    // An unknown id gives a null schema, which is passed on as a null document and answered as not
    // found.
    scim::spec::SchemaPtr schema = scim::spec::Schemas().Get(match.param("id"));
    writeDiscoveryDocument(writer, request, match,
                           schema ? scim::json::SchemaToSerializable(schema) : nullptr,
                           "schema not found", "Error serializing schema");
  };
}

RouteHandler resourceTypeByIdHandler() {
  return [](http::ResponseWriter& writer, const http::Request& request, const RouteMatch& match) {
    const std::string id = match.param("id");
    scim::spec::ResourceTypePtr type;
    if (id == UserResourceType()->ID())
      type = UserResourceType();
    else if (id == GroupResourceType()->ID())
      type = GroupResourceType();
    writeDiscoveryDocument(writer, request, match,
                           type ? scim::json::ResourceTypeToSerializable(type) : nullptr,
                           "resource type not found", "Error serializing resource type");
  };
}

RouteHandler getHandler(std::shared_ptr<const scim::service::Get> service) {
  return [service = std::move(service)](http::ResponseWriter& writer, const http::Request& request,
                                        const RouteMatch& match) {
    std::optional<scim::crud::Projection> projection;
    if (core::Error error =
            handlerutil::GetRequestProjection(http::RequestView(request), projection)) {
      writeError(writer, error);
      return;
    }
    // The projection is used twice: the service receives it with the request, and the same one
    // later decides which attributes are written.
    auto got = service->Do(contextOf(match, request),
                           scim::service::GetRequest{match.param("id"), projection});
    if (!got) {
      writeError(writer, got.error());
      return;
    }
    writeResource(writer, request, match, got->Resource, optsFromProjection(projection));
  };
}

RouteHandler queryHandler(std::shared_ptr<const scim::service::Query> service) {
  return [service = std::move(service)](http::ResponseWriter& writer, const http::Request& request,
                                        const RouteMatch& match) {
    scim::service::QueryRequest query;
    if (core::Error error = handlerutil::QueryRequestFromGet(http::RequestView(request), query)) {
      writeError(writer, error);
      return;
    }
    auto result = service->Do(contextOf(match, request), query);
    if (!result) {
      writeError(writer, result.error());
      return;
    }
    // The projection comes from the service's result, not from the parsed query, so the service
    // has the last word on it.
    if (core::Error error = handlerutil::WriteSearchResultToResponse(
            writer, *result, optsFromProjection(result->Projection)))
      logger().Error("Error writing response",
                     withError(requestAttrs(request, match, false), error));
  };
}

RouteHandler deleteHandler(std::shared_ptr<const scim::service::Delete> service) {
  return [service = std::move(service)](http::ResponseWriter& writer, const http::Request& request,
                                        const RouteMatch& match) {
    const std::string id = match.param("id");
    const scim::db::Context context = contextOf(match, request);
    // Created unlocked so that lockResource can bound the wait. Once taken, the lock is held
    // across all retries and the writing of the answer, and released when the handler returns.
    std::unique_lock<TimedMutex> lock(resourceLock(match.pattern, id), std::defer_lock);
    if (!lockResource(lock, deadlineFor(context))) {
      writeError(writer, outOfTime("delete it while another change of it was under way"));
      return;
    }
    const scim::service::MatchCriteria criteria =
        handlerutil::MatchCriteria(http::RequestView(request));
    auto deleted = retryingChange(match, context, "delete the resource", [&] {
      // The id and criteria are copied into a fresh request on each attempt, so a repeat checks
      // the same precondition as the first try.
      return service->Do(context, scim::service::DeleteRequest{id, criteria});
    });
    if (!deleted) {
      writeError(writer, deleted.error());
      return;
    }
    writer.WriteHeader(204);
  };
}

RouteHandler createHandler(std::shared_ptr<const scim::service::Create> service) {
  return [service = std::move(service)](http::ResponseWriter& writer, const http::Request& request,
                                        const RouteMatch& match) {
    // A new resource has no id yet, hence the empty string, which keeps the attribute out of the
    // log entry.
    const std::string& body = readAndLogBody(request, match, std::string());
    CreateUserRetryResult result = executeCreateUserWithRetry(contextOf(match, request), *service,
                                                              body, request.method, match.pattern);
    if (!result.Success) {
      writeError(writer, result.Error);
      return;
    }
    const scim::prop::Resource& resource = result.Response->Resource;
    // Serialized before the 201 goes out, since after that line a failure can only be logged. Both
    // headers below are left out when the resource has no value for them.
    core::Result<std::string> bytes = scim::json::Serialize(resource);
    if (!bytes) {
      writeError(writer, bytes.error());
      return;
    }
    writer.Header("Content-Type", handlerutil::kContentType);
    // The stored location lacks the service's base path: "/Users/7" would be sent as
    // "/scim/v2/Users/7".
    if (const std::string location = resource.MetaLocationOrEmpty(); !location.empty())
      writer.Header("Location", "/scim/v2" + location);
    if (const std::string version = resource.MetaVersionOrEmpty(); !version.empty())
      writer.Header("ETag", version);
    writer.WriteHeader(201);
    if (core::Error error = writer.Write(*bytes))
      logger().Error("Error writing response",
                     withError(requestAttrs(request, match, false), error));
  };
}

namespace {

// Replace and patch: the body and the precondition go to the service; the changed resource
// comes back with 200, an unchanged one as 204.
template <typename Service, typename MakeRequest, typename Response>
RouteHandler changeHandler(std::shared_ptr<const Service> service, MakeRequest makeRequest,
                           bool Response::*changed) {
  // Replace and patch differ only in what is captured here: makeRequest puts the arguments in the
  // order of the service's request type, and the member pointer selects the flag of the response
  // that tells whether anything changed.
  return [service = std::move(service), makeRequest, changed](
             http::ResponseWriter& writer, const http::Request& request, const RouteMatch& match) {
    const std::string id = match.param("id");
    const std::string& body = readAndLogBody(request, match, id);
    const scim::db::Context context = contextOf(match, request);
    std::unique_lock<TimedMutex> lock(resourceLock(match.pattern, id), std::defer_lock);
    if (!lockResource(lock, deadlineFor(context))) {
      writeError(writer, outOfTime("change it while another change of it was under way"));
      return;
    }
    const scim::service::MatchCriteria criteria =
        handlerutil::MatchCriteria(http::RequestView(request));
    auto outcome = retryingChange(match, context, "change the resource", [&] {
      // The criteria are const here, so each call copies them into makeRequest's by-value
      // parameter; the move inside makeRequest empties that copy and leaves the original for the
      // next attempt.
      return service->Do(context, makeRequest(id, body, criteria));
    });
    if (!outcome) {
      writeError(writer, outcome.error());
      return;
    }
    // The flag alone is not enough: a change reported without a resource also ends as 204, which
    // keeps the dereference below valid.
    if (!((*outcome).*changed) || !outcome->Resource) {
      writer.WriteHeader(204);
      return;
    }
    writeResource(writer, request, match, *outcome->Resource, {});
  };
}

}  // namespace

RouteHandler replaceHandler(std::shared_ptr<const scim::service::Replace> service) {
  return changeHandler(
      std::move(service),
      [](const std::string& id, const std::string& body, scim::service::MatchCriteria criteria) {
        return scim::service::ReplaceRequest{id, body, std::move(criteria)};
      },
      &scim::service::ReplaceResponse::Replaced);
}

RouteHandler patchHandler(std::shared_ptr<const scim::service::Patch> service) {
  return changeHandler(
      std::move(service),
      [](const std::string& id, const std::string& body, scim::service::MatchCriteria criteria) {
        return scim::service::PatchRequest{id, std::move(criteria), body};
      },
      &scim::service::PatchResponse::Patched);
}

}  // namespace idcrest
