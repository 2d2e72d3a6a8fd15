// SAML 2.0 metadata as the service provider reads and writes it: the entity descriptor with
// its identity-provider and service-provider roles, the identity provider's description from
// a URL, a file or the explicit settings, and the service provider's own document.

#ifndef SAML_SP_METADATA_HPP
#define SAML_SP_METADATA_HPP

#include <optional>
#include <string>
#include <vector>

#include <saml/sp/Config.hpp>

namespace saml::sp {

inline constexpr const char* kArtifactBinding =
    "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Artifact";
inline constexpr const char* kProtocolSupport = "urn:oasis:names:tc:SAML:2.0:protocol";

struct KeyDescriptor {
  std::string use;                             // "signing", "encryption" or empty for both
  std::vector<std::string> certificates;       // Base64 DER bodies of the key information
  std::vector<std::string> encryptionMethods;  // algorithm identifiers
};

struct Endpoint {
  std::string binding;
  std::string location;
  std::optional<int> index;  // indexed endpoints (assertion consumer services) only
};

struct IDPSSODescriptor {
  std::vector<KeyDescriptor> keyDescriptors;
  std::vector<std::string> nameIDFormats;
  std::vector<Endpoint> singleSignOnServices;
};

struct SPSSODescriptor {
  std::optional<Instant> validUntil;
  std::string protocolSupportEnumeration;
  std::optional<bool> authnRequestsSigned;
  std::optional<bool> wantAssertionsSigned;
  std::vector<KeyDescriptor> keyDescriptors;
  std::vector<Endpoint> singleLogoutServices;
  std::vector<std::string> nameIDFormats;
  std::vector<Endpoint> assertionConsumerServices;
};

struct EntityDescriptor {
  std::string entityID;
  std::optional<Instant> validUntil;
  std::vector<IDPSSODescriptor> idpSSODescriptors;
  std::vector<SPSSODescriptor> spSSODescriptors;
};

// The service provider of one request: its URLs, key, certificate and options, and the
// identity provider it talks to.
struct ServiceProvider {
  std::string metadataURL;  // absolute; also the entity identifier
  std::string acsURL;       // absolute
  PrivateKey key;
  Certificate certificate;
  std::string nameIDFormat;     // format identifier
  std::string signatureMethod;  // algorithm identifier; empty for unsigned requests
  EntityDescriptor idp;         // the identity provider's description
  std::string requestURL;       // the absolute URL of the request being served
  Clock clock;                  // unset means the system clock

  Instant now() const { return clock ? clock() : systemNow(); }

  // The full descriptor, valid for 48 hours from `now`: one POST and one Artifact assertion
  // consumer service, and with a certificate an encryption key descriptor (plus a signing one
  // when requests are signed).
  EntityDescriptor metadata(Instant now) const;
};

// The description of the identity provider from the source the configuration chooses, checked
// before use. One factory serves one request or the start-up check.
class IdpFactory {
 public:
  using Source = std::function<core::Result<EntityDescriptor>(Config&)>;
  explicit IdpFactory(Config& cfg);
  IdpFactory(Config& cfg, Source source) : cfg_(cfg), factory_(std::move(source)) {}

  core::Result<EntityDescriptor> getIDPMetadata();
  core::Error validateIDPMetadata(const std::string& nameIDOption);
  core::Error verifyNameIDFormats(const std::string& nameIDOption);

 private:
  std::optional<EntityDescriptor> idp_;
  Config& cfg_;
  Source factory_;
};

core::Result<EntityDescriptor> newIDPFromURL(Config& cfg);
core::Result<EntityDescriptor> newIDPFromFile(Config& cfg);
core::Result<EntityDescriptor> newIDPFromConfigOnly(Config& cfg);
core::Result<EntityDescriptor> idPFromBytes(Config& cfg, const std::string& document);
core::Error validateExternalMetadata(Config& cfg, const EntityDescriptor& idp);

// The entity descriptor as XML, two spaces of indentation per level, no declaration.
core::Result<std::string> serializeEntityDescriptor(const EntityDescriptor& descriptor);

}  // namespace saml::sp

#endif  // SAML_SP_METADATA_HPP
