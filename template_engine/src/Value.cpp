#include <template_engine/Value.hpp>

#include <charconv>
#include <cmath>
#include <vector>

namespace template_engine {

namespace detail {
void appendPrintedJson(const Value& value, std::string* pOut);
}

Value& Value::operator=(const Value& other) {
  if (this == &other)
    return *this;
  if (!holdsContainer()) {
    data_ = other.data_;
    return *this;
  }
  // A list or mapping held goes through the destructor, which lets deep values go safely;
  // `other` may live inside it, so it is let go only after the copy.
  Value previous(std::move(*this));
  data_ = other.data_;
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other)
    return *this;
  if (!holdsContainer()) {
    data_ = std::move(other.data_);
    return *this;
  }
  Value previous(std::move(*this));
  data_ = std::move(other.data_);
  return *this;
}

void Value::releaseContainer() noexcept {
  // Only the sole holder takes the contents apart; a list or mapping that others hold stays
  // as it is. Values taken out wait in `pending`, so each level is let go by this loop.
  std::vector<Value> pending;
  const auto takeContents = [&pending](Value& value) {
    if (value.kind() == Kind::List) {
      auto& list = std::get<std::shared_ptr<List>>(value.data_);
      if (list.use_count() != 1)
        return;
      for (Value& element : *list) {
        if (element.holdsContainer())
          pending.push_back(std::move(element));
      }
      list->clear();
    } else if (value.kind() == Kind::Map) {
      auto& map = std::get<std::shared_ptr<Map>>(value.data_);
      if (map.use_count() != 1)
        return;
      for (auto& entry : *map) {
        if (entry.second.holdsContainer())
          pending.push_back(std::move(entry.second));
      }
      map->clear();
    }
  };
  try {
    takeContents(*this);
    while (!pending.empty()) {
      Value next = std::move(pending.back());
      pending.pop_back();
      takeContents(next);
    }
  } catch (...) {
    // Out of memory for the pending list: what is left goes the ordinary way.
  }
}

bool Value::truth() const {
  switch (kind()) {
    case Kind::None:
      return false;
    case Kind::Bool:
      return asBool();
    case Kind::Integer:
      return asInteger() != 0;
    case Kind::Double:
      return asDouble() != 0;
    case Kind::Text:
      return !asText().empty();
    case Kind::List:
      return !asList().empty();
    case Kind::Map:
      return !asMap().empty();
    case Kind::ExecResult:
      return true;
  }
  return false;
}

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::None:
      return "no value";
    case Kind::Bool:
      return "a boolean";
    case Kind::Integer:
      return "an integer";
    case Kind::Double:
      return "a number";
    case Kind::Text:
      return "a text";
    case Kind::List:
      return "a list";
    case Kind::Map:
      return "a mapping";
    case Kind::ExecResult:
      return "a program result";
  }
  return "a value";
}

std::string doubleText(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value > 0 ? "+Inf" : "-Inf";
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (value == std::trunc(value) && std::fabs(value) <= kExact)
    return std::to_string(static_cast<std::int64_t>(value));
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

void appendPrinted(const Value& value, std::string* pOut) {
  switch (value.kind()) {
    case Kind::None:
      *pOut += "<no value>";
      return;
    case Kind::Bool:
      *pOut += value.asBool() ? "true" : "false";
      return;
    case Kind::Integer:
      *pOut += std::to_string(value.asInteger());
      return;
    case Kind::Double:
      *pOut += doubleText(value.asDouble());
      return;
    case Kind::Text:
      *pOut += value.asText();
      return;
    case Kind::List:
    case Kind::Map:
      detail::appendPrintedJson(value, pOut);
      return;
    case Kind::ExecResult:
      *pOut += value.asExecResult().stdoutText;
      return;
  }
}

std::string printed(const Value& value) {
  std::string out;
  appendPrinted(value, &out);
  return out;
}

}  // namespace template_engine
