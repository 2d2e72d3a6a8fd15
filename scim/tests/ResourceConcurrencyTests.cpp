// A resource belongs to one request, but several threads may read one that nobody changes:
// evaluation and sort targets only read. The subscriber registry is created on first use.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <scim/crud/Operations.hpp>
#include <scim/crud/expr/FilterCompiler.hpp>
#include <scim/crud/expr/PathCompiler.hpp>
#include <scim/prop/Subscriber.hpp>

#include "ConcurrencyTestSupport.hpp"
#include "ResourceTestSupport.hpp"

namespace scim {
namespace {

using prop::RawValue;
using scim::testing::email;
using scim::testing::kEnterpriseUrn;
using scim::testing::kThreads;
using scim::testing::runTogether;
using scim::testing::userOf;
using scim::testing::userType;

TEST(SubscriberRegistryConcurrency, ConcurrentFirstUseGivesOneRegistry) {
  const spec::ResourceTypePtr& type = userType();
  std::vector<const prop::SubscriberRegistry*> seen(kThreads);
  std::vector<std::string> schemas(kThreads);
  runTogether([&](int i) {
    seen[i] = &prop::SubscriberFactory();
    // Each thread's own resource gets working subscribers.
    prop::Resource user = prop::NewResource(type);
    user.Navigator().Dot(kEnterpriseUrn).Dot("costCenter").Replace("cc" + std::to_string(i));
    schemas[i] = prop::show((*user.RootProperty()->ChildAtIndex(RawValue("schemas")))->Raw());
  });
  EXPECT_EQ(std::set<const prop::SubscriberRegistry*>(seen.begin(), seen.end()).size(), 1u);
  for (const std::string& shown : schemas)
    EXPECT_EQ(shown, prop::show(RawValue::List{kEnterpriseUrn}));
}

TEST(ResourceConcurrency, ManyThreadsEvaluateOneUnchangedResource) {
  const prop::Resource user =
      userOf({{"userName", "alice"},
              {"name", RawValue::Table{{"familyName", "Doe"}}},
              {"active", true},
              {"emails", RawValue::List{email("x", "work"), email("y", "home", true)}},
              {"meta", RawValue::Table{{"created", "2024-05-01T10:20:30"}}}});
  const struct {
    const char* filter;
    bool holds;
  } cases[] = {
      {R"(userName eq "ALICE")", true},
      {R"(emails.type eq "HOME")", true},
      {R"(emails.value ne "x" and active eq true)", true},
      {R"(name.familyName sw "d" or title pr)", true},
      {R"(meta.created gt "2024-05-01T10:20:31")", false},
      {R"(not (emails.primary eq true))", false},
  };
  const crud::expr::ExpressionPtr workEmails = *crud::expr::CompileFilter(R"(type eq "work")");
  const crud::expr::ExpressionPtr by = *crud::expr::CompilePath("emails.value");
  const prop::PropertyPtr emails = *user.RootProperty()->ChildAtIndex(RawValue("emails"));
  const prop::PropertyPtr firstEmail = *emails->ChildAtIndex(RawValue(std::int64_t{0}));
  const std::uint64_t hash = user.Hash();

  std::vector<int> failures(kThreads, 0);
  runTogether([&](int i) {
    for (int round = 0; round < 50; ++round) {
      for (const auto& c : cases) {
        core::Result<bool> result = crud::Evaluate(user, c.filter);
        if ((result && *result) != c.holds)
          ++failures[i];
      }
      core::Result<bool> work = crud::EvaluateExpressionOnProperty(firstEmail, *workEmails);
      if (!work || !*work)
        ++failures[i];
      core::Result<prop::PropertyPtr> target = crud::SeekSortTarget(user, *by);
      if (!target || (*target)->Raw() != RawValue("y"))
        ++failures[i];
      if (user.Hash() != hash)
        ++failures[i];
    }
  });
  for (int f : failures)
    EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace scim
