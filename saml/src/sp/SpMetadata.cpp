// The service provider's own metadata document.

#include <openssl/x509.h>

#include <shared_core/system/Crypto.hpp>

#include <saml/sp/Metadata.hpp>

namespace saml::sp {

namespace {

// 39 bytes including the line break; the Content-Length in handleMetadata counts on this length.
constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Attached to the encryption key descriptor to announce what may be used towards this service:
// AES-CBC for content and RSA-OAEP for the key.
const std::vector<std::string> kEncryptionMethods = {
    "http://www.w3.org/2001/04/xmlenc#aes128-cbc",
    "http://www.w3.org/2001/04/xmlenc#aes192-cbc",
    "http://www.w3.org/2001/04/xmlenc#aes256-cbc",
    "http://www.w3.org/2001/04/xmlenc#rsa-oaep-mgf1p",
};

// The DER encoding as Base64, without PEM header lines; empty if the certificate cannot be
// encoded.
std::string certificateBase64(const Certificate& certificate) {
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself, so it has to be released with
  // OPENSSL_free once the text is made.
  const int length = i2d_X509(certificate.get(), &der);
  if (length <= 0)
    return {};
  std::string text;
  core::ignore(core::system::crypto::base64Encode(der, length, text),
               "a certificate of positive length always encodes");
  OPENSSL_free(der);
  return text;
}

}  // namespace

// The entity and its role descriptor expire together, 48 hours after `now`.
EntityDescriptor ServiceProvider::metadata(Instant now) const {
  const Instant validUntil = now + std::chrono::hours(48);
  EntityDescriptor entity;
  entity.entityID = metadataURL;
  entity.validUntil = validUntil;
  SPSSODescriptor sp;
  sp.validUntil = validUntil;
  sp.protocolSupportEnumeration = kProtocolSupport;
  // A configured signature method is what decides that requests are signed; the same test adds the
  // signing key below.
  sp.authnRequestsSigned = !signatureMethod.empty();
  sp.wantAssertionsSigned = true;
  if (certificate) {
    const std::string body = certificateBase64(certificate);
    // One certificate serves both uses, listed once for each, with encryption methods on the
    // encryption entry alone.
    sp.keyDescriptors.push_back({"encryption", {body}, kEncryptionMethods});
    if (!signatureMethod.empty())
      sp.keyDescriptors.push_back({"signing", {body}, {}});
  }
  sp.nameIDFormats.push_back(nameIDFormat);
  sp.assertionConsumerServices.push_back({kPostBinding, acsURL, 1});
  sp.assertionConsumerServices.push_back({kArtifactBinding, acsURL, 2});
  entity.spSSODescriptors.push_back(std::move(sp));
  return entity;
}

void Config::handleMetadata(ResponseWriter& writer, const Request& request,
                            const ServiceProvider& provider, const ErrorHandler& onError) {
  bool encryptionCertificate = false;
  bool anyCertificate = false;
  {
    // The flags are copied out so that the lock is released before the document is serialized and
    // sent.
    auto guard = lock();
    encryptionCertificate = !SP.EncryptionCertificate.empty();
    anyCertificate = encryptionCertificate || !SP.SigningCertificate.empty();
  }
  EntityDescriptor entity = provider.metadata(provider.now());

  // Neither single logout nor artifact resolution is served by this helper.
  for (SPSSODescriptor& sp : entity.spSSODescriptors) {
    sp.singleLogoutServices.clear();
    std::erase_if(sp.assertionConsumerServices,
                  [](const Endpoint& service) { return service.binding == kArtifactBinding; });
  }
  if (!entity.spSSODescriptors.empty()) {
    SPSSODescriptor& first = entity.spSSODescriptors.front();
    // With no certificate configured, no keys are published. With just a signing certificate, the
    // encryption entry goes and the signing one stays.
    if (!anyCertificate) {
      first.keyDescriptors.clear();
    } else if (!encryptionCertificate) {
      auto encryption =
          std::find_if(first.keyDescriptors.begin(), first.keyDescriptors.end(),
                       [](const KeyDescriptor& key) { return key.use == "encryption"; });
      if (encryption != first.keyDescriptors.end())
        first.keyDescriptors.erase(encryption);
    }
    auto [identifier, named] = SP.NameIDFormat.AsNameIDFormat();
    // Replaces the format that metadata() put in; without a named format the list stays empty.
    first.nameIDFormats.clear();
    if (named)
      first.nameIDFormats.push_back(identifier);
  }

  auto xml = serializeEntityDescriptor(entity);
  if (!xml) {
    onError(writer, request, "write metadata response", xml.error());
    return;
  }

  std::string view;
  for (const auto& [name, value] : request.query) {
    // The first "view" parameter decides, even if it is empty and a later one is not.
    if (name == "view") {
      view = value;
      break;
    }
  }
  // Any non-empty value, such as view=1, shows the document as plain XML; otherwise it is offered
  // as a download.
  if (!view.empty()) {
    writer.setHeader("Content-Type", "application/xml; charset=utf-8");
  } else {
    writer.setHeader("Content-Type", "application/samlmetadata+xml; charset=utf-8");
    writer.setHeader("Content-Disposition", "attachment; filename=\"vexmoor-metadata.xml\"");
  }
  // The 40 is the 39-byte declaration plus the closing line break, so a body of 1000 bytes gives
  // 1040. Changing any of the written parts means changing this number.
  writer.setHeader("Content-Length", std::to_string(xml->size() + 40));

  for (std::string_view part :
       {std::string_view(kXmlDeclaration), std::string_view(*xml), std::string_view("\n")}) {
    // A failed write ends the response, as the remaining parts would follow a gap.
    if (core::Error error = writer.write(part)) {
      onError(writer, request, "write metadata response", error);
      return;
    }
  }
}

}  // namespace saml::sp
