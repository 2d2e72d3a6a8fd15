// What the engine's parts share that callers do not see.

#ifndef TEMPLATE_ENGINE_INTERNAL_HPP
#define TEMPLATE_ENGINE_INTERNAL_HPP

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <template_engine/TemplateSet.hpp>

#include "Tree.hpp"

namespace template_engine {

struct TemplateSet::State {
  std::string name;
  std::map<std::string, std::shared_ptr<const detail::Tree>, std::less<>> templates;
  FunctionTable functions;
};

namespace detail {

// An error that is already a whole template error (from a nested execution); the executor
// passes it on unchanged instead of wrapping it once more at every level.
class NestedTemplateError : public FunctionError {
 public:
  using FunctionError::FunctionError;
};

// Runs a template of a set that a function is bound to; the error text when the set is gone.
std::optional<std::string> executeBound(const std::weak_ptr<const TemplateSet::State>& set,
                                        std::string_view name, const Value& data,
                                        std::string* pOut);

// The language's own functions (len, printf, slice, eq, ne, not, or), known to every set.
const FunctionTable& builtinFunctions();

// Argument checks shared by the functions; each throws FunctionError (the executor adds the
// function's name).
void requireCount(const std::vector<Value>& args, std::size_t count);
void requireAtLeast(const std::vector<Value>& args, std::size_t count);
const std::string& requireText(const Value& value);
// An integer, or a double with an integral value within ±2^53 (every JSON number is a double).
std::int64_t requireInteger(const Value& value);

// `text` without white space (space, tab, line breaks, vertical tab, form feed) at both ends.
std::string trimmed(const std::string& text);

// Writers of values (JSON, YAML, printing) refuse lists and mappings nested deeper than JSON
// may be read: a template can build a value of any depth, and writing one recurses.
class ValueTooDeep : public FunctionError {
 public:
  ValueTooDeep();
};

// Throws ValueTooDeep when a writer is about to enter a list or mapping at `depth` (the
// outermost is at 0) and that is beyond the limit.
void checkValueDepth(int depth);

// Whether `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool isUtf8(const std::string& text);

// Whether a YAML reader would take `text`, written plain, for a boolean, no value or a number;
// such texts are written in quotes so that they read back as texts.
bool readsAsOtherKind(const std::string& text);

}  // namespace detail

}  // namespace template_engine

#endif  // TEMPLATE_ENGINE_INTERNAL_HPP
