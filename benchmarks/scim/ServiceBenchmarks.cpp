// A create request through the full write chain (read-only and UUID filters, meta filter,
// validation with its uniqueness count) of a typical user, and reading the parameters of a
// typical query string.

#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include <scim/crud/Operations.hpp>
#include <scim/handlerutil/HandlerUtil.hpp>
#include <scim/schema/Schema.hpp>
#include <scim/service/Service.hpp>
#include <scim/service/filter/Filter.hpp>

namespace {

std::string serviceFixture(const std::string& name) {
  std::ifstream in(std::string(VX_SCIM_FIXTURES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only parses the schema. Registering is left to the caller, which must first save the core that
// is registered at that moment.
scim::spec::SchemaPtr serviceSchema(const char* name) {
  auto schema = std::make_shared<scim::spec::Schema>();
  if (schema->UnmarshalJSON(serviceFixture(name)))
    std::abort();
  return schema;
}

// A store that holds nothing: every count is 0 and writes are dropped, so the figure is the
// engine's own work.
class EmptyStore final : public scim::db::DB {
 public:
  // A count of 0 tells the uniqueness check that nobody has the userName, so the same request can
  // succeed on every pass.
  core::Result<std::int64_t> Count(const scim::db::Context&, const std::string&) override {
    return 0;
  }
  core::Error Delete(const scim::db::Context&, const scim::prop::Resource&) override {
    return core::Success();
  }
  // The benchmark is not expected to read a resource back. If a create ever does, the run stops
  // here instead of timing work against a made-up answer.
  core::Result<scim::prop::Resource> Get(const scim::db::Context&, const std::string&,
                                         const std::optional<scim::crud::Projection>&) override {
    std::abort();
  }
  // The resource may be changed through this reference; here it stays as the filters left it.
  core::Error Insert(const scim::db::Context&, scim::prop::Resource&) override {
    return core::Success();
  }
  core::Result<std::vector<scim::prop::Resource>> Query(
      const scim::db::Context&, const std::string&, const std::optional<scim::crud::Sort>&,
      const std::optional<scim::crud::Pagination>&,
      const std::optional<scim::crud::Projection>&) override {
    return std::vector<scim::prop::Resource>();
  }
  core::Error Replace(const scim::db::Context&, const scim::prop::Resource&,
                      scim::prop::Resource&) override {
    return core::Success();
  }
};

// Everything up to the loop is untimed setup, repeated whenever the library calls the function
// again to settle the iteration count.
void BM_CreateThroughFullChain(benchmark::State& state) {
  // The annotated core is registered for this benchmark only: resources pick up the core
  // registered when they are made.
  const scim::spec::SchemaPtr previousCore = scim::spec::Schemas().Get("core");
  // The old core has to be fetched before this line, which puts another one in its place.
  scim::spec::Schemas().Register(serviceSchema("service_core.json"));
  scim::spec::Schemas().Register(serviceSchema("service_user.json"));
  auto type = std::make_shared<scim::spec::ResourceType>();
  if (type->UnmarshalJSON(serviceFixture("service_user_type.json")))
    std::abort();
  scim::crud::Register(*type);

  using namespace scim::service::filter;
  auto database = std::make_shared<EmptyStore>();
  // Validation comes last, so that it judges the resource as the earlier filters left it; the
  // request itself carries neither id nor meta. The one store serves twice: the validation filter
  // counts in it and the service inserts into it.
  auto create = scim::service::CreateService(
      type, database, ByPropertyToByResource(ReadOnlyFilter(), UUIDFilter()), MetaFilter(),
      ByPropertyToByResource(ValidationFilter(database)));
  // The body mixes strings, an integer, a list of plain values, a time and a list of objects, so
  // several kinds of property pass through the filters. The adjacent literals join into one JSON
  // text without line breaks.
  const scim::service::CreateRequest request{std::string(
      R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"bjensen",)"
      R"("displayName":"Babs Jensen","employeeNumber":701984,"level":"High",)"
      R"("nicknames":["Babs","BJ"],"lastSeen":"2024-05-01T10:20:30",)"
      R"("members":[{"value":"2819c223-7f76-453a-919d-413861904646","display":"Ops"},)"
      R"({"value":"902c246b-6245-4190-8e05-00816be7344a","display":"Admins"}]})")};
  for (auto _ : state) {
    // The request is constant and still unparsed text, so each pass includes reading the JSON. A
    // result is true on success, the reverse of an error, which is true on failure.
    auto created = create->Do(scim::db::Context(), request);
    if (!created)
      state.SkipWithError("create failed");
    benchmark::DoNotOptimize(created);
  }
  // Resources made by later benchmarks need their own core again. The pointer is null if none was
  // registered before, and then there is nothing to put back.
  if (previousCore)
    scim::spec::Schemas().Register(previousCore);
}
BENCHMARK(BM_CreateThroughFullChain);

class QueryString final : public scim::handlerutil::Request {
 public:
  // The text is still encoded: "+" is a space and "%22" a quote, so the filter reads userName eq
  // "bjensen" and emails.type eq "work". SCIM counts from 1, so startIndex 21 with count 20 asks
  // for the second page. The string is built anew on each call, inside the timed loop.
  std::string RawQuery() const override {
    return "filter=userName+eq+%22bjensen%22+and+emails.type+eq+%22work%22"
           "&attributes=userName,displayName,emails&sortBy=name.familyName"
           "&sortOrder=ascending&startIndex=21&count=20";
  }
  std::optional<std::string> Header(std::string_view) const override { return std::nullopt; }
};

void BM_QueryRequestFromGet(benchmark::State& state) {
  const QueryString request;
  for (auto _ : state) {
    // The parameters are written into this object, so every pass starts with an empty one.
    scim::service::QueryRequest query;
    if (scim::handlerutil::QueryRequestFromGet(request, query))
      state.SkipWithError("query refused");
    benchmark::DoNotOptimize(query);
  }
}
BENCHMARK(BM_QueryRequestFromGet);

}  // namespace
