/*
 * Writes a tree of properties as JSON text, filtered by the attributes' own visibility and by an
 * include or an exclude list. Serialize loads the options into a Serializer, which the value then
 * drives as a visitor: ShouldVisit picks the properties, Visit writes names and scalar values, and
 * BeginChildren and EndChildren write the brackets. The text collects in buffer_, while stack_
 * keeps one frame per open bracket for placing commas and names. BeginChildren has to open the
 * outermost bracket before the first Visit, which reads the top frame.
 */
#include <scim/json/Serialize.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include <tools_common/Errors.hpp>

#include <scim/prop/Property.hpp>
#include <scim/schema/Errors.hpp>

#include <scim/LowerCase.hpp>
#include "Unquote.hpp"

namespace scim::json {
namespace {

enum class Container { object, array };

// index counts the members completed inside this bracket; above 0, the next member needs a comma
// first.
struct Frame {
  Container container;
  std::int64_t index = 0;
};

// p is an ancestor of q: q continues p with "." or with ":" (an extension URN and its
// attributes).
bool isAncestor(std::string_view p, std::string_view q) {
  // The separator test keeps "name" from counting as an ancestor of "names", while
  // "name.givenname" does continue it. The size test comes first so that q[p.size()] exists.
  return q.size() > p.size() && q.starts_with(p) && (q[p.size()] == '.' || q[p.size()] == ':');
}

class Serializer final : public prop::Visitor {
 public:
  explicit Serializer(const Serializable& value) : value_(value) {}

  // Brings the paths into the form ShouldVisit compares with LowerPath: lower case, without the
  // main schema's prefix. If the main schema id is "urn:x:User", then "urn:x:User:name.givenName"
  // becomes "name.givenname"; paths under another URN keep it.
  void apply(const Options& options) {
    const std::string prefix = spec::lowerCase(value_.MainSchemaId()) + ":";
    auto& target = options.kind() == Options::Kind::include ? includes_ : excludes_;
    for (const std::string& path : options.attributes()) {
      if (path.empty())
        continue;
      std::string lowered = spec::lowerCase(path);
      if (lowered.starts_with(prefix))
        lowered.erase(0, prefix.size());
      target.push_back(std::move(lowered));
    }
  }

  // Tests the lists after apply has dropped empty paths, so an option holding only empty strings
  // does not conflict with the other kind.
  bool bothProjections() const { return !includes_.empty() && !excludes_.empty(); }
  std::string take() { return std::move(buffer_); }

  // The order of the tests is the precedence: write-only attributes are left out whatever else
  // holds, then the attribute's returned setting decides, and the include and exclude lists come
  // last. An exclude list therefore cannot remove an attribute that is always returned.
  bool ShouldVisit(const prop::Property& property) override {
    const spec::Attribute& attribute = *property.Attribute();
    if (attribute.Mutability() == spec::MutabilityWriteOnly)
      return false;
    const std::string& path = attribute.LowerPath();
    switch (attribute.Returned()) {
      case spec::ReturnedAlways:
        return true;
      case spec::ReturnedNever:
        return false;
      case spec::ReturnedRequest:
        // Needs the attribute itself or something below it to be named; including only its parent
        // is not enough.
        for (const std::string& include : includes_) {
          if (include == path || isAncestor(path, include))
            return true;
        }
        return false;
      default:
        break;
    }
    // Reached only for the default case, so attributes that are always returned, or returned
    // because they were requested, pass even when unassigned.
    if (property.IsUnassigned())
      return false;
    if (!includes_.empty()) {
      for (const std::string& include : includes_) {
        // Including "name.givenname" must also keep "name", or the visit would not get down to it;
        // including "name" keeps everything below it that gets this far.
        if (include == path || isAncestor(path, include) || isAncestor(include, path))
          return true;
      }
      return false;
    }
    for (const std::string& exclude : excludes_) {
      // Only the excluded path and its descendants go: excluding "name.givenname" leaves "name" in
      // place.
      if (exclude == path || isAncestor(exclude, path))
        return false;
    }
    return true;
  }

  core::Error Visit(const prop::Property& property) override {
    Frame& frame = stack_.back();
    if (frame.index > 0)
      buffer_ += ',';
    const spec::Attribute& attribute = *property.Attribute();
    if (frame.container != Container::array) {
      buffer_ += '"';
      buffer_ += attribute.Name();
      buffer_ += "\":";
    }
    // Only the name is written for a container. Its value comes from BeginChildren and
    // EndChildren, and the latter counts it in the parent frame, so index is not raised here.
    if (attribute.MultiValued() || attribute.Type() == spec::TypeComplex)
      return core::Success();
    const prop::RawValue raw = property.Raw();
    if (raw.isNull()) {
      buffer_ += "null";
    } else if (const std::string* text = raw.asText()) {
      appendString(*text);
    } else if (const std::int64_t* integer = raw.asInt64()) {
      appendNumber(*integer);
    } else if (const std::uint64_t* unsignedInteger = raw.asUint64()) {
      appendNumber(*unsignedInteger);
    } else if (const double* decimal = raw.asDouble()) {
      // JSON has no notation for NaN or infinity.
      if (!std::isfinite(*decimal))
        return tools::wrap(spec::ErrInvalidValue, "invalid decimal in json serialization",
                           ERROR_LOCATION);
      appendFloat(*decimal);
    } else if (const bool* flag = raw.asBool()) {
      buffer_ += *flag ? "true" : "false";
    } else {
      buffer_ += "null";
    }
    ++frame.index;
    return core::Success();
  }

  void BeginChildren(const prop::Property& container) override {
    const bool array = container.Attribute()->MultiValued();
    buffer_ += array ? '[' : '{';
    stack_.push_back(Frame{array ? Container::array : Container::object, 0});
  }

  void EndChildren(const prop::Property&) override {
    buffer_ += stack_.back().container == Container::array ? ']' : '}';
    stack_.pop_back();
    // The closed container is now a finished member of its parent: in {"a":[1,2],"b":3} this
    // raises the object's index to 1, which puts the comma before "b". After the outermost bracket
    // no parent is left.
    if (!stack_.empty())
      ++stack_.back().index;
  }

 private:
  template <typename Integer>
  void appendNumber(Integer value) {
    // A 64-bit integer takes at most 20 characters, so scratch_ is large enough.
    auto [end, error] = std::to_chars(scratch_, scratch_ + sizeof scratch_, value);
    buffer_.append(scratch_, end);
  }

  // The shortest text that reads back as the same value: plain notation for 0 and magnitudes
  // in [1e-6, 1e21), exponent notation otherwise, with a negative exponent not zero-padded.
  void appendFloat(double value) {
    const double magnitude = std::fabs(value);
    const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
    auto [end, error] =
        std::to_chars(scratch_, scratch_ + sizeof scratch_, value,
                      plain ? std::chars_format::fixed : std::chars_format::scientific);
    std::string_view text(scratch_, static_cast<std::size_t>(end - scratch_));
    // to_chars writes at least two exponent digits: 1e-7 arrives as "1e-07" and leaves as "1e-7".
    // Exponents such as e-10 do not match and are copied unchanged.
    const std::size_t exponent = text.find("e-0");
    if (exponent != std::string_view::npos) {
      buffer_.append(text.substr(0, exponent + 2));
      buffer_.append(text.substr(exponent + 3));
      return;
    }
    buffer_.append(text);
  }

  // Bytes that need no escape are copied in runs.
  void appendString(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    buffer_ += '"';
    std::size_t run = 0;
    std::size_t at = 0;
    // Copies the pending bytes from run up to at. After each escape, run has to move past the
    // escaped input, or those bytes would be written a second time.
    const auto flush = [&] { buffer_.append(text.substr(run, at - run)); };
    while (at < text.size()) {
      const auto byte = static_cast<unsigned char>(text[at]);
      if (byte < 0x80) {
        if (byte >= 0x20 && byte != '"' && byte != '\\' && byte != '<' && byte != '>' &&
            byte != '&') {
          ++at;
          continue;
        }
        flush();
        switch (byte) {
          case '"':
          case '\\':
            buffer_ += '\\';
            buffer_ += static_cast<char>(byte);
            break;
          case '\n':
            buffer_ += "\\n";
            break;
          case '\r':
            buffer_ += "\\r";
            break;
          case '\t':
            buffer_ += "\\t";
            break;
          default:
            buffer_ += "\\u00";
            buffer_ += kHex[byte >> 4];
            buffer_ += kHex[byte & 0xF];
        }
        run = ++at;
        continue;
      }
      const std::size_t length = utf8SequenceLength(text, at);
      if (length == 0) {
        flush();
        // Replaces a single malformed byte and resumes at the next one, so the output stays valid
        // UTF-8 and no later character is lost.
        buffer_ += "\\ufffd";
        run = ++at;
        continue;
      }
      // U+2028 and U+2029 end lines in JavaScript source.
      if (length == 3 && byte == 0xE2 && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[at + 2]) & 0xFE) == 0xA8) {
        flush();
        buffer_ += static_cast<unsigned char>(text[at + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        at += 3;
        run = at;
        continue;
      }
      at += length;
    }
    flush();
    buffer_ += '"';
  }

  // Held by reference: the value must outlive the Serializer.
  const Serializable& value_;
  std::string buffer_;
  std::vector<std::string> includes_;
  std::vector<std::string> excludes_;
  std::vector<Frame> stack_;
  char scratch_[64];
};

class ResourceSerializable final : public Serializable {
 public:
  explicit ResourceSerializable(const prop::Resource& resource) : resource_(resource) {}
  std::string MainSchemaId() const override { return resource_.MainSchemaId(); }
  core::Error Visit(prop::Visitor& visitor) const override { return resource_.Visit(visitor); }

 private:
  const prop::Resource& resource_;
};

}  // namespace

Options Include(std::vector<std::string> attributes) {
  return Options(Options::Kind::include, std::move(attributes));
}

Options Exclude(std::vector<std::string> attributes) {
  return Options(Options::Kind::exclude, std::move(attributes));
}

core::Result<std::string> Serialize(const Serializable& value,
                                    const std::vector<Options>& options) {
  Serializer writer(value);
  for (const Options& option : options)
    writer.apply(option);
  if (writer.bothProjections())
    return core::unexpected(tools::wrap(spec::ErrInvalidValue,
                                        "attributes and excludedAttributes are mutually exclusive",
                                        ERROR_LOCATION));
  // On failure the text written so far is discarded with the writer.
  if (core::Error error = value.Visit(writer))
    return core::unexpected(error);
  return writer.take();
}

core::Result<std::string> Serialize(const prop::Resource& resource,
                                    const std::vector<Options>& options) {
  // The temporary adapter lives until the call returns, and the result owns its string, so nothing
  // refers to the adapter afterwards.
  return Serialize(ResourceSerializable(resource), options);
}

}  // namespace scim::json
