/*
 * Converts SAML metadata between XML text and the descriptor structures. Reading goes through
 * xml::parseUntrusted, then walks the tree from the root, and copies what it finds into plain
 * values, so nothing refers to the document afterwards. Writing builds a new libxml2 tree in a
 * Writer and dumps its root element. Both directions share the xs:dateTime conversion, which works
 * in UTC. Malformed times fail the read, while missing attributes become empty or unset values.
 */
#include "MetadataXml.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <tools_common/Errors.hpp>

#include "XmlSecurity.hpp"

namespace saml::sp {

namespace {

constexpr const char* kMetadataNamespace = "urn:oasis:names:tc:SAML:2.0:metadata";
constexpr const char* kSignatureNamespace = "http://www.w3.org/2000/09/xmldsig#";

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

void initLibxml() {
  // Concurrent first callers wait here until the one initialisation is done.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

const xmlChar* x(const char* text) {
  return reinterpret_cast<const xmlChar*>(text);
}

std::string localName(const xmlNode* node) {
  return reinterpret_cast<const char*>(node->name);
}

// libxml2 keeps the prefix apart from the name, so "md:KeyDescriptor" and "KeyDescriptor" both
// match "KeyDescriptor". The namespace is not part of this test; inMetadataNamespace looks at it
// for the root.
bool isElement(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && localName(node) == name;
}

using xml::attribute;

// Visits direct children only, in document order, and passes over text, comments and other
// elements. Deeper levels are reached by nesting calls.
template <typename F>
void forChildren(const xmlNode* node, const char* name, F&& f) {
  for (const xmlNode* child = node->children; child != nullptr; child = child->next)
    if (isElement(child, name))
      f(child);
}

core::Error metadataError(const std::string& text) {
  return tools::newError(text, ERROR_LOCATION);
}

// Has three outcomes: an absent attribute gives an empty optional, a readable one gives its
// instant, and an unreadable one is an error. Callers test the Result first and then copy the
// optional.
core::Result<std::optional<Instant>> instantAttribute(const xmlNode* node, const char* name) {
  auto text = attribute(node, name);
  if (!text)
    return std::optional<Instant>();
  auto instant = parseDateTime(*text);
  if (!instant)
    return core::unexpected(
        metadataError("parsing time \"" + *text + "\": not an xs:dateTime in " + name));
  return instant;
}

// Absent stays distinct from false, so that the writer can leave the attribute out again. Values
// other than "true" and "1" read as false, "TRUE" included.
std::optional<bool> boolAttribute(const xmlNode* node, const char* name) {
  auto text = attribute(node, name);
  if (!text)
    return std::nullopt;
  return *text == "true" || *text == "1";
}

// Certificates of all KeyInfo and X509Data elements go into one list in document order. A missing
// `use` becomes "", which validateExternalMetadata treats as usable for signing.
KeyDescriptor readKeyDescriptor(const xmlNode* node) {
  KeyDescriptor key;
  key.use = attribute(node, "use").value_or("");
  forChildren(node, "KeyInfo", [&](const xmlNode* info) {
    forChildren(info, "X509Data", [&](const xmlNode* data) {
      forChildren(data, "X509Certificate",
                  [&](const xmlNode* cert) { key.certificates.push_back(xml::text(cert)); });
    });
  });
  forChildren(node, "EncryptionMethod", [&](const xmlNode* method) {
    key.encryptionMethods.push_back(attribute(method, "Algorithm").value_or(""));
  });
  return key;
}

Endpoint readEndpoint(const xmlNode* node) {
  Endpoint endpoint;
  endpoint.binding = attribute(node, "Binding").value_or("");
  endpoint.location = attribute(node, "Location").value_or("");
  if (auto index = attribute(node, "index")) {
    try {
      // stoi throws on text without a leading number and on values too large for an int; the index
      // then stays unset, as if the attribute were absent.
      endpoint.index = std::stoi(*index);
    } catch (const std::exception&) {
    }
  }
  return endpoint;
}

core::Result<EntityDescriptor> readEntity(const xmlNode* node) {
  EntityDescriptor entity;
  entity.entityID = attribute(node, "entityID").value_or("");
  auto validUntil = instantAttribute(node, "validUntil");
  if (!validUntil)
    return core::unexpected(validUntil.error());
  entity.validUntil = *validUntil;
  forChildren(node, "IDPSSODescriptor", [&](const xmlNode* role) {
    IDPSSODescriptor idp;
    forChildren(role, "KeyDescriptor",
                [&](const xmlNode* key) { idp.keyDescriptors.push_back(readKeyDescriptor(key)); });
    forChildren(role, "NameIDFormat",
                [&](const xmlNode* format) { idp.nameIDFormats.push_back(xml::text(format)); });
    forChildren(role, "SingleSignOnService", [&](const xmlNode* service) {
      idp.singleSignOnServices.push_back(readEndpoint(service));
    });
    entity.idpSSODescriptors.push_back(std::move(idp));
  });
  // A callback cannot return from readEntity, so the error is carried out through this variable.
  // The `return` inside leaves just the callback for that role; remaining roles are still visited,
  // and the error is reported after the loop.
  core::Error failure;
  forChildren(node, "SPSSODescriptor", [&](const xmlNode* role) {
    SPSSODescriptor sp;
    auto until = instantAttribute(role, "validUntil");
    if (!until) {
      failure = until.error();
      return;
    }
    sp.validUntil = *until;
    sp.protocolSupportEnumeration = attribute(role, "protocolSupportEnumeration").value_or("");
    sp.authnRequestsSigned = boolAttribute(role, "AuthnRequestsSigned");
    sp.wantAssertionsSigned = boolAttribute(role, "WantAssertionsSigned");
    forChildren(role, "KeyDescriptor",
                [&](const xmlNode* key) { sp.keyDescriptors.push_back(readKeyDescriptor(key)); });
    forChildren(role, "SingleLogoutService", [&](const xmlNode* service) {
      sp.singleLogoutServices.push_back(readEndpoint(service));
    });
    forChildren(role, "NameIDFormat",
                [&](const xmlNode* format) { sp.nameIDFormats.push_back(xml::text(format)); });
    forChildren(role, "AssertionConsumerService", [&](const xmlNode* service) {
      sp.assertionConsumerServices.push_back(readEndpoint(service));
    });
    entity.spSSODescriptors.push_back(std::move(sp));
  });
  if (failure)
    return core::unexpected(failure);
  return entity;
}

// An element without a namespace has a null `ns`, which must be tested before its address is
// compared.
bool inMetadataNamespace(const xmlNode* node) {
  return node->ns != nullptr && node->ns->href != nullptr &&
         std::string(reinterpret_cast<const char*>(node->ns->href)) == kMetadataNamespace;
}

// Reads exactly `count` decimal digits starting at `at`. On failure `value` is left unchanged. The
// callers ask for at most four digits, so the int cannot overflow.
bool digits(const std::string& text, std::size_t at, std::size_t count, int* value) {
  if (at + count > text.size())
    return false;
  int result = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
    result = result * 10 + (text[i] - '0');
  }
  *value = result;
  return true;
}

}  // namespace

// Accepts "YYYY-MM-DDThh:mm:ss" with an optional fraction and an optional zone, and yields UTC.
// For example "2024-03-01T10:00:00+02:00" has an offset of 7200 seconds and becomes 08:00:00 UTC.
std::optional<Instant> parseDateTime(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order matters: the length test stands before the first direct index, so text[4] to
  // text[16] exist when they are read.
  if (!digits(text, 0, 4, &year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, &month) || text[7] != '-' || !digits(text, 8, 2, &day) ||
      text[10] != 'T' || !digits(text, 11, 2, &hour) || text[13] != ':' ||
      !digits(text, 14, 2, &minute) || text[16] != ':' || !digits(text, 17, 2, &second))
    return std::nullopt;
  // The fixed part fills positions 0 to 18. Digits of a fraction are checked but dropped, so
  // "10:00:00.9" reads as 10:00:00; a dot without digits is an error.
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
      ++at;
    if (at == start)
      return std::nullopt;
  }
  int offsetSeconds = 0;
  // Text that ends here has no zone and is taken as UTC.
  if (at < text.size()) {
    if (text[at] == 'Z' && at + 1 == text.size()) {
      // UTC
    } else if ((text[at] == '+' || text[at] == '-') && text.size() == at + 6 &&
               text[at + 3] == ':') {
      int hours = 0, minutes = 0;
      if (!digits(text, at + 1, 2, &hours) || !digits(text, at + 4, 2, &minutes) || hours > 23 ||
          minutes > 59)
        return std::nullopt;
      // "-05:30" gives (5 * 60 + 30) * 60 * -1 = -19800. Subtracting that below adds five and a
      // half hours, which turns local time into UTC.
      offsetSeconds = (hours * 60 + minutes) * 60 * (text[at] == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() refuses days such as 30 February. Second 60 is let through for leap seconds and
  // carries over, so 23:59:60 becomes 00:00:00 of the next day.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  return Instant(std::chrono::sys_days(date)) + std::chrono::hours(hour) +
         std::chrono::minutes(minute) + std::chrono::seconds(second) -
         std::chrono::seconds(offsetSeconds);
}

std::string formatDateTime(Instant instant) {
  // floor rounds towards the earlier day, so the time of day is never negative: one second before
  // the epoch gives 1969-12-31T23:59:59Z.
  const auto days = std::chrono::floor<std::chrono::days>(instant);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss<std::chrono::seconds> time(instant - days);
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%04d-%02u-%02uT%02d:%02d:%02dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return buffer;
}

// Fills `entity` for a single EntityDescriptor root or `entities` for a collection; idPFromBytes
// tells the two forms apart by that.
core::Result<MetadataDocument> parseMetadataDocument(const std::string& document) {
  auto parsed = xml::parseUntrusted(document);
  if (!parsed)
    return core::unexpected(parsed.error());
  // Owns the tree that `root` and its children point into, so it must live until the last node is
  // read.
  const xml::Doc doc = std::move(*parsed);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr)
    return core::unexpected(metadataError("EOF"));

  MetadataDocument result;
  if (isElement(root, "EntityDescriptor") && inMetadataNamespace(root)) {
    auto entity = readEntity(root);
    if (!entity)
      return core::unexpected(entity.error());
    result.entity = std::move(*entity);
    return result;
  }
  if (!isElement(root, "EntitiesDescriptor") || !inMetadataNamespace(root))
    return core::unexpected(metadataError("expected element type <EntitiesDescriptor> but have <" +
                                          localName(root) + ">"));
  core::Error failure;
  for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
    if (isElement(child, "EntitiesDescriptor")) {
      // A nested collection is noted but not read, and its siblings are still collected.
      result.nestedCollections = true;
    } else if (isElement(child, "EntityDescriptor")) {
      auto entity = readEntity(child);
      // One unreadable entry fails the whole document, including the entries already read.
      if (!entity)
        return core::unexpected(entity.error());
      result.entities.push_back(std::move(*entity));
    }
  }
  return result;
}

namespace {

// Builds one document and is meant for a single write, since the namespace pointers belong to the
// tree made there.
class Writer {
 public:
  Writer() : doc_(xmlNewDoc(x("1.0"))) {}

  core::Result<std::string> write(const EntityDescriptor& entity) {
    if (!doc_)
      return core::unexpected(metadataError("out of memory"));
    // A namespace has to be declared on an existing node, so the root starts without one and gets
    // it through xmlSetNs.
    xmlNode* root = xmlNewDocNode(doc_.get(), nullptr, x("EntityDescriptor"), nullptr);
    xmlDocSetRootElement(doc_.get(), root);
    // Without a prefix this is the default namespace, so metadata elements are written plain and
    // signature elements with "ds:".
    md_ = xmlNewNs(root, x(kMetadataNamespace), nullptr);
    ds_ = xmlNewNs(root, x(kSignatureNamespace), x("ds"));
    xmlSetNs(root, md_);
    // The temporary string lasts until the end of the statement, which is enough because libxml2
    // copies the value.
    if (entity.validUntil)
      xmlNewProp(root, x("validUntil"), x(formatDateTime(*entity.validUntil).c_str()));
    xmlNewProp(root, x("entityID"), x(entity.entityID.c_str()));
    for (const IDPSSODescriptor& idp : entity.idpSSODescriptors) {
      xmlNode* role = element(root, "IDPSSODescriptor");
      xmlNewProp(role, x("protocolSupportEnumeration"), x(kProtocolSupport));
      keys(role, idp.keyDescriptors);
      texts(role, "NameIDFormat", idp.nameIDFormats);
      endpoints(role, "SingleSignOnService", idp.singleSignOnServices);
    }
    for (const SPSSODescriptor& sp : entity.spSSODescriptors) {
      xmlNode* role = element(root, "SPSSODescriptor");
      if (sp.validUntil)
        xmlNewProp(role, x("validUntil"), x(formatDateTime(*sp.validUntil).c_str()));
      xmlNewProp(role, x("protocolSupportEnumeration"), x(sp.protocolSupportEnumeration.c_str()));
      if (sp.authnRequestsSigned)
        xmlNewProp(role, x("AuthnRequestsSigned"), x(*sp.authnRequestsSigned ? "true" : "false"));
      if (sp.wantAssertionsSigned)
        xmlNewProp(role, x("WantAssertionsSigned"), x(*sp.wantAssertionsSigned ? "true" : "false"));
      // The calls follow the element order of the SAML metadata schema, which is a fixed sequence:
      // keys, logout services, name formats, then consumer services.
      keys(role, sp.keyDescriptors);
      endpoints(role, "SingleLogoutService", sp.singleLogoutServices);
      texts(role, "NameIDFormat", sp.nameIDFormats);
      endpoints(role, "AssertionConsumerService", sp.assertionConsumerServices);
    }

    xmlBuffer* buffer = xmlBufferCreate();
    if (buffer == nullptr)
      return core::unexpected(metadataError("out of memory"));
    // Dumping the root node instead of the document leaves out the XML declaration; the last
    // argument turns on indentation.
    const int written = xmlNodeDump(buffer, doc_.get(), root, 0, 1);
    std::string text;
    if (written >= 0)
      text.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                  static_cast<std::size_t>(xmlBufferLength(buffer)));
    // Freed before the check so that the failure path releases it too; the text has been copied by
    // then.
    xmlBufferFree(buffer);
    if (written < 0)
      return core::unexpected(metadataError("the metadata could not be serialised"));
    return text;
  }

 private:
  xmlNode* element(xmlNode* parent, const char* name, xmlNs* ns = nullptr) {
    return xmlNewChild(parent, ns != nullptr ? ns : md_, x(name), nullptr);
  }

  void textElement(xmlNode* parent, const char* name, const std::string& text, xmlNs* ns) {
    xmlNode* node = element(parent, name, ns);
    // xmlNodeAddContent takes raw text, so "&" or "<" in a value is escaped on output. The content
    // argument of xmlNewChild would treat "&" as the start of an entity reference.
    xmlNodeAddContent(node, x(text.c_str()));
  }

  void texts(xmlNode* parent, const char* name, const std::vector<std::string>& values) {
    for (const std::string& value : values)
      textElement(parent, name, value, md_);
  }

  void endpoints(xmlNode* parent, const char* name, const std::vector<Endpoint>& list) {
    for (const Endpoint& endpoint : list) {
      xmlNode* node = element(parent, name);
      xmlNewProp(node, x("Binding"), x(endpoint.binding.c_str()));
      xmlNewProp(node, x("Location"), x(endpoint.location.c_str()));
      if (endpoint.index)
        xmlNewProp(node, x("index"), x(std::to_string(*endpoint.index).c_str()));
    }
  }

  void keys(xmlNode* parent, const std::vector<KeyDescriptor>& list) {
    for (const KeyDescriptor& key : list) {
      xmlNode* node = element(parent, "KeyDescriptor");
      // An empty `use` is left out instead of being written as "", so the key reads back as
      // serving both purposes.
      if (!key.use.empty())
        xmlNewProp(node, x("use"), x(key.use.c_str()));
      // KeyInfo and its contents belong to the XML Signature namespace, while the EncryptionMethod
      // elements that follow it are metadata elements.
      xmlNode* info = element(node, "KeyInfo", ds_);
      xmlNode* data = element(info, "X509Data", ds_);
      for (const std::string& certificate : key.certificates)
        textElement(data, "X509Certificate", certificate, ds_);
      for (const std::string& method : key.encryptionMethods) {
        xmlNode* encryption = element(node, "EncryptionMethod");
        xmlNewProp(encryption, x("Algorithm"), x(method.c_str()));
      }
    }
  }

  Doc doc_;
  // Both pointers refer to declarations owned by the root node, so they are valid only while doc_
  // holds the tree.
  xmlNs* md_ = nullptr;
  xmlNs* ds_ = nullptr;
};

}  // namespace

core::Result<std::string> serializeEntityDescriptor(const EntityDescriptor& descriptor) {
  // The library must be initialised before the Writer's constructor creates its document.
  initLibxml();
  return Writer().write(descriptor);
}

}  // namespace saml::sp
