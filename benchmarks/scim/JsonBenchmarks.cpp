// Reading and writing the SCIM JSON of a typical user (about 1 KB) and of a group of 1000
// members, as create and get requests do.

#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include <scim/crud/Operations.hpp>
#include <scim/json/Deserialize.hpp>
#include <scim/json/Serialize.hpp>
#include <scim/prop/Resource.hpp>
#include <scim/schema/Schema.hpp>

namespace {

// Reads a whole fixture into a string. A file that cannot be opened gives an empty string and no
// error, so a missing fixture shows up only when the text is parsed.
std::string readJsonFixture(const std::string& name) {
  std::ifstream in(std::string(VX_SCIM_FIXTURES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  std::string content = text.str();
  // The byte rates below count the size of this text, so newlines at its end are dropped. The
  // empty() test must come first, because back() on an empty string is undefined.
  while (!content.empty() && content.back() == '\n')
    content.pop_back();
  return content;
}

// Registers the schemas in the order given, then reads and registers the resource type. The schema
// registry is shared by the whole program, so a "core" loaded here also serves resources that
// other benchmarks make afterwards.
scim::spec::ResourceTypePtr loadType(std::initializer_list<const char*> schemas,
                                     const char* typeFile) {
  for (const char* name : schemas) {
    auto schema = std::make_shared<scim::spec::Schema>();
    // The returned error is true on failure. Without its types no benchmark here can run, hence
    // the abort.
    if (schema->UnmarshalJSON(readJsonFixture(name)))
      std::abort();
    scim::spec::Schemas().Register(schema);
  }
  auto loaded = std::make_shared<scim::spec::ResourceType>();
  if (loaded->UnmarshalJSON(readJsonFixture(typeFile)))
    std::abort();
  scim::crud::Register(*loaded);
  return loaded;
}

// The library may call a benchmark function several times to settle its iteration count; the
// static local makes the loading and registering happen once, on first use.
const scim::spec::ResourceTypePtr& jsonUserType() {
  static const scim::spec::ResourceTypePtr type =
      loadType({"core.json", "json_user.json", "json_enterprise.json"}, "json_user_type.json");
  return type;
}

const scim::spec::ResourceTypePtr& jsonGroupType() {
  static const scim::spec::ResourceTypePtr type =
      loadType({"core.json", "json_group.json"}, "json_group_type.json");
  return type;
}

// Adding the index to a twelve-digit number keeps every id in UUID form: member 0 ends in
// 100000000000 and member 999 in 100000000999. With no members the list is simply empty and the
// text is still valid JSON.
std::string groupOf(int members) {
  std::string body =
      R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],"id":"e9e30dba-f08f-4109-8486-d5c6a331660a","displayName":"Everyone","members":[)";
  for (int i = 0; i < members; ++i) {
    const std::string id = "2819c223-7f76-453a-919d-" + std::to_string(100000000000 + i);
    body += (i == 0 ? "" : ",");
    body += R"({"value":")" + id + R"(","$ref":"https://example.com/v2/Users/)" + id +
            R"(","display":"User )" + std::to_string(i) + R"(","type":"User"})";
  }
  return body + "]}";
}

// Each pass fills a new resource, so the cost of making and destroying one is part of the figure.
void deserialize(benchmark::State& state, const scim::spec::ResourceTypePtr& type,
                 const std::string& body) {
  for (auto _ : state) {
    scim::prop::Resource resource = scim::prop::NewResource(type);
    if (scim::json::Deserialize(body, resource))
      state.SkipWithError("refused");
    benchmark::DoNotOptimize(resource);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The resource is read once, outside the timed loop. The byte rate counts the input text, not the
// written one, so it can be set beside the rate of deserialize() for the same body.
void serialize(benchmark::State& state, const scim::spec::ResourceTypePtr& type,
               const std::string& body) {
  scim::prop::Resource resource = scim::prop::NewResource(type);
  if (scim::json::Deserialize(body, resource))
    std::abort();
  for (auto _ : state) {
    auto written = scim::json::Serialize(resource);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The type and the text are arguments, made before deserialize() starts its loop, so no file
// access is timed.
void BM_DeserializeUser(benchmark::State& state) {
  deserialize(state, jsonUserType(), readJsonFixture("golden/user.json"));
}
BENCHMARK(BM_DeserializeUser);

void BM_SerializeUser(benchmark::State& state) {
  serialize(state, jsonUserType(), readJsonFixture("golden/user.json"));
}
BENCHMARK(BM_SerializeUser);

void BM_DeserializeGroupOf1000(benchmark::State& state) {
  deserialize(state, jsonGroupType(), groupOf(1000));
}
BENCHMARK(BM_DeserializeGroupOf1000)->Unit(benchmark::kMicrosecond);

void BM_SerializeGroupOf1000(benchmark::State& state) {
  serialize(state, jsonGroupType(), groupOf(1000));
}
BENCHMARK(BM_SerializeGroupOf1000)->Unit(benchmark::kMicrosecond);

}  // namespace
