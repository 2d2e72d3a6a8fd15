// The configuration schema: which sections and fields the administered configuration files may
// hold, the four kinds of field values and the constraints on them. One document is compiled
// into the program, decoded once and then only read, so any thread may use it without a lock.
#ifndef PANNET_SCHEMA_HPP
#define PANNET_SCHEMA_HPP

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <shared_core/Error.hpp>

namespace re2 {
class RE2;
}

namespace core::json {
class Value;
}

namespace pannet::schema {

enum class ValueType : int { String = 0, Boolean = 1, Float = 2, StringList = 3 };

// "text", "boolean", "numeric", "text list"; "unknown" for any other number.
std::string displayName(ValueType type);

// A field value. Values never change once made.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string String() const = 0;
  virtual ValueType Type() const = 0;
  virtual core::json::Value toJson() const = 0;
};
using ValuePtr = std::shared_ptr<const Value>;

class StringValue : public Value {
 public:
  explicit StringValue(std::string value) : value_(std::move(value)) {}
  std::string String() const override { return value_; }
  ValueType Type() const override { return ValueType::String; }
  core::json::Value toJson() const override;
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool value) : value_(value) {}
  std::string String() const override { return value_ ? "true" : "false"; }
  ValueType Type() const override { return ValueType::Boolean; }
  core::json::Value toJson() const override;
  bool value() const { return value_; }

 private:
  bool value_;
};

class FloatValue : public Value {
 public:
  explicit FloatValue(double value) : value_(value) {}
  // The shortest text that reads back as the same number, in exponent form below 1e-4 and
  // from 1e+06 on, as the log lines print numbers.
  std::string String() const override;
  ValueType Type() const override { return ValueType::Float; }
  core::json::Value toJson() const override;
  double value() const { return value_; }

 private:
  double value_;
};

class StringListValue : public Value {
 public:
  // An absent list (JSON null) and an empty one both print as the empty text; only the JSON
  // form tells them apart.
  explicit StringListValue(std::optional<std::vector<std::string>> value)
      : value_(std::move(value)) {}
  std::string String() const override;
  ValueType Type() const override { return ValueType::StringList; }
  core::json::Value toJson() const override;
  std::vector<std::string> items() const { return value_.value_or(std::vector<std::string>{}); }

 private:
  std::optional<std::vector<std::string>> value_;
};

// A compiled expression in RE2 syntax and the message shown when a text does not match it.
struct PatternConstraintDefinition {
  std::shared_ptr<const re2::RE2> Regexp;
  std::string Error;
  // True when the expression matches somewhere in the text (the expressions anchor themselves).
  bool matches(std::string_view text) const;
};

enum class ConstraintType : int {
  Required = 0,
  Uri = 1,
  Sections = 2,
  List = 3,
  Range = 4,
  Pattern = 5
};

class ConstraintsSchema {
 public:
  explicit ConstraintsSchema(bool required) : Required(required) {}
  virtual ~ConstraintsSchema() = default;
  virtual ConstraintType GetType() const = 0;
  bool IsRequired() const { return Required; }
  bool Required;
};
using ConstraintsPtr = std::shared_ptr<const ConstraintsSchema>;

struct RequiredConstraint : ConstraintsSchema {
  using ConstraintsSchema::ConstraintsSchema;
  ConstraintType GetType() const override { return ConstraintType::Required; }
};

struct UriConstraint : ConstraintsSchema {
  UriConstraint(bool required, std::string uri)
      : ConstraintsSchema(required), Uri(std::move(uri)) {}
  ConstraintType GetType() const override { return ConstraintType::Uri; }
  std::string Uri;
};

struct SectionsConstraint : ConstraintsSchema {
  SectionsConstraint(bool required, std::string key)
      : ConstraintsSchema(required), Key(std::move(key)) {}
  ConstraintType GetType() const override { return ConstraintType::Sections; }
  std::string Key;  // a path of section keys joined by "."
};

struct ListConstraint : ConstraintsSchema {
  ListConstraint(bool required, std::vector<std::string> values)
      : ConstraintsSchema(required), Values(std::move(values)) {}
  ConstraintType GetType() const override { return ConstraintType::List; }
  std::vector<std::string> Values;
};

struct RangeConstraint : ConstraintsSchema {
  using ConstraintsSchema::ConstraintsSchema;
  ConstraintType GetType() const override { return ConstraintType::Range; }
  std::optional<double> Min;
  std::optional<double> Max;
  std::optional<double> ExclusiveMin;
  std::optional<double> ExclusiveMax;
};

struct PatternConstraint : ConstraintsSchema {
  PatternConstraint(bool required, PatternConstraintDefinition pattern)
      : ConstraintsSchema(required), Pattern(std::move(pattern)) {}
  ConstraintType GetType() const override { return ConstraintType::Pattern; }
  PatternConstraintDefinition Pattern;
};

struct FieldSchema {
  std::string Name;
  std::string Description;
  std::string Source;
  bool Secure = false;
  ConstraintsPtr Constraints;
  ValueType Type = ValueType::String;
  ValuePtr DefaultValue;  // null: no default
};
using FieldSchemaPtr = std::shared_ptr<const FieldSchema>;

struct SectionSchema;
using SectionSchemaPtr = std::shared_ptr<const SectionSchema>;

struct SectionSchema {
  std::string Name;
  std::string Key;
  std::string Source;
  std::string Description;
  std::string DocUrl;
  std::string DocUrlLabel;
  std::vector<SectionSchemaPtr> Sections;
  ConstraintsPtr Constraints;
  bool MultiValued = false;
  std::vector<FieldSchemaPtr> Fields;
  std::optional<PatternConstraintDefinition> KeyPattern;

  // The multi-valued child, or null.
  SectionSchemaPtr multiValuedChild() const;
};

// The compiled-in schema document, byte for byte.
const std::string& RawSchema();

// The decoded compiled-in schema. The first call decodes it (once, whatever the threads); a
// document that does not decode ends the process with the error.
SectionSchemaPtr GetConfigSchema();

// Decodes a schema document whose root is one section object; the first decoding error
// comes back as "Error parsing configuration schema: <text>".
core::Error NewConfigSchemaFromBytes(const std::string& bytes, SectionSchemaPtr* pRoot);

}  // namespace pannet::schema

#endif  // PANNET_SCHEMA_HPP
