#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <scim/crud/Operations.hpp>
#include <scim/crud/Query.hpp>
#include <scim/crud/expr/PathCompiler.hpp>

namespace scim::crud {
namespace {

// A resource with its sort value, found once before sorting instead of on every comparison.
struct Entry {
  prop::Resource resource;
  // Set when the resource has a sort value.
  prop::PropertyPtr target;
  prop::RawValue raw;
  const prop::LtCapable* order = nullptr;
};

Entry entryOf(prop::Resource resource, const expr::Expression& by) {
  Entry entry{std::move(resource), nullptr, prop::RawValue(), nullptr};
  core::Result<prop::PropertyPtr> target = SeekSortTarget(entry.resource, by);
  if (!target || (*target)->IsUnassigned())
    return entry;
  entry.raw = (*target)->Raw();
  // A NaN is unordered against everything and would make the order inconsistent.
  if (const double* number = entry.raw.asDouble(); number != nullptr && std::isnan(*number))
    return entry;
  entry.target = *target;
  entry.order = dynamic_cast<const prop::LtCapable*>(entry.target.get());
  return entry;
}

// a before b: values in order; values of a kind without order are all equal.
bool lessByValue(const Entry& a, const Entry& b) {
  return a.order != nullptr && a.order->LessThan(b.raw);
}

}  // namespace

core::Error Sort::Apply(std::vector<prop::Resource>& resources) const {
  if (resources.size() < 2 || By.empty())
    return core::Success();
  core::Result<expr::ExpressionPtr> by = expr::CompilePath(By);
  if (!by)
    return by.error();

  std::vector<Entry> entries;
  entries.reserve(resources.size());
  for (prop::Resource& resource : resources)
    entries.push_back(entryOf(std::move(resource), **by));

  // Resources without a sort value go last ascending and first descending.
  if (Order == "descending") {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (!a.target || !b.target)
        return !a.target && b.target;
      return lessByValue(b, a);
    });
  } else {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (!a.target || !b.target)
        return a.target && !b.target;
      return lessByValue(a, b);
    });
  }

  for (std::size_t i = 0; i < entries.size(); ++i)
    resources[i] = std::move(entries[i].resource);
  return core::Success();
}

}  // namespace scim::crud
