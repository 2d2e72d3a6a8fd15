/*
 * Fills SCIM properties straight from JSON text in one pass, without building a document tree. A
 * scanner classifies each byte, and the reader uses that class to decide what comes next while a
 * navigator stands on the property being filled. The attribute's type, not the look of the JSON,
 * selects how a value is read. Whole bodies are checked for syntax before anything is written,
 * whereas single property values are read directly. Values are written as they are met, so an
 * error halfway leaves the earlier ones in place.
 */
#include <scim/json/Deserialize.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include <tools_common/Errors.hpp>

#include <scim/schema/Errors.hpp>

#include "Scanner.hpp"
#include "Unquote.hpp"

namespace scim::json {
namespace {

using prop::PropertyPtr;
using prop::RawValue;

// Reduces a modification to success or its error, since the reader has no use for anything else it
// carries.
core::Error outcome(const prop::Modification& modification) {
  return modification ? core::Success() : modification.error();
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole literal must be an integer within 64 bits. "1.0" and "1e3" are refused because
  // parsing stops at the point or the "e".
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// The nearest 64-bit value; a magnitude beyond the largest finite one is refused, one too
// small to represent becomes zero.
std::optional<double> parseDecimal(std::string_view text) {
  // from_chars would also take "inf" and "nan", which are not JSON numbers, so the first character
  // must be a minus or a digit.
  if (text.empty() || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9')))
    return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size())
    return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    const std::size_t exponent = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(text[0] == '-' ? 1 : 0);
    const bool underflow = (exponent != std::string_view::npos && exponent + 1 < text.size() &&
                            text[exponent + 1] == '-') ||
                           mantissa.starts_with("0");
    if (!underflow)
      return std::nullopt;
    return text[0] == '-' ? -0.0 : 0.0;
  }
  // "-inf" passes the check of the first character and is caught here by isfinite.
  if (error != std::errc() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// Reads one value. The methods share a convention: on entry opCode_ describes the first byte of
// the value, which is already consumed, and on success it describes what follows the value. A
// method that breaks this makes its caller misread the next byte.
class Reader {
 public:
  // Keeps only a view of the data, so the text must outlive the reader. The navigator starts at
  // source, and names in the text are looked up from there.
  Reader(std::string_view data, PropertyPtr source) : data_(data), nav_(prop::Navigate(source)) {}

  // The root must be an object; null is refused here, though a nested complex value may be null.
  core::Error readRoot() {
    next();
    skipSpace();
    return complexValue(false);
  }

  core::Error readProperty(bool allowElementForArray) {
    next();
    const PropertyPtr& property = nav_.Current();
    if (!property->Attribute()->MultiValued())
      return singleValue();
    if (opCode_ == scanBeginArray)
      return multiValue();
    if (!allowElementForArray)
      return fail("expects JSON array");
    // A lone value for a multi-valued property becomes one more element: "a" is then handled like
    // the content of ["a"].
    return element(*property);
  }

 private:
  void next() {
    if (off_ < data_.size()) {
      opCode_ = scan_.step(static_cast<unsigned char>(data_[off_]));
      ++off_;
      return;
    }
    opCode_ = scan_.eof();
    // One past the size, as if an end byte had been consumed. The slices that subtract that byte
    // from off_ then come out the same at the end of the data as before a comma.
    off_ = data_.size() + 1;
  }

  // Consumes bytes as long as the scanner answers with code, and stops after the first that gets
  // another answer, or at the end of the data.
  void scanWhile(int code) {
    while (off_ < data_.size()) {
      if (code == scanContinue)
        off_ += scan_.plainStringBytes(data_.substr(off_));
      // The skip over plain string bytes may have reached the end, so this must be tested before
      // the next byte is indexed.
      if (off_ == data_.size())
        break;
      const int op = scan_.step(static_cast<unsigned char>(data_[off_]));
      ++off_;
      if (op != code) {
        opCode_ = op;
        return;
      }
    }
    opCode_ = scan_.eof();
    off_ = data_.size() + 1;
  }

  void skipSpace() {
    if (opCode_ == scanSkipSpace)
      scanWhile(scanSkipSpace);
  }

  core::Error fail(const std::string& message) const {
    // Text read without the validity pass can hold a syntax error; the scanner's own report
    // says more than what the reader expected there.
    if (opCode_ == scanError)
      return scan_.err();
    // off_ already stands behind the last byte read, so the number reported is that byte's
    // position counted from 1.
    return tools::wrap(spec::ErrInvalidSyntax, message + " (pos:" + std::to_string(off_) + ")",
                       ERROR_LOCATION);
  }

  std::string pathOf(const prop::Property& property) const { return property.Attribute()->Path(); }

  // The literal whose first byte was the last one read.
  core::Result<std::string_view> literal() {
    // The first byte is already consumed, hence the 1 taken off. For "true," off_ is 1 and start
    // 0; the comma is read last, off_ becomes 5, and the slice has length 4.
    const std::size_t start = off_ - 1;
    scanWhile(scanContinue);
    if (opCode_ == scanError)
      return core::unexpected(scan_.err());
    return data_.substr(start, off_ - 1 - start);
  }

  // A complex value: an object, or (when allowed) null.
  core::Error complexValue(bool allowNull) {
    if (opCode_ == scanBeginLiteral && allowNull)
      return nullValue();
    if (opCode_ != scanBeginObject)
      return fail("expects a json object");
    next();
    skipSpace();
    while (opCode_ != scanEndObject && opCode_ != scanEnd) {
      if (opCode_ != scanBeginLiteral)
        return fail("expects attribute name");
      // The opening quote was the last byte read, so off_ is where the name begins. In {"id":1}
      // start is 2, the scan stops after the colon with off_ at 6, and taking off the colon and
      // closing quote leaves length 2.
      const std::size_t start = off_;
      scanWhile(scanContinue);
      if (opCode_ == scanError)
        return scan_.err();
      // The name as written between its quotes; escapes are not decoded.
      const std::string_view name = data_.substr(start, off_ - 2 - start);
      // Passes the colon and the blanks around it, so that the value's first byte is current when
      // its reader is called.
      while (opCode_ == scanSkipSpace || opCode_ == scanObjectKey)
        next();
      nav_.Dot(name);
      // A name that cannot be resolved ends the reading with the navigator's error; it is not
      // skipped.
      if (nav_.HasError())
        return nav_.Error();
      const bool multi = nav_.Current()->Attribute()->MultiValued();
      if (core::Error error = multi ? multiValue() : singleValue())
        return error;
      // Undoes the Dot above, so the next name is looked up in this object and not in the property
      // just filled.
      nav_.Retract();
      while (opCode_ == scanObjectValue || opCode_ == scanEndArray || opCode_ == scanSkipSpace)
        next();
      if (opCode_ == scanError)
        return scan_.err();
    }
    // Moves past this object's own brace. If it stayed current, the loop of an enclosing object
    // would take it for its own end.
    if (opCode_ == scanEndObject)
      next();
    skipSpace();
    return core::Success();
  }

  // Null calls Delete on the whole property. An array adds its elements one by one, without
  // clearing what the property holds, so an empty array adds nothing.
  core::Error multiValue() {
    if (opCode_ == scanBeginLiteral)
      return nullValue();
    if (opCode_ != scanBeginArray)
      return fail("expects JSON array");
    // A copy of the pointer is kept, because nav_.Current() is a different property while an
    // element is being filled.
    const PropertyPtr list = nav_.Current();
    next();
    skipSpace();
    while (opCode_ != scanEndArray) {
      if (opCode_ == scanError || opCode_ == scanEnd)
        return fail("expects JSON array");
      if (core::Error error = element(*list))
        return error;
      while (opCode_ == scanArrayValue || opCode_ == scanSkipSpace)
        next();
    }
    next();
    skipSpace();
    return core::Success();
  }

  // One more element of the current multi-valued property, filled from the value at hand.
  core::Error element(prop::Property& list) {
    auto* elements = dynamic_cast<prop::ElementListCapable*>(&list);
    // The -1 stands for a property that cannot take elements, so it shares the error path with an
    // append that yields a negative index.
    const std::int64_t index = elements != nullptr ? elements->AppendElement() : -1;
    if (index < 0)
      return tools::wrap(spec::ErrInternal, "failed to create property to host json array element",
                         ERROR_LOCATION);
    nav_.At(index);
    if (nav_.HasError())
      return nav_.Error();
    if (core::Error error = singleValue())
      return error;
    // Steps back from the element to the list, which must be current again before the next element
    // or the end of the array.
    nav_.Retract();
    return core::Success();
  }

  // Selects the reader by attribute type without asking whether the property is multi-valued;
  // callers handle that case first.
  core::Error singleValue() {
    switch (nav_.Current()->Attribute()->Type()) {
      case spec::TypeString:
      case spec::TypeDateTime:
      case spec::TypeReference:
      case spec::TypeBinary:
        return stringValue();
      case spec::TypeInteger:
        return numberValue(false);
      case spec::TypeDecimal:
        return numberValue(true);
      case spec::TypeBoolean:
        return booleanValue();
      case spec::TypeComplex:
        return complexValue(true);
    }
    return fail("expects property value");
  }

  core::Error nullValue() {
    auto text = literal();
    if (!text)
      return text.error();
    // Reached when null is the only literal allowed, as for complex values and lists, so text,
    // numbers and booleans end here.
    if (*text != "null")
      return fail("expects null");
    return outcome(nav_.Current()->Delete());
  }

  // The literal a simple value must be ("notLiteral" when it is an object or array): null
  // unassigns the property, any other literal goes to `write`.
  template <typename Write>
  core::Error simpleValue(const char* notLiteral, Write&& write) {
    if (opCode_ != scanBeginLiteral)
      return fail(notLiteral);
    const PropertyPtr& property = nav_.Current();
    // The literal is consumed before it is judged, so a position in a message from write points
    // just behind it.
    auto text = literal();
    if (!text)
      return text.error();
    // Compares the raw text with its quotes, so null unassigns the property while the string
    // "null" is an ordinary value.
    if (*text == "null")
      return outcome(property->Delete());
    return write(*property, *text);
  }

  core::Error stringValue() {
    return simpleValue(
        "expects json literal", [this](prop::Property& property, std::string_view text) {
          // Numbers and booleans are not converted to text. For dates, references and binary
          // values nothing beyond the string form is checked here; an error from Replace is passed
          // on.
          if (text.size() < 2 || text.front() != '"')
            return fail("expects string literal value for '" + pathOf(property) + "'");
          std::optional<std::string> decoded = unquote(text);
          if (!decoded)
            return fail("failed to unquote json string for '" + pathOf(property) + "'");
          return outcome(property.Replace(RawValue(std::move(*decoded))));
        });
  }

  core::Error numberValue(bool decimal) {
    return simpleValue("expects property value",
                       [this, decimal](prop::Property& property, std::string_view text) {
                         if (decimal) {
                           std::optional<double> value = parseDecimal(text);
                           if (!value)
                             return fail("expects decimal value");
                           return outcome(property.Replace(RawValue(*value)));
                         }
                         std::optional<std::int64_t> value = parseInteger(text);
                         if (!value)
                           return fail("expects integer value");
                         return outcome(property.Replace(RawValue(*value)));
                       });
  }

  core::Error booleanValue() {
    return simpleValue("expects property value",
                       [this](prop::Property& property, std::string_view text) {
                         if (text == "true" || text == "false")
                           return outcome(property.Replace(RawValue(text == "true")));
                         // A directory service's provisioning client sends "active" as a quoted
                         // text.
                         if (property.Attribute()->LowerPath() == "active") {
                           // The quotes are part of the raw literal, and only these spellings
                           // count: "True" is accepted, "TRUE" is refused.
                           if (text == "\"true\"" || text == "\"True\"")
                             return outcome(property.Replace(RawValue(true)));
                           if (text == "\"false\"" || text == "\"False\"")
                             return outcome(property.Replace(RawValue(false)));
                         }
                         return fail("expects boolean value");
                       });
  }

  std::string_view data_;
  std::size_t off_ = 0;
  int opCode_ = scanContinue;
  Scanner scan_;
  prop::DefaultNavigator nav_;
};

}  // namespace

// The syntax check uses its own scanner and runs over the whole body first, so malformed JSON
// leaves the resource unchanged. A value of the wrong type is found only while filling.
core::Error Deserialize(std::string_view body, prop::Resource& resource) {
  Scanner validity;
  if (core::Error error = checkValid(body, validity))
    return error;
  Reader reader(body, resource.RootProperty());
  return reader.readRoot();
}

// Fills a single property from a bare value. There is no check beforehand, so elements read before
// a syntax error remain in the property.
core::Error DeserializeProperty(std::string_view value, const prop::PropertyPtr& property,
                                bool allowElementForArray) {
  Reader reader(value, property);
  return reader.readProperty(allowElementForArray);
}

}  // namespace scim::json
