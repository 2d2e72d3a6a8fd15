/*
 * Checks the JSON-RPC layer from request text to HTTP reply: parsing a request, building a
 * response, writing it into an http::Response and running a synchronous handler through the
 * asynchronous interface. Many checks compare serialised text, so the order of members matters as
 * well as their values. A request is filled in document order, which means a failed parse can
 * leave it partly filled. On the HTTP side a JSON-RPC failure still has status 200 and is
 * described in the body.
 */
#include <core/json/JsonRpc.hpp>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/JsonFixtures.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <core/http/Response.hpp>
#include <testing/TestSupport.hpp>

#include <testing/Compression.hpp>
#include <testing/LogCapture.hpp>
#include "json/JsonRpcDetail.hpp"

namespace core::json {
namespace {

using testing_support::parseObject;

std::string text(const JsonRpcResponse& response) {
  return response.getRawResponse().write();
}

// An independent copy of the response's "error" object.
Object errorOf(const JsonRpcResponse& response) {
  Object copy = response.getRawResponse();
  return copy["error"].getValue<Object>();
}

// ---------------------------------------------------------------------------------------------
// Requests

TEST(JsonRpcRequestParse, ErrorCodes) {
  // Code 0 means the parse succeeds. 6 covers text that is not a JSON object, a method that is
  // absent, empty or not a string, and a wrongly typed sourceWnd or clientId. 9 is kept for params
  // that is not an array and kwparams that is not an object.
  struct Case {
    const char* text;
    int code;
  } cases[] = {
      {R"([1, 2])", 6},
      {R"(42)", 6},
      {R"({"method": )", 6},
      {R"()", 6},
      {R"({})", 6},
      {R"({"method": ""})", 6},
      {R"({"method": 7})", 6},
      {R"({"method": "m", "params": {"a": 1}})", 9},
      {R"({"method": "m", "kwparams": [1]})", 9},
      {R"({"method": "m", "sourceWnd": 1})", 6},
      {R"({"method": "m", "clientId": false})", 6},
      // Document order decides: the bad "params" is met before the bad "method".
      {R"({"params": "x", "method": 1})", 9},
      {R"({"method": 1, "params": "x"})", 6},
      {R"({"method": "m", "extra": {"ignored": [1]}, "params": [1]})", 0},
  };
  for (const auto& c : cases) {
    JsonRpcRequest request;
    Error error = parseJsonRpcRequest(c.text, &request);
    EXPECT_EQ(error.getCode(), c.code) << c.text;
    if (c.code != 0) {
      EXPECT_EQ(error.getName(), "jsonrpc") << c.text;
      EXPECT_TRUE(error.getLocation().hasLocation()) << c.text;
    }
  }
}

TEST(JsonRpcRequestParse, FieldsAreStored) {
  JsonRpcRequest request;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here. It
  // stops the test at once because the fields say nothing useful after a failed parse.
  ASSERT_FALSE(parseJsonRpcRequest(R"({"method": "run", "params": [1, "two"],
      "kwparams": {"k": true}, "sourceWnd": "w1", "clientId": "c1", "version": 3,
      "clientVersion": "1.2", "flag": true, "unknown": null})",
                                   &request));
  EXPECT_EQ(request.method, "run");
  EXPECT_EQ(request.params.write(), R"([1,"two"])");
  EXPECT_EQ(request.kwparams.write(), R"({"k":true})");
  EXPECT_EQ(request.sourceWnd, "w1");
  EXPECT_EQ(request.clientId, "c1");
  EXPECT_DOUBLE_EQ(request.version, 3.0);
  EXPECT_EQ(request.clientVersion, "1.2");
  EXPECT_FALSE(request.flag);  // never read from JSON
}

TEST(JsonRpcRequestParse, VersionAndClientVersionKinds) {
  // A wrong type in these two members is not an error, unlike in sourceWnd or clientId. A version
  // that is not a number becomes 0, and a clientVersion that is not a string becomes empty.
  struct Case {
    const char* members;
    double version;
    const char* clientVersion;
  } cases[] = {
      {R"("version": 3)", 3.0, "before"},
      {R"("version": 2.5)", 2.5, "before"},
      {R"("version": "3")", 0.0, "before"},
      {R"("version": null)", 0.0, "before"},
      {R"("version": [3])", 0.0, "before"},
      {R"("clientVersion": 12)", 7.0, ""},
      {R"("clientVersion": null)", 7.0, ""},
      {R"("clientVersion": "2.0")", 7.0, "2.0"},
      // Absent members leave what the request held.
      {R"("sourceWnd": "w")", 7.0, "before"},
  };
  for (const auto& c : cases) {
    JsonRpcRequest request;
    // The starting values tell a reset from an untouched field. With "version": "3" the result is
    // 0.0, which is neither the old 7.0 nor a converted 3.0, while a request without the member
    // keeps 7.0.
    request.version = 7.0;
    request.clientVersion = "before";
    const std::string json = std::string(R"({"method": "m", )") + c.members + "}";
    ASSERT_FALSE(parseJsonRpcRequest(json, &request)) << json;
    EXPECT_DOUBLE_EQ(request.version, c.version) << json;
    EXPECT_EQ(request.clientVersion, c.clientVersion) << json;
  }
}

TEST(JsonRpcRequestParse, FailureKeepsWhatWasStoredBefore) {
  JsonRpcRequest request;
  request.clientId = "old";
  request.sourceWnd = "old";
  // The members are taken in the order written: method and sourceWnd are stored, params fails with
  // 9, and clientId is never reached. Callers therefore cannot assume that a failed parse left the
  // request unchanged.
  Error error = parseJsonRpcRequest(R"({"method": "m", "sourceWnd": "new", "params": 1,
      "clientId": "never"})",
                                    &request);
  EXPECT_EQ(error.getCode(), 9);
  EXPECT_EQ(request.method, "m");
  EXPECT_EQ(request.sourceWnd, "new");
  EXPECT_EQ(request.clientId, "old");
}

TEST(JsonRpcRequestParse, ParamsAreIndependentOfTheText) {
  JsonRpcRequest request;
  ASSERT_FALSE(parseJsonRpcRequest(R"({"method": "m", "params": [{"a": [1, 2]}]})", &request));
  JsonRpcRequest copy = request;
  // Appending to the copy must not show in the original, so copying a request has to copy the
  // params array as well.
  copy.params.push_back(3);
  EXPECT_EQ(request.params.write(), R"([{"a":[1,2]}])");
  EXPECT_EQ(copy.params.write(), R"([{"a":[1,2]},3])");
}

TEST(JsonRpcRequestParse, BadInputNeverThrows) {
  // The explicit length 3 matters, since building the string from the literal alone would stop at
  // the first NUL and give an empty input. The long bracket runs cover deep nesting, both unclosed
  // and, at 5000 levels, properly closed inside a valid request.
  const std::vector<std::string> inputs = {
      std::string("\0\0\0", 3),
      "{\"method\": \"\xff\xfe\"}",
      std::string(100000, '['),
      std::string(100000, '{'),
      "{\"method\": \"m\", \"params\": " + std::string(5000, '[') + std::string(5000, ']') + "}",
      "{\"method\": \"m\"} trailing text",
      "/* comment */ {\"method\": \"m\",}",
      "\"just a string\"",
      "null",
  };
  for (const auto& input : inputs) {
    JsonRpcRequest request;
    // The returned Error is not looked at, because the test only demands that no exception
    // escapes. The substr keeps the 100000-character inputs out of a failure message.
    EXPECT_NO_THROW(parseJsonRpcRequest(input, &request)) << input.substr(0, 40);
  }
}

TEST(JsonRpcRequestParse, StandardExceptionBecomesInvalidJson) {
  const ErrorLocation location = ERROR_LOCATION;
  // The guard runs the callable and turns a standard exception into InvalidJson, with the what()
  // text in the "exception" property and the caller's location on the error.
  Error error = detail::guardRequestParse(
      []() -> Error { throw std::length_error("text too long"); }, location);
  EXPECT_EQ(error.getName(), "jsonrpc");
  EXPECT_EQ(error.getCode(), 5);
  EXPECT_EQ(error.getProperty("exception"), "text too long");
  EXPECT_EQ(error.getLocation(), location);

  // What the parse returns passes through untouched.
  Error plain = detail::guardRequestParse([] { return Error(); }, location);
  EXPECT_FALSE(plain);
}

// ---------------------------------------------------------------------------------------------
// Responses

TEST(JsonRpcResponse, NewResponseHoldsNullResult) {
  JsonRpcResponse response;
  // A response starts with a null result, so a handler that sets nothing still yields a complete
  // reply.
  EXPECT_EQ(text(response), R"({"result":null})");
  EXPECT_FALSE(response.flag());
  EXPECT_FALSE(response.callback());
  std::ostringstream os;
  response.write(os);
  EXPECT_EQ(os.str(), R"({"result":null})");
}

TEST(JsonRpcResponse, ErrorFromLibraryCode) {
  JsonRpcResponse response;
  // The custom text replaces the category's own message, here "Parameter missing". The inner
  // "error" is null because a bare code has no underlying error to describe, and client_info is
  // left out entirely when none is given, as the second response shows.
  response.setError(makeJsonRpcErrorCode(JsonRpcErrorCode::ParamMissing), Value("info"), "custom");
  EXPECT_EQ(text(response),
            R"({"error":{"code":8,"message":"custom","client_info":"info","error":null}})");

  JsonRpcResponse plain;
  plain.setError(makeJsonRpcErrorCode(JsonRpcErrorCode::ParamMissing));
  EXPECT_EQ(text(plain), R"({"error":{"code":8,"message":"Parameter missing","error":null}})");
}

TEST(JsonRpcResponse, JsonRpcErrorDropsClientInformation) {
  Error error(JsonRpcErrorCode::InvalidRequest, ERROR_LOCATION);
  error.addProperty("method", "x");
  JsonRpcResponse response;
  // An error already in the jsonrpc category keeps its own code, 6, instead of being wrapped in
  // 100. The client text and the request for properties are both ignored, yet the method property
  // still reaches the client as part of the summary.
  response.setError(error, Value("client text"), true);
  Object expected;
  Object inner;
  // Members are inserted in the order the response writes them, because the comparison is on text.
  inner.insert("code", 6);
  inner.insert("message", error.getSummary());
  inner.insert("error", Value());
  expected.insert("error", inner);
  EXPECT_EQ(text(response), expected.write());
  EXPECT_EQ(error.getSummary(), "jsonrpc error 6 (Invalid json-rpc request) [method: x]");
}

TEST(JsonRpcResponse, OtherErrorsBecomeExecutionErrors) {
  Error error = systemError(ENOENT, "no such thing", ERROR_LOCATION);
  error.addProperty("path", "/x");

  JsonRpcResponse withProperties;
  withProperties.setError(error, Value("client"), true);
  // An error from another category is wrapped: the outer code becomes 100 with its fixed message,
  // and the original code and category move into the inner "error". The description given to
  // systemError appears among the properties next to the added path.
  Object expected = parseObject(R"({"error": {"code": 100,
      "message": "Error occurred while executing method",
      "error": {"code": 2, "category": "system", "message": ""},
      "client_info": "client",
      "properties": {"description": "no such thing", "path": "/x"}}})");
  // The summary overwrites the empty message in the template. getObject gives access to the nested
  // object in place, whereas changing a copy from getValue would leave expected as it was.
  expected["error"].getObject()["error"].getObject().insert("message", error.getSummary());
  EXPECT_EQ(text(withProperties), expected.write());

  // Without the flag, and with null client information, both members stay out.
  JsonRpcResponse without;
  without.setError(error, false);
  EXPECT_FALSE(errorOf(without).hasMember("properties"));
  EXPECT_FALSE(errorOf(without).hasMember("client_info"));

  // An error without properties writes none even when asked.
  JsonRpcResponse bare;
  bare.setError(systemError(EIO, ERROR_LOCATION), true);
  EXPECT_FALSE(errorOf(bare).hasMember("properties"));
}

TEST(JsonRpcResponse, ClientInformationAsText) {
  Error error = systemError(EACCES, ERROR_LOCATION);
  JsonRpcResponse fromString;
  fromString.setError(error, std::string("as string"), false);
  EXPECT_EQ(errorOf(fromString)["client_info"].getString(), "as string");
  JsonRpcResponse fromChars;
  // A literal and a std::string can select different overloads, so both are checked to arrive as a
  // JSON string.
  fromChars.setError(error, "as chars", false);
  EXPECT_EQ(errorOf(fromChars)["client_info"].getString(), "as chars");
}

TEST(JsonRpcResponse, FreeErrorForms) {
  // Client information: the message, else the "category" property, else the name.
  struct Case {
    Error error;
    const char* clientInfo;
  } cases[] = {
      {Error("Custom", 3, "its message", ErrorLocation()), "its message"},
      {Error("Custom", 3, ErrorLocation()), "Custom"},
  };
  // A property with another name must not be taken for the category, so client_info falls back to
  // "Custom". It also gives the check for absent properties something that could have been
  // written.
  cases[1].error.addProperty("other", "v");
  for (const auto& c : cases) {
    JsonRpcResponse response;
    setError(c.error, &response);
    Object error = errorOf(response);
    EXPECT_EQ(error["client_info"].getString(), c.clientInfo);
    EXPECT_FALSE(error.hasMember("properties"));
  }
  Error categorised("Custom", 3, ErrorLocation());
  categorised.addProperty("category", "from property");
  JsonRpcResponse response;
  setError(categorised, &response);
  EXPECT_EQ(errorOf(response)["client_info"].getString(), "from property");

  // The pair of texts gives a system error 131 with the second text as description.
  const ErrorLocation location = ERROR_LOCATION;
  JsonRpcResponse unexpected;
  // The second text is used three times: in the inner summary, as client_info and as the
  // description property.
  setError("ignored type", "it broke", location, &unexpected);
  Object error = errorOf(unexpected);
  EXPECT_EQ(error["code"].getInt(), 100);
  Object inner = error["error"].getValue<Object>();
  EXPECT_EQ(inner["code"].getInt(), 131);
  EXPECT_EQ(inner["category"].getString(), "system");
  EXPECT_EQ(inner["message"].getString(), systemError(131, "it broke", location).getSummary());
  EXPECT_EQ(error["client_info"].getString(), "it broke");
  EXPECT_EQ(error["properties"].getValue<Object>().write(), R"({"description":"it broke"})");
  // The whole reply is searched, so the first text must not turn up in any member.
  EXPECT_EQ(text(unexpected).find("ignored type"), std::string::npos);
}

TEST(JsonRpcResponse, RedirectErrorAndMemberOrder) {
  JsonRpcResponse response;
  // The URL belongs inside the error object, not beside it, and setting the error removes the
  // initial null result.
  response.setRedirectError(Error(JsonRpcErrorCode::RedirectionUnsupported, ErrorLocation()),
                            "https://host/other");
  Object error = errorOf(response);
  EXPECT_EQ(error["redirect_url"].getString(), "https://host/other");
  EXPECT_FALSE(response.getRawResponse().hasMember("redirect_url"));
  EXPECT_FALSE(response.getRawResponse().hasMember("result"));

  // Handle and error replace each other.
  JsonRpcResponse swap;
  swap.setError(makeJsonRpcErrorCode(JsonRpcErrorCode::ServerOffline));
  // Setting a handle removes the error, and setting an error removes the handle, so the last call
  // alone decides what is sent.
  swap.setAsyncHandle("h1");
  EXPECT_EQ(text(swap), R"({"asyncHandle":"h1"})");
  swap.setError(makeJsonRpcErrorCode(JsonRpcErrorCode::ServerOffline));
  EXPECT_EQ(text(swap), R"({"error":{"code":13,"message":"Server is offline","error":null}})");
}

TEST(JsonRpcResponse, ParseFromValueAndText) {
  JsonRpcResponse response;
  // A value that is no object, malformed text and a valid array are all refused. The response is
  // compared afterwards because a refused parse must leave its earlier content in place.
  EXPECT_FALSE(JsonRpcResponse::parse(Value(3), &response));
  EXPECT_FALSE(JsonRpcResponse::parse(std::string("{broken"), &response));
  EXPECT_FALSE(JsonRpcResponse::parse(std::string("[1]"), &response));
  EXPECT_EQ(text(response), R"({"result":null})");

  // Writing out std::string makes the argument text to be parsed, not a Value that merely holds a
  // string.
  EXPECT_TRUE(JsonRpcResponse::parse(std::string(R"({"result": {"b": 1, "a": 2}})"), &response));
  EXPECT_EQ(text(response), R"({"result":{"b":1,"a":2}})");

  Object source = parseObject(R"({"asyncHandle": "x"})");
  EXPECT_TRUE(JsonRpcResponse::parse(source, &response));
  // A change to the source after parsing must not appear in the response, which therefore needs
  // its own copy.
  source.insert("later", 1);
  EXPECT_EQ(text(response), R"({"asyncHandle":"x"})");
}

// ---------------------------------------------------------------------------------------------
// HTTP

using core::log::LogLevel;
using test_support::LogCapture;

TEST(JsonRpcHttp, HeadersAndContentType) {
  JsonRpcResponse jsonRpcResponse;
  jsonRpcResponse.setAsyncHandle("h");
  // An empty existingType means that no content type is set beforehand, and JSON is then filled
  // in. A type chosen earlier by the caller is kept.
  struct Case {
    const char* existingType;
    const char* type;
  } cases[] = {{"", "application/json"}, {"text/plain", "text/plain"}};
  for (const auto& c : cases) {
    http::Response response;
    if (*c.existingType)
      response.setContentType(c.existingType);
    setJsonRpcResponse(jsonRpcResponse, &response);
    EXPECT_EQ(response.contentType(), c.type);
    // These three headers together keep browsers and proxies from reusing an old reply.
    EXPECT_EQ(response.headerValue("Expires"), "Fri, 01 Jan 1990 00:00:00 GMT");
    EXPECT_EQ(response.headerValue("Pragma"), "no-cache");
    EXPECT_EQ(response.headerValue("Cache-Control"),
              "no-cache, no-store, max-age=0, must-revalidate");
    EXPECT_EQ(response.body(), R"({"asyncHandle":"h"})");
    EXPECT_EQ(response.contentLength(), response.body().size());
    EXPECT_EQ(response.statusCode(), 200);
  }
}

TEST(JsonRpcHttp, GzipBodyDecompressesToTheJsonText) {
  testing_support::TempDir dir;
  JsonRpcResponse jsonRpcResponse;
  // 3000 equal characters compress very well, so the compressed body is certain to be shorter than
  // the JSON text.
  jsonRpcResponse.setError(makeJsonRpcErrorCode(JsonRpcErrorCode::ParamMissing),
                           Value(std::string(3000, 'x')));
  http::Response response;
  // The encoding has to be set before setJsonRpcResponse, which reads it to decide whether to
  // compress the body it writes.
  response.setContentEncoding("gzip");
  setJsonRpcResponse(jsonRpcResponse, &response);

  const std::string json = text(jsonRpcResponse);
  EXPECT_NE(response.body(), json);
  EXPECT_LT(response.body().size(), json.size());
  // The content length counts the compressed bytes that are sent, not the length of the JSON text.
  EXPECT_EQ(response.contentLength(), response.body().size());
  test_support::writeFile(dir.file("body.gz"), response.body());
  // The external gzip program does the decompression, so the body must be a complete gzip stream
  // that other software can read.
  auto gzip = core::testing::runShell("gzip -dc '" + dir.file("body.gz") + "'");
  EXPECT_EQ(gzip.status, 0);
  EXPECT_EQ(gzip.output, json);
}

TEST(JsonRpcHttp, ErrorKeepsItsSummary) {
  Error error = systemError(EACCES, "not yours", ERROR_LOCATION);
  http::Response response;
  // The final true asks for the error's properties in the body. The summary is also kept on the
  // response as apiErrorText, since the status of 200 does not reveal the failure.
  setJsonRpcError(error, &response, true);
  EXPECT_EQ(response.apiErrorText(), error.getSummary());
  EXPECT_EQ(response.statusCode(), 200);
  Object body = parseObject(response.body());
  Object errorObject = body["error"].getValue<Object>();
  EXPECT_EQ(errorObject["code"].getInt(), 100);
  EXPECT_EQ(errorObject["properties"].getValue<Object>().write(), R"({"description":"not yours"})");
}

TEST(JsonRpcHttp, ParseForMethod) {
  {
    LogCapture capture;
    JsonRpcRequest request;
    http::Response response;
    // A true result leaves the HTTP response empty for the caller to fill. On false the error
    // reply is already written, so the caller has nothing to add.
    EXPECT_TRUE(parseJsonRpcRequestForMethod(R"({"method": "list", "params": [1]})", "list",
                                             &request, &response));
    EXPECT_EQ(request.params.write(), "[1]");
    EXPECT_EQ(response.body(), "");
    EXPECT_TRUE(capture.empty());
  }
  {
    LogCapture capture;
    JsonRpcRequest request;
    http::Response response;
    EXPECT_FALSE(
        parseJsonRpcRequestForMethod(R"({"method": "other"})", "list", &request, &response));
    EXPECT_TRUE(capture.contains(LogLevel::ERROR, "Method not found"));
    EXPECT_TRUE(capture.contains(LogLevel::ERROR, "other"));
    EXPECT_EQ(response.statusCode(), 200);
    Error expected(JsonRpcErrorCode::MethodNotFound, ErrorLocation());
    // The rejected name is part of the summary, so the expected error needs the same property. The
    // summary can be pasted into the JSON text unescaped only because it contains no quotes or
    // backslashes.
    expected.addProperty("method", "other");
    EXPECT_EQ(response.body(),
              R"({"error":{"code":7,"message":")" + expected.getSummary() + R"(","error":null}})");
    EXPECT_EQ(response.apiErrorText(), expected.getSummary());
    EXPECT_EQ(response.contentType(), "application/json");
  }
  {
    LogCapture capture;
    JsonRpcRequest request;
    http::Response response;
    // A method name that differs only in letter case is another method.
    EXPECT_FALSE(
        parseJsonRpcRequestForMethod(R"({"method": "List"})", "list", &request, &response));
    // The same response is used again, so code 6 at the end also shows that the new error replaces
    // the 7 left by the call before.
    EXPECT_FALSE(parseJsonRpcRequestForMethod("{broken", "list", &request, &response));
    EXPECT_TRUE(capture.contains(LogLevel::ERROR, "Invalid json-rpc request"));
    EXPECT_EQ(parseObject(response.body())["error"].getValue<Object>()["code"].getInt(), 6);
  }
}

// ---------------------------------------------------------------------------------------------
// Handler adapters

TEST(JsonRpcAdapters, SynchronousHandlerReachesTheContinuation) {
  for (bool flag : {false, true}) {
    JsonRpcRequest request;
    request.method = "m";
    request.flag = flag;
    // Starting from the opposite value makes the check fail if the handler never runs or sees the
    // wrong flag.
    bool sawFlag = !flag;
    Error seenError;
    std::string seenBody;
    JsonRpcSyncHandler handler = [&](const JsonRpcRequest& r, JsonRpcResponse* response) {
      EXPECT_EQ(r.method, "m");
      sawFlag = response->flag();
      response->setAsyncHandle("done");
      // The handler fills the response and also returns an error. The adapter hands both on as
      // they are and does not write the error into the response, so the continuation has to deal
      // with it.
      return Error(JsonRpcErrorCode::ParamValueInvalid, ErrorLocation());
    };
    // The continuation must have run by the time this call returns, since the locals it fills are
    // checked straight afterwards.
    runSynchronousHandler(handler, request, [&](const Error& error, JsonRpcResponse* response) {
      seenError = error;
      seenBody = text(*response);
      EXPECT_EQ(response->flag(), flag);
    });
    EXPECT_EQ(sawFlag, flag);
    EXPECT_EQ(seenError.getCode(), 10);
    EXPECT_EQ(seenBody, R"({"asyncHandle":"done"})");
  }
}

TEST(JsonRpcAdapters, AdaptedMethodKeepsNameAndCopiesHandler) {
  int calls = 0;
  JsonRpcAsyncMethod method;
  {
    // The handler goes out of scope before the method is called, so holding a reference to it
    // would dangle. The counter it captures by reference lives outside the block and stays valid.
    JsonRpcSyncHandler handler = [&calls](const JsonRpcRequest&, JsonRpcResponse*) {
      ++calls;
      return Error();
    };
    method = adaptMethodToAsync("list", handler);
  }  // the adapted handler owns its copy
  EXPECT_EQ(std::get<0>(method), "list");
  // The caller passes only a name and a handler, so this flag is set by adaptMethodToAsync itself.
  EXPECT_TRUE(std::get<1>(method));
  bool continued = false;
  std::get<2>(method)(JsonRpcRequest(), [&](const Error& error, JsonRpcResponse* response) {
    continued = true;
    EXPECT_FALSE(error);
    EXPECT_EQ(text(*response), R"({"result":null})");
  });
  // The handler must run exactly once for each call, and adapting it must not run it.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(continued);
}

}  // namespace
}  // namespace core::json
