// Definitions are built once and then read by every request thread.

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <scim/crud/expr/FilterCompiler.hpp>
#include <scim/crud/expr/PathCompiler.hpp>
#include <scim/schema/MetaAttributes.hpp>
#include <scim/schema/Schema.hpp>

#include "ConcurrencyTestSupport.hpp"

namespace scim {
namespace {

using scim::testing::kThreads;
using scim::testing::runTogether;

// Works as a first-use test when nothing earlier in the process has touched the catalogue.
TEST(MetaAttributesConcurrency, ConcurrentFirstUseBuildsOneInstance) {
  // Three slots per thread, sized in advance. Thread i writes slots 3i to 3i + 2 and no others, so
  // the writes need no lock.
  std::vector<const spec::Attribute*> seen(kThreads * 3);
  runTogether([&seen](int i) {
    // Threads start at different accessors of the catalogue.
    const spec::MetaAttr& m = spec::metaAttributes();
    // Odd threads begin with the "meta" definition and even ones with the type definition, so both
    // may be requested first at once.
    seen[i * 3] = (i % 2 ? m.CoreMetaPartialAttribute() : m.AttributeTypeAttribute()).get();
    seen[i * 3 + 1] = m.CoreMetaPartialAttribute().get();
    seen[i * 3 + 2] = m.AttributeTypeAttribute().get();
  });
  std::set<const spec::Attribute*> distinct(seen.begin(), seen.end());
  // 24 pointers are collected but just two definitions requested, so a third distinct address
  // would mean that one was built twice.
  EXPECT_EQ(distinct.size(), 2u);
  EXPECT_EQ(spec::metaAttributes().CoreMetaPartialAttribute()->CountSubAttributes(), 2u);
}

TEST(SchemaRegistryConcurrency, ConcurrentFirstUseGivesOneRegistry) {
  // Addresses are compared, since two equal registries would still be a failure.
  std::vector<const spec::SchemaRegistry*> seen(kThreads);
  runTogether([&seen](int i) { seen[i] = &spec::Schemas(); });
  EXPECT_EQ(std::set<const spec::SchemaRegistry*>(seen.begin(), seen.end()).size(), 1u);
}

// Requests derive element definitions from the shared multi-valued ones and read their
// annotation tables at the same time.
TEST(AttributeConcurrency, DerivingElementsFromASharedDefinition) {
  // Filled through a mutable pointer before any thread starts; the threads then share it through
  // `shared`.
  auto emails = std::make_shared<spec::Attribute>();
  ASSERT_FALSE(emails->UnmarshalJSON(R"({"id": "emails", "name": "emails", "type": "complex",
      "multiValued": true, "_annotations": {"@ElementAnnotations": {
        "@Primary": {}, "@Identity": {"keys": ["value", "type"]}, "x": 1}},
      "subAttributes": [{"id": "emails.value", "name": "value"}]})"));
  const spec::AttributePtr shared = emails;
  std::vector<int> failures(kThreads, 0);
  runTogether([&shared, &failures](int i) {
    for (int round = 0; round < 200; ++round) {
      spec::AttributePtr element = shared->DeriveElementAttribute();
      const core::json::Object* identity = element->Annotation("@Identity");
      // The null test must come first, as the following checks use the pointer.
      if (!identity || identity->find("keys") == identity->end() || !element->GoesBy("EMAILS") ||
          element->SubAttributeForName("value") == nullptr)
        ++failures[i];
    }
  });
  for (int f : failures)
    EXPECT_EQ(f, 0);
}

TEST(CompilersConcurrency, CompileFromManyThreadsAfterStartUp) {
  // Registered before the threads start, so registration does not overlap with compiling.
  crud::expr::RegisterURN("urn:ietf:params:scim:schemas:core:2.0:User");
  std::vector<int> failures(kThreads, 0);
  runTogether([&failures](int i) {
    for (int round = 0; round < 200; ++round) {
      if (!crud::expr::CompileFilter(
              "urn:ietf:params:scim:schemas:core:2.0:User:userName eq \"x\" or title pr"))
        ++failures[i];
      if (!crud::expr::CompilePath("emails[type eq \"work\" and primary eq true].value"))
        ++failures[i];
    }
  });
  // Read after runTogether has joined its threads, so the counters are final.
  for (int f : failures)
    EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace scim
