// The service provider configuration record and its JSON form.

#ifndef SCIM_SPEC_SERVICE_PROVIDER_CONFIG_HPP
#define SCIM_SPEC_SERVICE_PROVIDER_CONFIG_HPP

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <shared_core/Error.hpp>

namespace scim::spec {

struct ServiceProviderConfig {
  struct Feature {
    bool Supported = false;
  };
  struct BulkConfig {
    bool Supported = false;
    std::int64_t MaxOp = 0;
    std::int64_t MaxPayload = 0;
  };
  struct FilterConfig {
    bool Supported = false;
    std::int64_t MaxResults = 0;
  };
  struct AuthScheme {
    std::string Type;
    std::string Name;
    std::string Description;
    std::string SpecURI;
    std::string DocURI;
  };

  std::vector<std::string> Schemas;
  std::string DocURI;
  Feature Patch;
  BulkConfig Bulk;
  FilterConfig Filter;
  Feature ChangePassword;
  Feature Sort;
  Feature ETag;
  std::vector<AuthScheme> AuthSchemes;

  // All nine keys, always, in the order "schemas", "documentationUri", "patch", "bulk",
  // "filter", "changePassword", "sort", "etag", "authenticationSchemes"; lists never set are
  // written as empty lists.
  std::string MarshalJSON() const;
  // Keys the document leaves out keep their zero values; unknown keys are dropped. A JSON
  // error (malformed text, a value of the wrong kind) leaves the record untouched.
  core::Error UnmarshalJSON(std::string_view bytes);
};

}  // namespace scim::spec

#endif  // SCIM_SPEC_SERVICE_PROVIDER_CONFIG_HPP
