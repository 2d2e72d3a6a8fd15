// Fixtures of the write-filter, service and HTTP-helper tests: a User type annotated as the
// user service ships its schemas (tests/fixtures/service_*.json), an in-memory store that
// records every call, and a recording response writer.

#ifndef SCIM_TESTS_SERVICE_TEST_SUPPORT_HPP
#define SCIM_TESTS_SERVICE_TEST_SUPPORT_HPP

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <scim/crud/Operations.hpp>
#include <scim/db/DB.hpp>
#include <scim/handlerutil/HandlerUtil.hpp>
#include <scim/json/Deserialize.hpp>
#include <scim/json/Serialize.hpp>
#include <scim/schema/Errors.hpp>
#include <scim/service/Service.hpp>
#include <scim/service/filter/Filter.hpp>
#include <tools_common/Errors.hpp>

#include "ResourceTestSupport.hpp"

namespace scim::testing {

// A store of resources in memory, selecting with the engine's own filter evaluation and
// sort. Every call is recorded as one line: "Count <filter>", "Get <id>", "Insert <id>",
// "Replace <id>", "Delete <id>", "Query <filter>".
class MemoryDB final : public db::DB {
 public:
  core::Result<std::int64_t> Count(const db::Context&, const std::string& filter) override {
    std::lock_guard<std::mutex> lock(mutex_);
    record("Count " + filter);
    std::int64_t count = 0;
    for (const auto& [id, resource] : stored_) {
      core::Result<bool> selected = crud::Evaluate(resource, filter);
      if (!selected)
        return core::unexpected(selected.error());
      count += *selected ? 1 : 0;
    }
    return count;
  }

  core::Error Delete(const db::Context&, const prop::Resource& resource) override {
    std::lock_guard<std::mutex> lock(mutex_);
    record("Delete " + resource.IdOrEmpty());
    if (stored_.erase(resource.IdOrEmpty()) == 0)
      return notFound(resource.IdOrEmpty());
    return core::Success();
  }

  core::Result<prop::Resource> Get(const db::Context&, const std::string& id,
                                   const std::optional<crud::Projection>&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    record("Get " + id);
    auto found = stored_.find(id);
    if (found == stored_.end())
      return core::unexpected(notFound(id));
    return found->second.Clone();
  }

  core::Error Insert(const db::Context&, prop::Resource& resource) override {
    std::lock_guard<std::mutex> lock(mutex_);
    record("Insert " + resource.IdOrEmpty());
    stored_.insert_or_assign(resource.IdOrEmpty(), resource.Clone());
    return core::Success();
  }

  core::Result<std::vector<prop::Resource>> Query(const db::Context&, const std::string& filter,
                                                  const std::optional<crud::Sort>& sort,
                                                  const std::optional<crud::Pagination>& pagination,
                                                  const std::optional<crud::Projection>&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    record("Query " + filter);
    std::vector<prop::Resource> selected;
    for (const auto& [id, resource] : stored_) {
      core::Result<bool> match = crud::Evaluate(resource, filter);
      if (!match)
        return core::unexpected(match.error());
      if (*match)
        selected.push_back(resource.Clone());
    }
    if (sort) {
      if (core::Error error = sort->Apply(selected))
        return core::unexpected(error);
    }
    if (pagination) {
      const auto start =
          static_cast<std::size_t>(std::max<std::int64_t>(pagination->StartIndex, 1) - 1);
      selected.erase(selected.begin(), selected.begin() + std::min(start, selected.size()));
      if (selected.size() > static_cast<std::size_t>(pagination->Count))
        selected.erase(selected.begin() + pagination->Count, selected.end());
    }
    return selected;
  }

  core::Error Replace(const db::Context&, const prop::Resource& reference,
                      prop::Resource& replacement) override {
    std::lock_guard<std::mutex> lock(mutex_);
    record("Replace " + reference.IdOrEmpty());
    stored_.insert_or_assign(reference.IdOrEmpty(), replacement.Clone());
    return core::Success();
  }

  // Puts a resource in without a record.
  void put(const prop::Resource& resource) {
    stored_.insert_or_assign(resource.IdOrEmpty(), resource.Clone());
  }
  const prop::Resource* find(const std::string& id) const {
    auto found = stored_.find(id);
    return found == stored_.end() ? nullptr : &found->second;
  }
  std::size_t size() const { return stored_.size(); }

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void clearCalls() { calls_.clear(); }

 private:
  void record(std::string call) { calls_.push_back(std::move(call)); }
  static core::Error notFound(const std::string& id) {
    return tools::wrap(spec::ErrNotFound, "user " + id + " not found", ERROR_LOCATION);
  }

  mutable std::mutex mutex_;
  std::map<std::string, prop::Resource> stored_;
  std::vector<std::string> calls_;
};

// Registers the annotated core and User schemas for one test and puts the fixtures'
// schemas back afterwards, since a resource picks up the registered core when it is made.
class ServiceSchemas : public ::testing::Test {
 protected:
  void SetUp() override {
    registerTestUrns();
    spec::Schemas().Register(loadSchema("service_core.json"));
    spec::Schemas().Register(loadSchema("service_user.json"));
    database = std::make_shared<MemoryDB>();
    type = userTypeAt();
    config = allSupported();
  }
  void TearDown() override { registerFixtureSchemas(); }

  // The User type with the endpoint given (the fixture's is "/Users").
  static spec::ResourceTypePtr userTypeAt(const std::string& endpoint = "/Users") {
    std::string document = fixture("service_user_type.json");
    const std::string from = "\"/Users\"";
    document.replace(document.find(from), from.size(), tools::quote(endpoint));
    auto type = std::make_shared<spec::ResourceType>();
    core::Error error = type->UnmarshalJSON(document);
    EXPECT_FALSE(error) << error;
    return type;
  }

  static spec::ServiceProviderConfig allSupported() {
    spec::ServiceProviderConfig config;
    config.Patch.Supported = true;
    config.Filter.Supported = true;
    config.Sort.Supported = true;
    config.ETag.Supported = true;
    return config;
  }

  // The create chain of the user service, over the store.
  static service::Filters createChain(const db::DBPtr& database) {
    using namespace service::filter;
    return {ByPropertyToByResource(ReadOnlyFilter(), UUIDFilter()), MetaFilter(),
            ByPropertyToByResource(ValidationFilter(database))};
  }
  // Its replace and patch chain.
  static service::Filters replaceChain(const db::DBPtr& database) {
    using namespace service::filter;
    return {ByPropertyToByResource(ReadOnlyFilter()), MetaFilter(),
            ByPropertyToByResource(ValidationFilter(database))};
  }

  // A resource of the type read from the JSON text.
  static prop::Resource parse(const spec::ResourceTypePtr& type, const std::string& body) {
    prop::Resource resource = prop::NewResource(type);
    core::Error error = json::Deserialize(body, resource);
    EXPECT_FALSE(error) << textOf(error) << " in " << body;
    return resource;
  }

  // The text at the path of a resource, or "" when unassigned.
  static std::string textAt(const prop::Resource& resource, const std::string& path) {
    prop::DefaultNavigator navigator = resource.Navigator();
    std::size_t begin = 0;
    while (true) {
      const std::size_t dot = path.find('.', begin);
      navigator.Dot(path.substr(begin, dot - begin));
      if (dot == std::string::npos)
        break;
      begin = dot + 1;
    }
    if (navigator.HasError() || navigator.Current()->IsUnassigned())
      return "";
    const prop::RawValue raw = navigator.Current()->Raw();
    return raw.asText() != nullptr ? *raw.asText() : prop::show(raw);
  }

  // An empty store, the User type at "/Users" and a configuration supporting everything.
  std::shared_ptr<MemoryDB> database;
  spec::ResourceTypePtr type;
  spec::ServiceProviderConfig config;
};

inline const std::string kPatchOp = "urn:ietf:params:scim:api:messages:2.0:PatchOp";

// A PATCH body with the PatchOp schema and the operations given as JSON objects.
inline std::string patchBody(const std::string& operations) {
  return "{\"schemas\":[\"" + kPatchOp + "\"],\"Operations\":[" + operations + "]}";
}

// A request of the given query string and headers.
class FakeRequest final : public handlerutil::Request {
 public:
  FakeRequest(std::string query, std::map<std::string, std::string> headers = {})
      : query_(std::move(query)), headers_(std::move(headers)) {}
  std::string RawQuery() const override { return query_; }
  std::optional<std::string> Header(std::string_view name) const override {
    auto found = headers_.find(std::string(name));
    if (found == headers_.end())
      return std::nullopt;
    return found->second;
  }

 private:
  std::string query_;
  std::map<std::string, std::string> headers_;
};

// Records what the helpers write: headers, the status (200 once a body is written without
// one, as HTTP servers do) and the body.
class RecordingWriter final : public handlerutil::ResponseWriter {
 public:
  void Header(const std::string& name, const std::string& value) override { headers[name] = value; }
  void WriteHeader(int code) override {
    if (status == 0)
      status = code;
  }
  core::Error Write(std::string_view bytes) override {
    if (status == 0)
      status = 200;
    body.append(bytes);
    return core::Success();
  }

  std::map<std::string, std::string> headers;
  int status = 0;
  std::string body;
};

}  // namespace scim::testing

#endif  // SCIM_TESTS_SERVICE_TEST_SUPPORT_HPP
