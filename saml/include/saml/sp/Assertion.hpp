// A SAML 2.0 assertion as the service provider reads it after every check has passed, and the
// helper that turns it into the user's name identifier and attributes.

#ifndef SAML_SP_ASSERTION_HPP
#define SAML_SP_ASSERTION_HPP

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <shared_core/Result.hpp>

#include <saml/sp/Config.hpp>

namespace saml::sp {

struct NameID {
  std::string value;  // as written
  std::string format;
};

struct SubjectConfirmationData {
  std::string inResponseTo;
  std::string recipient;
  std::optional<Instant> notBefore;
  std::optional<Instant> notOnOrAfter;
};

struct SubjectConfirmation {
  std::string method;
  std::optional<SubjectConfirmationData> data;
};

struct Subject {
  std::optional<sp::NameID> nameID;
  std::vector<SubjectConfirmation> confirmations;
};

struct Conditions {
  std::optional<Instant> notBefore;
  std::optional<Instant> notOnOrAfter;
  // The audiences of each AudienceRestriction.
  std::vector<std::vector<std::string>> audienceRestrictions;
};

struct Attribute {
  std::string name;  // as written
  std::string nameFormat;
  std::string friendlyName;
  std::vector<std::string> values;  // as written
};

struct AttributeStatement {
  std::vector<Attribute> attributes;
};

struct Assertion {
  std::string id;
  std::string issuer;
  Instant issueInstant{};
  std::optional<sp::Subject> subject;
  std::optional<sp::Conditions> conditions;
  std::vector<AttributeStatement> attributeStatements;

  // The latest instant until which the assertion could pass its time checks.
  Instant usableUntil() const;
};

// Reads the user's identity out of one assertion.
class AssertionHelper {
 public:
  AssertionHelper(Config& cfg, const Assertion& assertion) : cfg_(cfg), assertion_(assertion) {}

  // The trimmed name identifier value and its format; an error when the subject has none.
  core::Result<std::pair<std::string, std::string>> getNameIDFromAssertion() const;
  // Every attribute's trimmed name, statement by statement, repeats included.
  std::vector<std::string> getAttributeNamesFromAssertion() const;
  // The trimmed, non-empty values of the first attribute whose name is exactly `name`, and
  // whether such an attribute exists. With `logEmpty`, a dropped empty value is logged.
  std::pair<std::vector<std::string>, bool> getAllAttributeValuesFromAssertion(
      const std::string& name, bool logEmpty) const;

 private:
  Config& cfg_;
  const Assertion& assertion_;
};

}  // namespace saml::sp

#endif  // SAML_SP_ASSERTION_HPP
