// Several threads may write one unchanged resource, schema or resource type at once: each
// call has its own writer, and the meta-attribute catalogue behind the documents is built once.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <scim/json/Serialize.hpp>

#include "ConcurrencyTestSupport.hpp"
#include "JsonTestSupport.hpp"

namespace scim {
namespace {

using scim::testing::golden;
using scim::testing::jsonGroupType;
using scim::testing::jsonUserType;
using scim::testing::kThreads;
using scim::testing::runTogether;

TEST(JsonConcurrency, ManyThreadsWriteOneUnchangedResourceAndTheDocuments) {
  const prop::Resource user = scim::testing::read(jsonUserType(), golden("user.json"));
  const auto schema = json::SchemaToSerializable(jsonUserType()->Schema());
  const auto type = json::ResourceTypeToSerializable(jsonGroupType());
  std::vector<std::string> bodies(kThreads), projected(kThreads), schemas(kThreads),
      types(kThreads);
  runTogether([&](int i) {
    for (int round = 0; round < 20; ++round) {
      bodies[i] = json::Serialize(user).value_or("failed");
      projected[i] = json::Serialize(user, {json::Include({"name.givenName"})}).value_or("failed");
      schemas[i] = json::Serialize(*schema).value_or("failed");
      types[i] = json::Serialize(*type).value_or("failed");
    }
  });
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(bodies[i], golden("user.json"));
    EXPECT_EQ(projected[i], projected[0]);
    EXPECT_EQ(schemas[i], golden("schema_user.json"));
    EXPECT_EQ(types[i], golden("resource_type_group.json"));
  }
}

}  // namespace
}  // namespace scim
