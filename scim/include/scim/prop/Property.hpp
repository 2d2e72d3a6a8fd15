// A SCIM resource in memory is a tree of typed properties, one per attribute of its schemas.
// Every property keeps its value, whether it has ever been written (dirty), a hash standing for
// its value in equality tests, and the subscribers its attribute's annotations attached.
//
// The kinds: seven simple ones (string, integer, decimal, boolean, dateTime, reference,
// binary), complex (one child per sub-attribute) and multi-valued (a list of elements built
// for one element attribute). Filters reach the comparisons a kind offers by asking the
// property for the capability interfaces below (dynamic_cast).
//
// Not safe for concurrent use, except that several threads may read one unchanged tree.

#ifndef SCIM_PROP_PROPERTY_HPP
#define SCIM_PROP_PROPERTY_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/Result.hpp>

#include <scim/prop/Event.hpp>
#include <scim/prop/RawValue.hpp>
#include <scim/schema/Attribute.hpp>

namespace scim::prop {

class Subscriber;
using SubscriberPtr = std::shared_ptr<Subscriber>;

// What a modifying operation gives: the event of the change (none when nothing changed), or
// the error that refused it (the property is then as it was, dirty flag included).
using Modification = core::Result<std::optional<Event>>;

class Property : public std::enable_shared_from_this<Property> {
 public:
  virtual ~Property();
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;

  // Simple kinds: as Replace. Complex: merges a table into the children. Multi-valued:
  // appends what no element already Matches, never with an event.
  virtual Modification Add(const RawValue& value) = 0;
  // The definition this property was built for; never changes.
  const spec::AttributePtr& Attribute() const { return attribute_; }
  // Complex: the child of that name (text, letter case ignored), or an error wrapping
  // ErrInvalidPath. Multi-valued: the element at that position (signed integer), or an error
  // wrapping ErrNoTarget. Simple kinds: null and no error. An index of another kind is a fault
  // of the caller and stops the process ("invalid index type").
  virtual core::Result<PropertyPtr> ChildAtIndex(const RawValue& index) const;
  // An independent copy of the value (shares no storage) with the same dirty flag, sharing
  // the subscriber objects.
  virtual PropertyPtr Clone() const = 0;
  virtual std::size_t CountChildren() const { return 0; }
  // Makes the property unassigned.
  virtual Modification Delete() = 0;
  // Whether a modifying operation was ever accepted (also one that changed nothing).
  virtual bool Dirty() const = 0;
  // The first child meeting the criteria; null when none does (always for simple kinds).
  virtual PropertyPtr FindChild(const std::function<bool(const Property&)>& criteria) const;
  // Visits the children the property holds when the call begins, in that order, even when the
  // callback removes or adds some; stops at and returns the first error.
  virtual core::Error ForEachChild(
      const std::function<core::Error(std::size_t, const PropertyPtr&)>& callback) const;
  // Equal values of one attribute give equal hashes (FNV-1a 64 based); see each kind.
  virtual std::uint64_t Hash() const = 0;
  virtual bool IsUnassigned() const = 0;
  // Whether `other` is built for the same attribute (same object or same id) and holds the
  // same value as far as the hash tells.
  virtual bool Matches(const Property& other) const = 0;
  // Hands the events to this property's subscribers in order; the first error stops it.
  core::Error Notify(Events& events);
  // The value in raw form; null when unassigned (a complex property gives a table always).
  virtual RawValue Raw() const = 0;
  // Sets the value; null is the same as Delete.
  virtual Modification Replace(const RawValue& value) = 0;

 protected:
  explicit Property(spec::AttributePtr attribute);
  // One subscriber per annotation of the attribute with a registered constructor; called
  // by the constructors once the property is complete.
  void attachSubscribers();
  // For Clone: the same subscriber objects as `source`.
  void shareSubscribersOf(const Property& source) { subscribers_ = source.subscribers_; }

 private:
  spec::AttributePtr attribute_;
  std::vector<SubscriberPtr> subscribers_;
};

// Comparison capabilities. Each answers false, never an error, when the property is
// unassigned or the operand is of a kind the property does not accept.
class EqCapable {
 public:
  virtual bool EqualsTo(const RawValue& value) const = 0;

 protected:
  ~EqCapable() = default;
};
class SwCapable {
 public:
  virtual bool StartsWith(const std::string& text) const = 0;

 protected:
  ~SwCapable() = default;
};
class EwCapable {
 public:
  virtual bool EndsWith(const std::string& text) const = 0;

 protected:
  ~EwCapable() = default;
};
class CoCapable {
 public:
  virtual bool Contains(const std::string& text) const = 0;

 protected:
  ~CoCapable() = default;
};
class GtCapable {
 public:
  virtual bool GreaterThan(const RawValue& value) const = 0;

 protected:
  ~GtCapable() = default;
};
class GeCapable {
 public:
  virtual bool GreaterThanOrEqualTo(const RawValue& value) const = 0;

 protected:
  ~GeCapable() = default;
};
class LtCapable {
 public:
  virtual bool LessThan(const RawValue& value) const = 0;

 protected:
  ~LtCapable() = default;
};
class LeCapable {
 public:
  virtual bool LessThanOrEqualTo(const RawValue& value) const = 0;

 protected:
  ~LeCapable() = default;
};
class PrCapable {
 public:
  virtual bool Present() const = 0;

 protected:
  ~PrCapable() = default;
};

// The list operations of a multi-valued property.
class ElementListCapable {
 public:
  // Appends an unassigned element without the duplicate test and without touching the dirty
  // flag; its index, or -1 when the element cannot be built.
  virtual std::int64_t AppendElement() = 0;
  // Removes every unassigned element; the others keep their order.
  virtual void Compact() = 0;

 protected:
  ~ElementListCapable() = default;
};

// Constructors. Each builds an unassigned, clean property. An attribute that does not suit
// the constructor is a fault of the caller and stops the process ("invalid attribute for
// string property", ...); so does a value that the ...Of forms cannot store.
PropertyPtr NewString(spec::AttributePtr attribute);
PropertyPtr NewInteger(spec::AttributePtr attribute);
PropertyPtr NewDecimal(spec::AttributePtr attribute);
PropertyPtr NewBoolean(spec::AttributePtr attribute);
PropertyPtr NewDateTime(spec::AttributePtr attribute);
PropertyPtr NewReference(spec::AttributePtr attribute);
PropertyPtr NewBinary(spec::AttributePtr attribute);
PropertyPtr NewStringOf(spec::AttributePtr attribute, const std::string& value);
PropertyPtr NewReferenceOf(spec::AttributePtr attribute, const std::string& value);
PropertyPtr NewBooleanOf(spec::AttributePtr attribute, bool value);

// The kind the attribute calls for: multi-valued, one of the simple kinds, or complex; any
// other type stops the process ("invalid type").
PropertyPtr NewProperty(spec::AttributePtr attribute);
// With every child built; a multi-valued or non-complex attribute stops the process.
PropertyPtr NewComplex(spec::AttributePtr attribute);
PropertyPtr NewComplexOf(spec::AttributePtr attribute, const RawValue::Table& value);
// Empty; a single-valued attribute stops the process.
PropertyPtr NewMulti(spec::AttributePtr attribute);
PropertyPtr NewMultiOf(spec::AttributePtr attribute, const RawValue::List& value);

}  // namespace scim::prop

#endif  // SCIM_PROP_PROPERTY_HPP
