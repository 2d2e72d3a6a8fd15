// The values templates work on: no value, booleans, 64-bit integers, doubles, texts, lists,
// mappings with text keys, and the result of running a program.
//
// Lists and mappings are shared by reference, as templates expect: `set` changes the mapping
// that every holder of it sees. Mapping keys are kept in ascending byte order, so everything
// that walks a mapping (range, JSON, YAML) visits the keys in that order. A template can nest
// them as deep as it likes, so the last holder lets them go level by level, not by recursion.

#ifndef TEMPLATE_ENGINE_VALUE_HPP
#define TEMPLATE_ENGINE_VALUE_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace template_engine {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value>;

// What `exec` gives back; printing it prints `stdoutText` unchanged.
struct ExecResult {
  std::int64_t exitCode = -1;
  std::string stdoutText;
  std::string stderrText;
  // The failure to start, wait for or successfully end the program; absent on success.
  std::optional<std::string> err;
};

enum class Kind { None, Bool, Integer, Double, Text, List, Map, ExecResult };

class Value {
 public:
  Value() = default;
  Value(bool value) : data_(value) {}
  Value(std::int64_t value) : data_(value) {}
  Value(int value) : data_(static_cast<std::int64_t>(value)) {}
  Value(double value) : data_(value) {}
  Value(std::string value) : data_(std::move(value)) {}
  Value(const char* value) : data_(std::string(value)) {}
  Value(List value) : data_(std::make_shared<List>(std::move(value))) {}
  Value(Map value) : data_(std::make_shared<Map>(std::move(value))) {}
  Value(std::shared_ptr<List> value) : data_(std::move(value)) {}
  Value(std::shared_ptr<Map> value) : data_(std::move(value)) {}
  Value(ExecResult value) : data_(std::make_shared<const ExecResult>(std::move(value))) {}

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (holdsContainer())
      releaseContainer();
  }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool isNone() const { return kind() == Kind::None; }

  // Each accessor requires the matching kind.
  bool asBool() const { return std::get<bool>(data_); }
  std::int64_t asInteger() const { return std::get<std::int64_t>(data_); }
  double asDouble() const { return std::get<double>(data_); }
  const std::string& asText() const { return std::get<std::string>(data_); }
  const List& asList() const { return *std::get<std::shared_ptr<List>>(data_); }
  const Map& asMap() const { return *std::get<std::shared_ptr<Map>>(data_); }
  // The shared container itself: a change shows to every holder of this value.
  List& mutableList() const { return *std::get<std::shared_ptr<List>>(data_); }
  Map& mutableMap() const { return *std::get<std::shared_ptr<Map>>(data_); }
  const ExecResult& asExecResult() const {
    return *std::get<std::shared_ptr<const ExecResult>>(data_);
  }

  // False for false, 0, 0.0, "", an empty list or mapping, and no value.
  bool truth() const;

 private:
  bool holdsContainer() const { return kind() == Kind::List || kind() == Kind::Map; }
  // Empties the list or mapping this value holds when no other value holds it, without
  // recursing into what it holds.
  void releaseContainer() noexcept;

  std::variant<std::monostate, bool, std::int64_t, double, std::string, std::shared_ptr<List>,
               std::shared_ptr<Map>, std::shared_ptr<const ExecResult>>
      data_;
};

// The kind as errors name it, with its article ("a text", "an integer", "no value").
const char* kindName(Kind kind);

// How a value prints in template output: "<no value>" for no value, integral doubles within
// ±2^53 without a fraction, other doubles in the shortest form that reads back, lists and
// mappings as compact JSON, a program's result as its standard output.
std::string printed(const Value& value);
void appendPrinted(const Value& value, std::string* pOut);

// The shortest text of a double that reads back to the same double; integral values within
// ±2^53 without a fraction or exponent.
std::string doubleText(double value);

}  // namespace template_engine

#endif  // TEMPLATE_ENGINE_VALUE_HPP
