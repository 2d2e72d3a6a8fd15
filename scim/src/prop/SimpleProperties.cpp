// The seven single-valued kinds: string, reference, integer, decimal, boolean, dateTime and
// binary. They share one algorithm for Replace and Delete and differ in what they accept,
// when a new value counts as no change, and how they hash and compare.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <shared_core/system/Crypto.hpp>
#include <tools_common/Errors.hpp>
#include <tools_common/Fatal.hpp>

#include <scim/prop/Property.hpp>
#include <scim/schema/Errors.hpp>

#include "DateTimeText.hpp"
#include "Fnv.hpp"
#include "PropertyKinds.hpp"

namespace scim::prop {
namespace {

// The location comes from the caller, so the error points to the conversion that refused and not
// to this helper.
core::Error invalidValue(const std::string& rest, const core::ErrorLocation& location) {
  return tools::wrap(spec::ErrInvalidValue, rest, location);
}

// The message most kinds give for a value of a kind they do not take.
core::Error incompatible(const spec::Attribute& attribute, const core::ErrorLocation& location) {
  return invalidValue("value is incompatible with '" + attribute.Path() + "'", location);
}

// Derived provides: convert (raw value to Stored or the kind's error), unchanged (the
// no-change rule), Raw and Hash; it may replace store (how a converted value is kept),
// refresh (recomputes what is kept beside the value) and copyValueOf (what Clone copies).
template <typename Derived, typename Stored>
class SimpleProperty : public Property {
 public:
  // Unassigned and clean, with its subscribers. An attribute of another type, or a
  // multi-valued one, stops the process ("invalid attribute for string property", ...).
  static PropertyPtr make(spec::AttributePtr attribute, spec::Type type) {
    if (!attribute || attribute->MultiValued() || attribute->Type() != type)
      tools::fatal("invalid attribute for " + std::string(spec::String(type)) + " property");
    // Events carry shared_from_this(), which needs an object already owned by a shared_ptr.
    // Subscribers are attached after construction, when the derived object they are given is
    // complete.
    auto property = std::make_shared<Derived>(std::move(attribute));
    property->attachSubscribers();
    return property;
  }

  // A single value has nothing to append to, so adding replaces it, and adding null deletes it.
  Modification Add(const RawValue& value) override { return Replace(value); }

  // Conversion comes first, so a refused value leaves both the value and the dirty flag alone. An
  // accepted one marks the property dirty even if nothing changes. With an integer holding 5,
  // Replace(5) sets dirty and reports no event, while Replace(7) reports an event carrying 5 and
  // then holds 7.
  Modification Replace(const RawValue& value) override {
    if (value.isNull())
      return Delete();
    core::Result<Stored> converted = self().convert(value);
    if (!converted)
      return core::unexpected(converted.error());
    dirty_ = true;
    if (self().unchanged(*converted))
      return nothingChanged();
    // The event is built before the store because Raw() must still give the old value; afterwards
    // that value is gone.
    Event event(EventAssigned, shared_from_this(), self().Raw());
    self().store(std::move(*converted));
    return reported(std::move(event));
  }

  // Deleting an unassigned property still marks it dirty, but there is no event for subscribers.
  Modification Delete() override {
    dirty_ = true;
    if (IsUnassigned())
      return nothingChanged();
    // As in Replace, the old value has to be read before it is cleared.
    Event event(EventUnassigned, shared_from_this(), self().Raw());
    value_.reset();
    // Without this, a kind that keeps a hash or a folded text beside the value would go on
    // answering with the deleted one.
    self().refresh();
    return reported(std::move(event));
  }

  // Builds the copy directly and not through make, which would create new subscribers; the copy
  // shares those of the source. Replace is avoided too: it would mark the copy dirty whatever the
  // state of the source. The value is copied before refresh, which computes from it.
  PropertyPtr Clone() const override {
    auto copy = std::make_shared<Derived>(Attribute());
    copy->copyValueOf(self());
    copy->dirty_ = dirty_;
    copy->refresh();
    copy->shareSubscribersOf(*this);
    return copy;
  }

  bool Dirty() const override { return dirty_; }
  bool IsUnassigned() const override { return !value_.has_value(); }
  bool Matches(const Property& other) const override { return matchesByHash(*this, other); }

  // Defaults of the hooks.
  void store(Stored value) {
    // The value goes in first, as refresh reads value_.
    value_ = std::move(value);
    self().refresh();
  }
  // Enough for a kind that keeps nothing beside its value. The hooks are not virtual: they are
  // called through self(), so a method of the same name in Derived hides this one at compile time.
  void refresh() {}
  void copyValueOf(const Derived& source) { value_ = source.value_; }

 protected:
  explicit SimpleProperty(spec::AttributePtr attribute) : Property(std::move(attribute)) {}

  // The cast is valid only while each kind passes itself as Derived.
  const Derived& self() const { return static_cast<const Derived&>(*this); }
  Derived& self() { return static_cast<Derived&>(*this); }

  // Empty means unassigned. A method that changes it must also bring what is kept beside it up to
  // date through refresh.
  std::optional<Stored> value_;
  // Set by each accepted Replace and each Delete, changed or not; Clone carries it over.
  bool dirty_ = false;
};

// Text attributes: compared after formatCase (Unicode lower-case unless case-exact), ordered
// byte by byte.
class StringProperty final : public SimpleProperty<StringProperty, std::string>,
                             public EqCapable,
                             public SwCapable,
                             public EwCapable,
                             public CoCapable,
                             public GtCapable,
                             public GeCapable,
                             public LtCapable,
                             public LeCapable,
                             public PrCapable {
 public:
  explicit StringProperty(spec::AttributePtr attribute) : SimpleProperty(std::move(attribute)) {}

  core::Result<std::string> convert(const RawValue& value) const {
    if (const std::string* text = value.asText())
      return *text;
    // This kind's message differs from the others' by one word.
    return core::unexpected(
        invalidValue("value incompatible with '" + Attribute()->Path() + "'", ERROR_LOCATION));
  }
  // A text that differs only in letter case from a non-case-exact value keeps the value.
  bool unchanged(const std::string& text) const { return value_ && fold(text) == folded_; }
  // Must run after each change of value_, since comparisons and Hash read only what is kept here.
  // folded_ comes first because the hash is taken from it. For "Bob" under a non-case-exact
  // attribute, folded_ is "bob", so "BOB" hashes the same, while Raw() still gives "Bob".
  void refresh() {
    folded_ = value_ ? fold(*value_) : std::string();
    hash_ = value_ ? fnv::hashBytes(folded_) : 0;
  }

  RawValue Raw() const override { return value_ ? RawValue(*value_) : RawValue(); }
  std::uint64_t Hash() const override { return hash_; }

  bool EqualsTo(const RawValue& value) const override {
    return compare(value, [](int order) { return order == 0; });
  }
  // The operand is folded like the value, so "bo" and "BO" both begin a non-case-exact "Bob". The
  // empty text begins, ends and is contained in every assigned value, but an unassigned property
  // fails all three tests.
  bool StartsWith(const std::string& text) const override {
    return value_ && folded_.starts_with(fold(text));
  }
  bool EndsWith(const std::string& text) const override {
    return value_ && folded_.ends_with(fold(text));
  }
  bool Contains(const std::string& text) const override {
    return value_ && folded_.find(fold(text)) != std::string::npos;
  }
  // The order is that of the folded texts: without case-exactness "apple" is less than "Banana",
  // though the byte for "a" is above the one for "B".
  bool GreaterThan(const RawValue& value) const override {
    return compare(value, [](int order) { return order > 0; });
  }
  bool GreaterThanOrEqualTo(const RawValue& value) const override {
    return compare(value, [](int order) { return order >= 0; });
  }
  bool LessThan(const RawValue& value) const override {
    return compare(value, [](int order) { return order < 0; });
  }
  bool LessThanOrEqualTo(const RawValue& value) const override {
    return compare(value, [](int order) { return order <= 0; });
  }
  // An empty text is assigned but not present, so Present() and IsUnassigned() can both be false.
  bool Present() const override { return value_ && !value_->empty(); }

 private:
  // Value and operand must both pass through this one function, or equal texts would fail to
  // match.
  std::string fold(std::string_view text) const { return formatCase(*Attribute(), text); }

  // This value against a text operand; false for an unassigned property or another operand.
  template <typename Test>
  bool compare(const RawValue& value, Test test) const {
    const std::string* text = value.asText();
    if (!value_ || text == nullptr)
      return false;
    // std::string compares as unsigned bytes: the order of UTF-8 texts, shorter prefix first.
    return test(folded_.compare(fold(*text)));
  }

  // The value as compared and hashed, kept so that a comparison folds only its operand.
  std::string folded_;
  std::uint64_t hash_ = 0;
};

// References compare exactly and have no order.
class ReferenceProperty final : public SimpleProperty<ReferenceProperty, std::string>,
                                public EqCapable,
                                public SwCapable,
                                public EwCapable,
                                public CoCapable,
                                public PrCapable {
 public:
  explicit ReferenceProperty(spec::AttributePtr attribute) : SimpleProperty(std::move(attribute)) {}

  core::Result<std::string> convert(const RawValue& value) const {
    if (const std::string* text = value.asText())
      return *text;
    return core::unexpected(incompatible(*Attribute(), ERROR_LOCATION));
  }
  // A change of letter case alone counts as a new value here and is reported, unlike in a
  // non-case-exact string.
  bool unchanged(const std::string& text) const { return value_ && *value_ == text; }
  // Hashes the text as it stands, in line with the exact comparison in EqualsTo.
  void refresh() { hash_ = value_ ? fnv::hashBytes(*value_) : 0; }

  RawValue Raw() const override { return value_ ? RawValue(*value_) : RawValue(); }
  std::uint64_t Hash() const override { return hash_; }

  bool EqualsTo(const RawValue& value) const override {
    const std::string* text = value.asText();
    return value_ && text != nullptr && *value_ == *text;
  }
  bool StartsWith(const std::string& text) const override {
    return value_ && value_->starts_with(text);
  }
  bool EndsWith(const std::string& text) const override {
    return value_ && value_->ends_with(text);
  }
  bool Contains(const std::string& text) const override {
    return value_ && value_->find(text) != std::string::npos;
  }
  // As with strings, an assigned empty text is not present.
  bool Present() const override { return value_ && !value_->empty(); }

 private:
  std::uint64_t hash_ = 0;
};

// Numbers ordered by value, this property on the left. Integer takes every integer kind
// (unsigned 64-bit values wrap); decimal takes floats only.
template <typename Derived, typename Number>
class NumberProperty : public SimpleProperty<Derived, Number>,
                       public EqCapable,
                       public GtCapable,
                       public GeCapable,
                       public LtCapable,
                       public LeCapable,
                       public PrCapable {
 public:
  // this-> is required because value_ belongs to a base that depends on the template parameters. A
  // NaN never equals itself, so replacing NaN with NaN is reported as a change.
  bool unchanged(const Number& number) const { return this->value_ && *this->value_ == number; }

  RawValue Raw() const override { return this->value_ ? RawValue(*this->value_) : RawValue(); }

  bool EqualsTo(const RawValue& value) const override {
    return compare(value, [](Number a, Number b) { return a == b; });
  }
  bool GreaterThan(const RawValue& value) const override {
    return compare(value, [](Number a, Number b) { return a > b; });
  }
  bool GreaterThanOrEqualTo(const RawValue& value) const override {
    return compare(value, [](Number a, Number b) { return a >= b; });
  }
  bool LessThan(const RawValue& value) const override {
    return compare(value, [](Number a, Number b) { return a < b; });
  }
  bool LessThanOrEqualTo(const RawValue& value) const override {
    return compare(value, [](Number a, Number b) { return a <= b; });
  }
  // Zero is a value like any other and counts as present.
  bool Present() const override { return this->value_.has_value(); }

 protected:
  using SimpleProperty<Derived, Number>::SimpleProperty;

 private:
  template <typename Test>
  bool compare(const RawValue& value, Test test) const {
    if (!this->value_)
      return false;
    // The operand goes through the same number() that convert uses, so a comparison takes just the
    // raw kinds that can be assigned.
    const std::optional<Number> operand = Derived::number(value);
    // An operand of another kind fails every test. A false GreaterThan therefore does not imply a
    // true LessThanOrEqualTo: both are false for a text operand.
    return operand && test(*this->value_, *operand);
  }
};

class IntegerProperty final : public NumberProperty<IntegerProperty, std::int64_t> {
 public:
  explicit IntegerProperty(spec::AttributePtr attribute) : NumberProperty(std::move(attribute)) {}

  static std::optional<std::int64_t> number(const RawValue& value) {
    if (const std::int64_t* signedValue = value.asInt64())
      return *signedValue;
    // The conversion keeps the low 64 bits: 18446744073709551615 becomes -1, and
    // 9223372036854775807 stays as it is.
    if (const std::uint64_t* unsignedValue = value.asUint64())
      return static_cast<std::int64_t>(*unsignedValue);
    return std::nullopt;
  }
  core::Result<std::int64_t> convert(const RawValue& value) const {
    if (std::optional<std::int64_t> converted = number(value))
      return *converted;
    return core::unexpected(incompatible(*Attribute(), ERROR_LOCATION));
  }

  // The value's bit pattern.
  std::uint64_t Hash() const override { return value_ ? static_cast<std::uint64_t>(*value_) : 0; }
};

class DecimalProperty final : public NumberProperty<DecimalProperty, double> {
 public:
  explicit DecimalProperty(spec::AttributePtr attribute) : NumberProperty(std::move(attribute)) {}

  // Integers are not widened: a raw integer 3 is refused on assignment and matches nothing, while
  // 3.0 is taken.
  static std::optional<double> number(const RawValue& value) {
    if (const double* number = value.asDouble())
      return *number;
    return std::nullopt;
  }
  core::Result<double> convert(const RawValue& value) const {
    if (std::optional<double> converted = number(value))
      return *converted;
    return core::unexpected(incompatible(*Attribute(), ERROR_LOCATION));
  }

  // The integer part: truncated toward zero to a signed 64-bit integer taken as unsigned;
  // values from 2^63 on keep their unsigned integer part. Values beyond either range (and
  // NaN, as 0) are clamped instead of converted, which would be undefined.
  std::uint64_t Hash() const override {
    // NaN has to be caught here, because it fails each range test below and would reach the final
    // cast.
    if (!value_ || std::isnan(*value_))
      return 0;
    // With the fraction gone, 3.2 and 3.9 both hash to 3, and so match by hash although EqualsTo
    // tells them apart. -1.5 becomes -1 and hashes to 18446744073709551615.
    const double whole = std::trunc(*value_);
    // Both limits are powers of two and exact as doubles. The largest signed value, 2^63 - 1, is
    // not, so the tests use the first value outside each range.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (whole >= kTwoTo64)
      return std::numeric_limits<std::uint64_t>::max();
    // From 2^63 up to below 2^64 the number fits only the unsigned type, so it must not pass
    // through the signed cast at the end.
    if (whole >= kTwoTo63)
      return static_cast<std::uint64_t>(whole);
    // The test is strict because -2^63 itself still fits a signed 64-bit integer.
    if (whole < -kTwoTo63)
      return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(whole));
  }
};

class BooleanProperty final : public SimpleProperty<BooleanProperty, bool>,
                              public EqCapable,
                              public PrCapable {
 public:
  explicit BooleanProperty(spec::AttributePtr attribute) : SimpleProperty(std::move(attribute)) {}

  core::Result<bool> convert(const RawValue& value) const {
    if (const bool* flag = value.asBool())
      return *flag;
    return core::unexpected(incompatible(*Attribute(), ERROR_LOCATION));
  }
  bool unchanged(bool flag) const { return value_ && *value_ == flag; }

  RawValue Raw() const override { return value_ ? RawValue(*value_) : RawValue(); }
  // False hashes to 2 so that it stays distinct from an unassigned property, which hashes to 0.
  std::uint64_t Hash() const override { return value_ ? (*value_ ? 1 : 2) : 0; }

  bool EqualsTo(const RawValue& value) const override {
    const bool* flag = value.asBool();
    return value_ && flag != nullptr && *value_ == *flag;
  }
  // Asks whether there is a value, not what it is: an assigned false is present.
  bool Present() const override { return value_.has_value(); }
};

// Instants to the nanosecond; the raw form, the hash and a clone keep whole seconds only.
class DateTimeProperty final : public SimpleProperty<DateTimeProperty, Instant>,
                               public EqCapable,
                               public GtCapable,
                               public GeCapable,
                               public LtCapable,
                               public LeCapable,
                               public PrCapable {
 public:
  explicit DateTimeProperty(spec::AttributePtr attribute) : SimpleProperty(std::move(attribute)) {}

  core::Result<Instant> convert(const RawValue& value) const {
    // This kind's messages join with a comma.
    const std::string* text = value.asText();
    // Two refusals are told apart: a raw value that is not text, and a text that parseDateTime
    // cannot read.
    if (text == nullptr)
      return core::unexpected(
          tools::wrap(spec::ErrInvalidValue, ", ",
                      "value is incompatible with '" + Attribute()->Path() + "'", ERROR_LOCATION));
    std::optional<Instant> instant = parseDateTime(*text);
    if (!instant)
      return core::unexpected(tools::wrap(
          spec::ErrInvalidValue, ", ",
          "value for '" + Attribute()->Path() + "' does not conform to ISO8601", ERROR_LOCATION));
    return *instant;
  }
  // Fractions count: going from 10:00:00.25 to 10:00:00.75 is a change and gives an event,
  // although Raw() shows the same second before and after.
  bool unchanged(const Instant& instant) const { return value_ && *value_ == instant; }
  // Gives heldInstant the full instant, whose fraction Raw() does not show.
  const std::optional<Instant>& held() const { return value_; }
  // A clone is made by printing and reading back, so the fraction is lost.
  void copyValueOf(const DateTimeProperty& source) {
    // The copy of 10:00:00.75 holds 10:00:00, so it no longer equals the text its source was
    // given. The hash is the same for both, since it uses only the seconds, and the two still
    // match.
    value_ = source.value_;
    if (value_)
      value_->nanos = 0;
  }

  RawValue Raw() const override { return value_ ? RawValue(formatDateTime(*value_)) : RawValue(); }
  std::uint64_t Hash() const override {
    return value_ ? static_cast<std::uint64_t>(value_->seconds) : 0;
  }

  bool EqualsTo(const RawValue& value) const override {
    return compare(value, [](const Instant& a, const Instant& b) { return a == b; });
  }
  bool GreaterThan(const RawValue& value) const override {
    return compare(value, [](const Instant& a, const Instant& b) { return a > b; });
  }
  bool GreaterThanOrEqualTo(const RawValue& value) const override {
    return compare(value, [](const Instant& a, const Instant& b) { return a >= b; });
  }
  bool LessThan(const RawValue& value) const override {
    return compare(value, [](const Instant& a, const Instant& b) { return a < b; });
  }
  bool LessThanOrEqualTo(const RawValue& value) const override {
    return compare(value, [](const Instant& a, const Instant& b) { return a <= b; });
  }
  bool Present() const override { return value_.has_value(); }

 private:
  // The operand is parsed anew for each comparison, and one that is not a readable date and time
  // fails every test, like an unassigned property. Both sides keep their fractions here.
  template <typename Test>
  bool compare(const RawValue& value, Test test) const {
    const std::string* text = value.asText();
    if (!value_ || text == nullptr)
      return false;
    const std::optional<Instant> operand = parseDateTime(*text);
    return operand && test(*value_, *operand);
  }
};

// Bytes given and shown in standard Base64 with padding. No bytes is no value, so the empty
// text assigns nothing.
class BinaryProperty final : public SimpleProperty<BinaryProperty, std::string>,
                             public EqCapable,
                             public PrCapable {
 public:
  explicit BinaryProperty(spec::AttributePtr attribute) : SimpleProperty(std::move(attribute)) {}

  // Stored values are the decoded bytes, not the text, so the text is checked once here and later
  // comparisons work on bytes. "TWE=" is kept as the two bytes "Ma", and Raw() encodes them back
  // to "TWE=".
  core::Result<std::string> convert(const RawValue& value) const {
    const std::string* text = value.asText();
    if (text == nullptr)
      return core::unexpected(incompatible(*Attribute(), ERROR_LOCATION));
    std::optional<std::string> bytes = decode(*text);
    if (!bytes)
      return core::unexpected(invalidValue(
          "value for '" + Attribute()->Path() + "' is not base64 encoded", ERROR_LOCATION));
    return std::move(*bytes);
  }
  // Holds for an unassigned property too: it holds no bytes.
  bool unchanged(const std::string& bytes) const { return held() == bytes; }
  // Keeps the rule that an assigned value has at least one byte, on which Present() and
  // IsUnassigned() rely. It takes the place of the base's store and needs no refresh, as nothing
  // is kept beside the bytes.
  void store(std::string bytes) {
    if (bytes.empty())
      value_.reset();
    else
      value_ = std::move(bytes);
  }

  RawValue Raw() const override {
    std::string text;
    // The encoder returns true on failure; that case gives the null raw value, the same as an
    // unassigned property.
    if (!value_ ||
        core::system::crypto::base64Encode(reinterpret_cast<const unsigned char*>(value_->data()),
                                           static_cast<int>(value_->size()), text))
      return RawValue();
    return RawValue(std::move(text));
  }
  // Of the bytes held, none included.
  std::uint64_t Hash() const override { return fnv::hashBytes(held()); }

  bool EqualsTo(const RawValue& value) const override {
    const std::string* text = value.asText();
    // An unassigned property equals nothing, not even the empty text, although unchanged treats
    // the two as the same.
    if (!value_ || text == nullptr)
      return false;
    std::optional<std::string> bytes = decode(*text);
    // Bytes are compared, not texts, and an operand that cannot be decoded is simply unequal.
    return bytes && *bytes == *value_;
  }
  bool Present() const override { return value_.has_value(); }

 private:
  // The view points into value_ and must not be kept past its next change; for an unassigned
  // property it is empty.
  std::string_view held() const { return value_ ? std::string_view(*value_) : std::string_view(); }

  static std::optional<std::string> decode(const std::string& text) {
    std::string bytes;
    // A true result from the decoder means failure, hence the empty optional. An empty string of
    // bytes is a success and is kept apart from it.
    if (core::system::crypto::base64Decode(text, bytes))
      return std::nullopt;
    return bytes;
  }
};

}  // namespace

std::optional<Instant> heldInstant(const Property& property) {
  // The pointer form of dynamic_cast gives null for another kind, where the reference form would
  // throw. The class is local to this source, so other sources reach the fraction through this
  // function.
  const auto* dateTime = dynamic_cast<const DateTimeProperty*>(&property);
  return dateTime != nullptr ? dateTime->held() : std::nullopt;
}

// This and the six constructors below differ only in the class they build and the type they
// demand. make checks that type, so the two must be kept in step.
PropertyPtr NewString(spec::AttributePtr attribute) {
  return StringProperty::make(std::move(attribute), spec::TypeString);
}

PropertyPtr NewInteger(spec::AttributePtr attribute) {
  return IntegerProperty::make(std::move(attribute), spec::TypeInteger);
}

PropertyPtr NewDecimal(spec::AttributePtr attribute) {
  return DecimalProperty::make(std::move(attribute), spec::TypeDecimal);
}

PropertyPtr NewBoolean(spec::AttributePtr attribute) {
  return BooleanProperty::make(std::move(attribute), spec::TypeBoolean);
}

PropertyPtr NewDateTime(spec::AttributePtr attribute) {
  return DateTimeProperty::make(std::move(attribute), spec::TypeDateTime);
}

PropertyPtr NewReference(spec::AttributePtr attribute) {
  return ReferenceProperty::make(std::move(attribute), spec::TypeReference);
}

PropertyPtr NewBinary(spec::AttributePtr attribute) {
  return BinaryProperty::make(std::move(attribute), spec::TypeBinary);
}

// The value goes through the normal Replace, so the new property comes out dirty, with its
// subscribers attached but not notified.
PropertyPtr NewStringOf(spec::AttributePtr attribute, const std::string& value) {
  return filled(NewString(std::move(attribute)), RawValue(value));
}

PropertyPtr NewReferenceOf(spec::AttributePtr attribute, const std::string& value) {
  return filled(NewReference(std::move(attribute)), RawValue(value));
}

// False is a real value here: the property is assigned and present, not empty.
PropertyPtr NewBooleanOf(spec::AttributePtr attribute, bool value) {
  return filled(NewBoolean(std::move(attribute)), RawValue(value));
}

}  // namespace scim::prop
