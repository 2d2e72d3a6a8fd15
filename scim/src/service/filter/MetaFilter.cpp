#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

#include <openssl/evp.h>

#include <tools_common/Errors.hpp>

#include <scim/prop/ExactHash.hpp>
#include <scim/schema/Errors.hpp>
#include <scim/service/filter/Filter.hpp>

#include "prop/DateTimeText.hpp"

namespace scim::service::filter {
namespace {

// The time a stamp records: UTC, to the second, in the form dateTime properties read as UTC.
std::string now() {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return prop::formatDateTime(prop::Instant{seconds.time_since_epoch().count(), 0});
}

// The random part of a version: it only has to make two stamps of one id differ, so one
// general-purpose generator seeded once serves the process.
std::uint64_t nextRandom() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  return generator();
}

// W/"<40 hex digits>": SHA-1 over the id and eight random bytes, least significant first.
core::Result<std::string> newVersion(const std::string& id) {
  std::string input = id;
  const std::uint64_t random = nextRandom();
  for (int i = 0; i < 8; ++i)
    input += static_cast<char>((random >> (8 * i)) & 0xff);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1)
    return core::unexpected(
        tools::wrap(spec::ErrInternal, "failed to compute version", ERROR_LOCATION));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string version = "W/\"";
  for (unsigned int i = 0; i < length; ++i) {
    version += kHex[digest[i] >> 4];
    version += kHex[digest[i] & 0xf];
  }
  return version + "\"";
}

core::Result<std::string> versionFor(const std::string& id) {
  if (id.empty())
    return core::unexpected(tools::wrap(spec::ErrInternal, "empty id", ERROR_LOCATION));
  return newVersion(id);
}

// Each step moves the navigator (standing on "meta") to the sub-attribute, replaces its
// value and moves back; a move that fails is the navigator's error.
core::Error stamp(prop::DefaultNavigator& meta, std::string_view name,
                  const std::function<core::Result<std::string>()>& value) {
  meta.Dot(name);
  if (meta.HasError())
    return meta.Error();
  core::Result<std::string> text = value();
  if (!text)
    return text.error();
  meta.Replace(*text);
  meta.Retract();
  return meta.Error();
}

core::Error stampChange(prop::DefaultNavigator& meta, const std::string& id) {
  if (core::Error error = stamp(meta, "lastModified", [] { return now(); }))
    return error;
  return stamp(meta, "version", [&id] { return versionFor(id); });
}

class MetaFilterImpl final : public ByResource {
 public:
  core::Error Filter(const Context&, prop::Resource& resource) const override {
    prop::DefaultNavigator meta = resource.Navigator();
    meta.Dot("meta");
    if (meta.HasError())
      return meta.Error();
    const spec::ResourceType& type = *resource.ResourceType();
    const std::string id = resource.IdOrEmpty();
    if (core::Error error = stamp(meta, "resourceType", [&type] { return type.ID(); }))
      return error;
    if (core::Error error = stamp(meta, "created", [] { return now(); }))
      return error;
    if (core::Error error = stamp(meta, "lastModified", [] { return now(); }))
      return error;
    if (core::Error error = stamp(meta, "location", [&]() -> core::Result<std::string> {
          if (id.empty())
            return core::unexpected(tools::wrap(spec::ErrInternal, "empty id", ERROR_LOCATION));
          // One trailing slash goes: "/Users/" and "/Users" give the same location.
          std::string endpoint = type.Endpoint();
          if (endpoint.ends_with('/'))
            endpoint.pop_back();
          return endpoint + "/" + id;
        }))
      return error;
    return stamp(meta, "version", [&id] { return versionFor(id); });
  }

  // Only a change of content earns a new version, compared exactly: the equality Hash would
  // take "John Smith" for "john smith" and drop that edit as "not replaced".
  core::Error FilterRef(const Context&, prop::Resource& resource,
                        const prop::Resource& reference) const override {
    if (prop::ExactHash(*resource.RootProperty()) == prop::ExactHash(*reference.RootProperty()))
      return core::Success();
    prop::DefaultNavigator meta = resource.Navigator();
    meta.Dot("meta");
    if (meta.HasError())
      return meta.Error();
    return stampChange(meta, resource.IdOrEmpty());
  }
};

}  // namespace

ByResourcePtr MetaFilter() {
  return std::make_shared<MetaFilterImpl>();
}

}  // namespace scim::service::filter
