// A named set of parsed templates with the function table its templates call.
//
// Parsing adds the templates of one text (the text itself under its name, and one template per
// `define` block); executing runs one template of the set against a value. A parsed template
// never changes, so a clone shares the parsed trees and copies only the name table and the
// function table. One set is used by one thread at a time; clones may be taken from a set that
// several threads only read.

#ifndef TEMPLATE_ENGINE_TEMPLATE_SET_HPP
#define TEMPLATE_ENGINE_TEMPLATE_SET_HPP

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <template_engine/Value.hpp>

namespace template_engine {

// The most output one execution writes, included templates counted in it; more stops the
// execution with an error that names the template and the line.
constexpr std::size_t kMaxRenderOutput = 16 * 1024 * 1024;

// Thrown by a template function to stop the execution; the executor adds the template name,
// the line and the function's name to the text.
class FunctionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A template function: the arguments in the order written, a piped value last. It returns a
// value or throws FunctionError.
using Function = std::function<Value(std::vector<Value>& args)>;
using FunctionTable = std::map<std::string, Function, std::less<>>;

class TemplateSet {
 public:
  explicit TemplateSet(std::string name);
  ~TemplateSet();
  TemplateSet(TemplateSet&&) noexcept;
  TemplateSet& operator=(TemplateSet&&) noexcept;

  const std::string& name() const;

  // The parser accepts calls of exactly these functions; install the table before parsing.
  void setFunctions(FunctionTable functions);

  // Parses `text` as the template `name` and its `define` blocks. On an error nothing is added
  // and the parser's text is returned ("template: NAME:LINE: ..."). A later definition of a
  // name replaces the earlier one.
  std::optional<std::string> parse(const std::string& name, std::string_view text);

  bool contains(std::string_view name) const;
  std::vector<std::string> templateNames() const;

  // A copy that shares nothing changeable with this set. Its function table is this set's;
  // install a new one bound to the clone before executing functions bound to a set.
  TemplateSet clone() const;

  // Runs the template `name` with `data` as its dot and `$`, appending the output to `pOut`.
  // Returns the executor's error text on failure (output written before it stays), also for
  // output beyond kMaxRenderOutput and for blocks and templates nested beyond a fixed depth.
  std::optional<std::string> execute(std::string_view name, const Value& data,
                                     std::string* pOut) const;

  struct State;

 private:
  explicit TemplateSet(std::shared_ptr<State> state);
  friend std::weak_ptr<const State> stateOf(const TemplateSet& set);
  std::shared_ptr<State> state_;
};

// A handle on a set for functions bound to it: a function table lives inside the set, so it
// must not keep the set alive.
std::weak_ptr<const TemplateSet::State> stateOf(const TemplateSet& set);

}  // namespace template_engine

#endif  // TEMPLATE_ENGINE_TEMPLATE_SET_HPP
