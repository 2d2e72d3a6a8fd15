#include "Lookup.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <scim/LowerCase.hpp>
#include <scim/crud/Operations.hpp>
#include <scim/crud/expr/FilterCompiler.hpp>
#include <scim/prop/Resource.hpp>
#include <scim/schema/Errors.hpp>
#include <tools_common/Errors.hpp>

#include <idcrest/QueryOptimizer.hpp>
#include <idcrest/Schemas.hpp>

namespace idcrest::lookup {

namespace {

using scim::crud::expr::Expression;

// The sub-attribute a navigator reaches by the name: lower-cased names compared, the last
// of equal names answering.
scim::spec::AttributePtr childNamed(const scim::spec::Attribute& parent, std::string_view name) {
  const std::string lowered = scim::spec::lowerCase(name);
  scim::spec::AttributePtr found;
  const auto each = [&](const scim::spec::AttributePtr& sub) {
    if (sub->LowerName() == lowered)
      found = sub;
    return core::Success();
  };
  core::ignore(parent.ForEachSubAttribute(each),
               "the callback never fails, so neither does the walk");
  return found;
}

// The root attribute of each resource type, made once: the attributes under it are the
// schemas' own, shared by every resource of the type.
const scim::spec::Attribute& rootOf(const scim::spec::ResourceType& type) {
  static std::mutex mutex;
  static std::map<const scim::spec::ResourceType*, scim::spec::AttributePtr> roots;
  std::lock_guard<std::mutex> lock(mutex);
  scim::spec::AttributePtr& root = roots[&type];
  if (!root)
    root = type.SuperAttribute(true);
  return *root;
}

struct Known {
  std::vector<std::string> steps;
  Target target;
};

const std::vector<Known>& knownOf(const scim::spec::ResourceType& type) {
  static const std::vector<Known> users = {
      {{"id"}, Target::Id},
      {{"userName"}, Target::UserName},
      {{kUserExtensionURN, "posixUserName"}, Target::PosixUserName},
      {{kUserExtensionURN, "homeDirectory"}, Target::HomeDirectory},
      {{kUserExtensionURN, "posixUserId"}, Target::PosixUserId},
  };
  static const std::vector<Known> groups = {
      {{"id"}, Target::Id},
      {{"displayName"}, Target::DisplayName},
      {{kGroupExtensionURN, "posixGroupName"}, Target::PosixGroupName},
      {{kGroupExtensionURN, "posixGroupId"}, Target::PosixGroupId},
      {{kGroupExtensionURN, "members", "posixUserName"}, Target::MemberPosixUserName},
  };
  return &type == UserResourceType().get() ? users : groups;
}

// An empty resource of the type for this thread, to check filters against.
const scim::prop::Resource& blankOf(const scim::spec::ResourceTypePtr& type) {
  thread_local std::map<const scim::spec::ResourceType*, std::unique_ptr<scim::prop::Resource>>
      blanks;
  auto& blank = blanks[type.get()];
  if (!blank)
    blank = std::make_unique<scim::prop::Resource>(scim::prop::NewResource(type));
  return *blank;
}

std::vector<std::int64_t> sorted(std::vector<std::int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

core::Result<Ids> combine(const scim::spec::ResourceType& type, const Expression& node,
                          const LeafIds& leaf) {
  const std::string op = scim::spec::lowerCase(node.Token());
  if (node.IsLogicalOperator()) {
    if (op == "not" || node.Left() == nullptr || node.Right() == nullptr)
      return Ids();
    core::Result<Ids> left = combine(type, *node.Left(), leaf);
    if (!left)
      return left;
    if (op == "or" && !*left)
      return Ids();
    core::Result<Ids> right = combine(type, *node.Right(), leaf);
    if (!right)
      return right;
    if (op == "and") {
      if (!*left)
        return right;
      if (!*right)
        return left;
      std::vector<std::int64_t> both;
      std::set_intersection((*left)->begin(), (*left)->end(), (*right)->begin(), (*right)->end(),
                            std::back_inserter(both));
      return Ids(std::move(both));
    }
    if (!*right)
      return Ids();
    std::vector<std::int64_t> either;
    std::set_union((*left)->begin(), (*left)->end(), (*right)->begin(), (*right)->end(),
                   std::back_inserter(either));
    return Ids(std::move(either));
  }
  if (!node.IsRelationalOperator() || op != "eq" || node.Left() == nullptr)
    return Ids();
  const Target target = targetOf(type, *node.Left());
  if (target == Target::None)
    return Ids();
  std::vector<std::string> steps;
  for (const Known& known : knownOf(type)) {
    if (known.target == target)
      steps = known.steps;
  }
  const scim::spec::AttributePtr attribute = attributeAt(type, steps);
  if (!attribute)
    return Ids();
  core::Result<scim::prop::RawValue> value = scim::crud::LiteralValue(node.Right(), *attribute);
  if (!value)
    return Ids();
  core::Result<Ids> ids = leaf(target, *value);
  if (!ids || !*ids)
    return ids;
  return Ids(sorted(std::move(**ids)));
}

}  // namespace

scim::spec::AttributePtr attributeAt(const scim::spec::ResourceType& type,
                                     const std::vector<std::string>& steps) {
  const scim::spec::Attribute* at = &rootOf(type);
  scim::spec::AttributePtr found;
  for (const std::string& step : steps) {
    found = childNamed(*at, step);
    if (!found)
      return nullptr;
    at = found.get();
  }
  return found;
}

Target targetOf(const scim::spec::ResourceType& type, const Expression& path) {
  std::vector<std::string> steps;
  const Expression* step = &path;
  // At the root a first step naming the main schema is the root itself, as the evaluator
  // takes it.
  if (step->IsPath() && type.Schema() && step->Token() == type.Schema()->ID())
    step = step->Next();
  for (; step != nullptr; step = step->Next()) {
    if (!step->IsPath() || step->IsRootOfFilter())
      return Target::None;
    steps.push_back(step->Token());
  }
  const scim::spec::AttributePtr attribute = attributeAt(type, steps);
  if (!attribute)
    return Target::None;
  for (const Known& known : knownOf(type)) {
    if (attributeAt(type, known.steps) == attribute)
      return known.target;
  }
  return Target::None;
}

core::Result<Plan> planFor(const std::string& filter, const scim::spec::ResourceTypePtr& type) {
  Plan plan;
  if (filter.empty())
    return plan;
  core::Result<scim::crud::expr::ExpressionPtr> compiled = scim::crud::expr::CompileFilter(filter);
  if (!compiled)
    return core::unexpected(compiled.error());
  plan.root = std::move(*compiled);
  // Every row read is held against every comparison: their number bounds the work.
  std::size_t comparisons = 0;
  plan.root->Walk(
      [&comparisons](const Expression& node) {
        if (node.IsRelationalOperator())
          ++comparisons;
      },
      nullptr, [] {});
  if (comparisons > kMaxFilterComparisons)
    return core::unexpected(tools::wrap(scim::spec::ErrInvalidFilter,
                                        "the filter makes " + std::to_string(comparisons) +
                                            " comparisons; at most " +
                                            std::to_string(kMaxFilterComparisons) + " are answered",
                                        ERROR_LOCATION));
  // Every comparison once against an empty resource: a literal that does not suit its
  // attribute, or a path that names none, fails there as it would on any stored row.
  const scim::prop::Resource& blank = blankOf(type);
  std::vector<const Expression*> pending{plan.root.get()};
  while (!pending.empty()) {
    const Expression* node = pending.back();
    pending.pop_back();
    if (node->IsLogicalOperator()) {
      if (node->Left() != nullptr)
        pending.push_back(node->Left());
      if (node->Right() != nullptr)
        pending.push_back(node->Right());
      continue;
    }
    core::Result<bool> checked =
        scim::crud::EvaluateExpressionOnProperty(blank.RootProperty(), *node);
    if (!checked)
      return core::unexpected(checked.error());
  }
  return plan;
}

core::Result<Ids> candidates(const scim::spec::ResourceType& type, const Expression& root,
                             const LeafIds& leaf) {
  return combine(type, root, leaf);
}

}  // namespace idcrest::lookup
