// Evaluating the filters a user query carries, changing a user through a filtered path, and
// sorting a page-sized and a large list of users.

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <scim/crud/Operations.hpp>
#include <scim/crud/Query.hpp>
#include <scim/prop/Resource.hpp>
#include <scim/schema/Schema.hpp>

namespace {

using scim::prop::RawValue;

// Returns the file's text unchanged, or an empty string if it cannot be opened; the parse that
// follows then has to report it.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(VX_SCIM_FIXTURES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The User type of the test fixtures (core, User with emails, enterprise extension).
const scim::spec::ResourceTypePtr& userType() {
  // The lambda runs once, on the first call, and the later ones return the same type. The schemas
  // are registered before the type file is read; keep that order.
  static const scim::spec::ResourceTypePtr type = [] {
    for (const char* name : {"core.json", "resource_user.json", "resource_enterprise.json"}) {
      auto schema = std::make_shared<scim::spec::Schema>();
      if (schema->UnmarshalJSON(readFixture(name)))
        std::abort();
      scim::spec::Schemas().Register(schema);
    }
    auto loaded = std::make_shared<scim::spec::ResourceType>();
    if (loaded->UnmarshalJSON(readFixture("resource_user_type.json")))
      std::abort();
    scim::crud::Register(*loaded);
    return scim::spec::ResourceTypePtr(loaded);
  }();
  return type;
}

// Leaves out "display", so the patch benchmark below sets an attribute that had no value.
RawValue email(const std::string& value, const std::string& type, bool primary) {
  return RawValue::Table{{"value", value}, {"type", type}, {"primary", primary}};
}

// A user as a store holds one: identity, name, three emails, meta.
scim::prop::Resource typicalUser(const std::string& family) {
  // Users differ only in their family name. They all share one id and userName, which does no harm
  // here because no store or uniqueness check sees them.
  scim::prop::Resource user = scim::prop::NewResource(userType());
  (void)user.RootProperty()->Replace(
      RawValue::Table{{"schemas", RawValue::List{"urn:ietf:params:scim:schemas:core:2.0:User"}},
                      {"id", "2819c223-7f76-453a-919d-413861904646"},
                      {"userName", "bjensen"},
                      {"name", RawValue::Table{{"familyName", family}, {"givenName", "Barbara"}}},
                      {"displayName", "Babs Jensen"},
                      {"active", true},
                      {"emails", RawValue::List{email("bjensen@example.com", "work", true),
                                                email("babs@jensen.org", "home", false),
                                                email("b@example.org", "other", false)}},
                      {"meta", RawValue::Table{{"created", "2010-01-23T04:56:22"},
                                               {"lastModified", "2011-05-13T04:42:34"},
                                               {"version", "W/\"a330bc54f0671c9\""}}}});
  return user;
}

// The filter is handed over as text on every pass, so whatever Evaluate does with that text is
// timed along with the comparison. The user has this userName, so the matching case is measured.
void BM_EvaluateUserNameEq(benchmark::State& state) {
  const scim::prop::Resource user = typicalUser("Jensen");
  for (auto _ : state) {
    auto holds = scim::crud::Evaluate(user, "userName eq \"bjensen\"");
    benchmark::DoNotOptimize(holds);
  }
}
BENCHMARK(BM_EvaluateUserNameEq);

// The same question as the path emails[type eq "work"]: does some email have that type.
void BM_EvaluateEmailType(benchmark::State& state) {
  // The work address is the first of the three emails, so an evaluation that stops at its first
  // match has to look at one element only.
  const scim::prop::Resource user = typicalUser("Jensen");
  for (auto _ : state) {
    auto holds = scim::crud::Evaluate(user, "emails.type eq \"work\"");
    benchmark::DoNotOptimize(holds);
  }
}
BENCHMARK(BM_EvaluateEmailType);

// The copy lives inside the loop body, so its destruction is timed as well.
void BM_CloneUser(benchmark::State& state) {
  const scim::prop::Resource user = typicalUser("Jensen");
  for (auto _ : state) {
    scim::prop::Resource copy = user.Clone();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CloneUser);

// A patch step on a copy, as the patch service makes it: clone, then the filtered path.
void BM_ReplaceThroughEmailsWork(benchmark::State& state) {
  const scim::prop::Resource user = typicalUser("Jensen");
  for (auto _ : state) {
    // The copy must be new each time: on a reused one, every pass after the first would replace
    // "Work" with "Work". Subtract the figure of BM_CloneUser to estimate the patch alone. Of the
    // types work, home and other, the path selects only the first email.
    scim::prop::Resource copy = user.Clone();
    auto error = scim::crud::Replace(copy, "emails[type eq \"work\"].display", "Work");
    benchmark::DoNotOptimize(error);
  }
}
BENCHMARK(BM_ReplaceThroughEmailsWork);

// The fixed seed gives the same names in every run of one build. Drawing 10000 names out of 100000
// makes some of them equal, so the sort also meets ties. The numbers are not padded: as text,
// "family10" comes before "family9".
void BM_SortByFamilyName(benchmark::State& state) {
  std::vector<scim::prop::Resource> users;
  std::mt19937 random(42);
  for (int64_t i = 0; i < state.range(0); ++i)
    users.push_back(typicalUser("family" + std::to_string(random() % 100000)));
  const scim::crud::Sort sort{"name.familyName", "ascending"};
  for (auto _ : state) {
    // Without a new shuffle, every pass after the first would sort a list already in order. The
    // shuffle is kept off the clock, but stopping and starting the clock has a cost of its own,
    // which weighs more on 100 users than on 10000.
    state.PauseTiming();
    std::shuffle(users.begin(), users.end(), random);
    state.ResumeTiming();
    // Apply returns nothing but an error; the vector passed in is what gets reordered.
    auto error = sort.Apply(users);
    benchmark::DoNotOptimize(error);
  }
  // Counts users, not sorts: one pass over 100 users adds 100 items. As sorting grows faster than
  // its input, expect a lower rate for the larger list.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortByFamilyName)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
