// The functions templates call: the text functions of the function library and the engine's
// own include, toYaml, exec and groups.

#ifndef TEMPLATE_ENGINE_FUNCTIONS_HPP
#define TEMPLATE_ENGINE_FUNCTIONS_HPP

#include <optional>
#include <string>
#include <vector>

#include <template_engine/TemplateSet.hpp>
#include <template_engine/Value.hpp>

namespace template_engine {

// The deepest nesting of running `include` calls of one template name.
constexpr int kMaxIncludeDepth = 1001;

// The largest text a function builds (repeat, indent, printf widths); larger is an error.
constexpr std::size_t kMaxFunctionResult = 16 * 1024 * 1024;

// set, dict, list, append, add, hasKey, get, float64, toJson, any, trim, trimPrefix, repeat,
// indent, nindent, splitList, join, cat, first, last, quote.
FunctionTable libraryFunctions();

// The library functions and then the engine's include, toYaml, exec and groups, bound to `set`:
// include runs the templates of `set`. Each table counts its running includes by name, so a
// new table starts with none.
FunctionTable funcMap(const TemplateSet& set);

// Runs `program` (looked up on PATH when it has no "/") with `args` as separate arguments and
// no shell; empty standard input, the caller's environment and working directory, standard
// output and error collected. The child takes this process's effective user and group as its
// real, effective and saved ones before the program starts. A program that cannot start, or
// ends by a signal, gives ExitCode -1; any non-zero end sets Err.
ExecResult execCommand(const std::string& program, const std::vector<std::string>& args);

// The names of the user's groups in the order `groups` prints them; an unknown user gives none
// and no error. Other failures set `pError`.
std::vector<std::string> getUserGroups(const std::string& user, std::optional<std::string>* pError);

// The value as a YAML document without its final line break; "" when it cannot be written
// (a text that is not UTF-8, a value nested too deeply for the stack left). Lists and
// mappings nested deeper than kMaxJsonNesting throw FunctionError instead, so that the render
// stops.
std::string toYaml(const Value& value);

// The value under `key` when `map` is a mapping and that value is a mapping too; else none.
std::optional<Value> nestedMap(const Value& map, const std::string& key);

// `text` in double quotes, escaped so that JSON and YAML readers both read back the same
// text: quote, backslash, control characters, and the characters YAML reads as line breaks.
std::string quoteText(const std::string& text);

}  // namespace template_engine

#endif  // TEMPLATE_ENGINE_FUNCTIONS_HPP
