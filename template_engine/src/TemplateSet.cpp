/*
 * Runs parsed templates against a data value and keeps them, with the functions they may call, in
 * a set. TemplateSet::parse stores one tree per template name, and execute hands a tree to an
 * Executor, which walks its nodes, evaluates their pipelines and appends the text to the caller's
 * string. Inside the executor an error travels as an ExecFailure exception, which executeIn turns
 * into the returned error text; an empty optional means success. A function can render another
 * template of the same set through stateOf and executeBound, which starts a second Executor on the
 * same thread. The nesting depth is therefore counted per thread, not per Executor.
 */
#include <template_engine/TemplateSet.hpp>

#include <new>
#include <utility>

#include "Internal.hpp"
#include "Parser.hpp"
#include "StackGuard.hpp"

namespace template_engine {

using detail::Command;
using detail::Node;
using detail::NodeType;
using detail::Operand;
using detail::OperandType;
using detail::Pipeline;
using detail::Tree;

namespace {

// Carries a finished error text out of the executor.
struct ExecFailure {
  std::string message;
};

const char* tooDeep = "template execution nested too deeply";

// The deepest nesting of blocks and called templates in one render, included templates
// counted with the template that includes them: enough for the include limit of every name
// together, and a bound that holds whatever stack the calling thread has.
constexpr int kMaxExecutionDepth = 10000;
// The blocks and templates running on this thread, across the nested executions of include.
thread_local int t_executionDepth = 0;

// Counts one level of nesting for as long as it runs, failing or not.
class DepthScope {
 public:
  DepthScope() { ++t_executionDepth; }
  ~DepthScope() { --t_executionDepth; }
  // A copy would count down a second time for a single count up.
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
};

// Serves one render. A failure leaves tree_ and variables_ as they were at that moment, so the
// object is not used again after one.
class Executor {
 public:
  Executor(const TemplateSet::State& set, std::string* pOut)
      : set_(set), out_(*pOut), outputStart_(pOut->size()) {}

  // Binds "$" to the top data before anything else, so it stays the outermost variable for the
  // whole template.
  void run(const Tree& tree, const Value& data) {
    tree_ = &tree;
    variables_.emplace_back("$", data);
    walkList(tree.body, data, 0);
  }

 private:
  // The error paths build their texts out of line: the functions on the recursion path keep
  // small frames, so that deep nesting fits the stack.
  [[noreturn]] __attribute__((noinline)) void fail(int line, std::string_view message) const {
    std::string text = "template: " + tree_->sourceName + ":" + std::to_string(line) + ": ";
    if (tree_->name != tree_->sourceName)
      text += "executing \"" + tree_->name + "\": ";
    text += message;
    throw ExecFailure{std::move(text)};
  }

  [[noreturn]] __attribute__((noinline)) void failCall(int line, const std::string& name,
                                                       std::string_view message) const {
    fail(line, "error calling " + name + ": " + std::string(message));
  }

  // Does not drop the variables its nodes declare: the callers cut variables_ back or replace it.
  // The scope object counts before the check, so depth 10000 still runs and 10001 fails, and the
  // count is taken back when fail throws.
  void walkList(const std::vector<Node>& nodes, const Value& dot, int line) {
    const DepthScope scope;
    if (t_executionDepth > kMaxExecutionDepth || detail::stackNearlyExhausted())
      fail(line, tooDeep);
    for (const Node& node : nodes)
      walk(node, dot);
  }

  // The render's output is held in memory whole: its size is bounded like a function's result.
  void checkOutputSize(int line) const {
    // Only what this render added counts: if the string held 500 bytes at the start, those are
    // subtracted. The check follows each append, so the string can pass the limit by the last
    // piece before the render fails.
    if (out_.size() - outputStart_ > kMaxRenderOutput)
      failOutputSize(line);
  }

  [[noreturn]] __attribute__((noinline)) void failOutputSize(int line) const {
    fail(line, "output larger than " + std::to_string(kMaxRenderOutput) + " bytes");
  }

  void walk(const Node& node, const Value& dot) {
    switch (node.type) {
      case NodeType::Text:
        out_ += node.text;
        checkOutputSize(node.line);
        return;
      case NodeType::Action: {
        const Value value = evalPipeline(*node.pipeline, dot);
        // A pipeline that declares or assigns a variable prints nothing.
        if (node.pipeline->variables.empty()) {
          try {
            appendPrinted(value, &out_);
          } catch (const FunctionError& e) {
            fail(node.line, e.what());
          }
          checkOutputSize(node.line);
        }
        return;
      }
      case NodeType::If:
      case NodeType::With: {
        // Taken before the pipeline runs, so a variable declared in the condition is visible in
        // both branches and is dropped, with those declared in the branch, when the block ends.
        const std::size_t scope = variables_.size();
        const Value value = evalPipeline(*node.pipeline, dot);
        if (value.truth())
          walkList(node.body, node.type == NodeType::With ? value : dot, node.line);
        else
          walkList(node.elseBody, dot, node.line);
        variables_.resize(scope);
        return;
      }
      case NodeType::Range:
        walkRange(node, dot);
        return;
      case NodeType::Template:
        walkTemplate(node, dot);
        return;
    }
  }

  // With one name the body sees the element, with two the index or key and then the element: the
  // list [x, y] gives 0, x and then 1, y. The element is also the body's dot. No value at all acts
  // like an empty list and runs the else body.
  void walkRange(const Node& node, const Value& dot) {
    const std::size_t scope = variables_.size();
    const Value value = evalPipeline(*node.pipeline, dot);
    const std::vector<std::string>& names = node.pipeline->variables;
    auto iteration = [&](const Value& key, const Value& element) {
      if (names.size() == 1) {
        variables_.emplace_back(names[0], element);
      } else if (names.size() == 2) {
        variables_.emplace_back(names[0], key);
        variables_.emplace_back(names[1], element);
      }
      walkList(node.body, element, node.line);
      // Drops this round's names and whatever the body declared, so no round sees variables of the
      // one before.
      variables_.resize(scope);
    };
    bool any = false;
    switch (value.kind()) {
      case Kind::None:
        break;
      case Kind::List: {
        const Value keepAlive = value;
        const List& list = value.asList();
        for (std::size_t i = 0; i < list.size(); ++i) {
          any = true;
          iteration(Value(static_cast<std::int64_t>(i)), list[i]);
        }
        break;
      }
      case Kind::Map: {
        const Value keepAlive = value;
        for (const auto& [key, element] : value.asMap()) {
          any = true;
          iteration(Value(key), element);
        }
        break;
      }
      default:
        fail(node.line, std::string("range cannot iterate over ") + kindName(value.kind()));
    }
    if (!any)
      walkList(node.elseBody, dot, node.line);
    variables_.resize(scope);
  }

  void walkTemplate(const Node& node, const Value& dot) {
    const auto found = set_.templates.find(node.text);
    if (found == set_.templates.end())
      fail(node.line, "no template named \"" + node.text + "\"");
    // Must be evaluated before variables_ is moved away, since the argument may use the caller's
    // variables. Without an argument the called template gets an empty value as dot and "$".
    const Value data = node.pipeline ? evalPipeline(*node.pipeline, dot) : Value();
    const Tree* outerTree = tree_;
    // The called template sees none of the caller's variables, only its own "$". The caller's are
    // put back after the body; a failure skips that, as it ends the whole render.
    std::vector<std::pair<std::string, Value>> outer = std::move(variables_);
    variables_.clear();
    variables_.emplace_back("$", data);
    tree_ = found->second.get();
    walkList(tree_->body, data, node.line);
    tree_ = outerTree;
    variables_ = std::move(outer);
  }

  Value evalPipeline(const Pipeline& pipeline, const Value& dot) {
    // Parentheses nest through evalOperand and back to here without passing walkList, so the stack
    // is checked here as well.
    if (detail::stackNearlyExhausted())
      fail(pipeline.line, tooDeep);
    Value value;
    for (std::size_t i = 0; i < pipeline.commands.size(); ++i)
      value = evalCommand(pipeline.commands[i], dot, i == 0 ? nullptr : &value, pipeline.line);
    // Two names are left to walkRange, which binds them for each element.
    if (pipeline.variables.size() == 1) {
      const std::string& name = pipeline.variables.front();
      if (pipeline.isAssignment) {
        // Searches from the innermost variable outwards, so an assignment changes the nearest one
        // of that name and its new value outlives the current block.
        for (auto it = variables_.rbegin(); it != variables_.rend(); ++it) {
          if (it->first == name) {
            it->second = value;
            break;
          }
        }
      } else {
        variables_.emplace_back(name, value);
      }
    }
    return value;
  }

  // The piped value becomes the last argument: for the command "f 1 2" behind a pipe that yields
  // 3, f is called with 1, 2, 3. The operands must not be empty, as the first is read unchecked.
  Value evalCommand(const Command& command, const Value& dot, const Value* piped, int line) {
    const Operand& first = command.operands.front();
    if (first.type != OperandType::Function)
      return evalOperand(first, dot, line);
    std::vector<Value> args;
    args.reserve(command.operands.size());
    for (std::size_t i = 1; i < command.operands.size(); ++i)
      args.push_back(evalOperand(command.operands[i], dot, line));
    if (piped != nullptr)
      args.push_back(*piped);
    return call(first.name, args, line);
  }

  Value call(const std::string& name, std::vector<Value>& args, int line) {
    // The set's own functions come first, so one of them hides a built-in of the same name.
    auto found = set_.functions.find(name);
    if (found == set_.functions.end()) {
      found = detail::builtinFunctions().find(name);
      if (found == detail::builtinFunctions().end())
        fail(line, "function \"" + name + "\" not defined");
    }
    try {
      return found->second(args);
    } catch (const detail::NestedTemplateError& e) {
      // Passed on unchanged, without this call's line and function name, unlike the other errors
      // of a function.
      throw ExecFailure{e.what()};
    } catch (const FunctionError& e) {
      failCall(line, name, e.what());
    } catch (const std::bad_alloc&) {
      failCall(line, name, "out of memory");
    } catch (const ExecFailure&) {
      throw;
    } catch (const std::exception& e) {
      failCall(line, name, e.what());
    }
  }

  Value evalOperand(const Operand& operand, const Value& dot, int line) {
    switch (operand.type) {
      case OperandType::Dot:
        return members(dot, operand, line);
      case OperandType::Variable:
        for (auto it = variables_.rbegin(); it != variables_.rend(); ++it) {
          if (it->first == operand.name)
            return members(it->second, operand, line);
        }
        // Does not return, so control never falls into the next case.
        fail(line, "undefined variable \"" + operand.name + "\"");
      case OperandType::Constant:
        return operand.constant;
      case OperandType::Function: {
        // A bare function name used as an operand is called without arguments.
        std::vector<Value> args;
        return call(operand.name, args, line);
      }
      case OperandType::Group:
        return members(evalPipeline(*operand.group, dot), operand, line);
    }
    return Value();
  }

  // Follows the chain one member at a time. A missing map key gives an empty value, and any member
  // of an empty value is empty again, so ".a.b" on a map without "a" yields empty instead of
  // failing. If ".a" is a number, reading "b" fails and the message names ".a" as the place.
  Value members(const Value& start, const Operand& operand, int line) const {
    if (operand.members.empty())
      return start;
    Value value = start;
    std::string path = operand.type == OperandType::Dot        ? ""
                       : operand.type == OperandType::Variable ? operand.name
                                                               : "(...)";
    for (const std::string& member : operand.members) {
      switch (value.kind()) {
        case Kind::None:
          break;
        case Kind::Map: {
          const Map& map = value.asMap();
          const auto found = map.find(member);
          // The conditional makes a new Value first, so the map is still held by the old one while
          // the member is copied out of it.
          value = found == map.end() ? Value() : found->second;
          break;
        }
        case Kind::ExecResult: {
          const ExecResult& result = value.asExecResult();
          if (member == "ExitCode")
            value = Value(result.exitCode);
          else if (member == "Stdout")
            value = Value(result.stdoutText);
          else if (member == "Stderr")
            value = Value(result.stderrText);
          else if (member == "Err")
            value = result.err ? Value(*result.err) : Value();
          else
            fail(line, "cannot read member \"" + member + "\" of " + displayPath(path) +
                           ": a program result has only ExitCode, Stdout, Stderr and Err");
          break;
        }
        default:
          fail(line, "cannot read member \"" + member + "\" of " + displayPath(path) + ": it is " +
                         kindName(value.kind()));
      }
      path += "." + member;
    }
    return value;
  }

  static std::string displayPath(const std::string& path) { return path.empty() ? "." : path; }

  const TemplateSet::State& set_;
  std::string& out_;
  const std::size_t outputStart_;
  const Tree* tree_ = nullptr;
  // A stack of names and values, innermost last. Lookups run from the back, so a later declaration
  // hides an earlier one, and blocks end by shrinking it to its earlier size.
  std::vector<std::pair<std::string, Value>> variables_;
};

__attribute__((noinline)) std::string noTemplateError(const TemplateSet::State& set,
                                                      std::string_view name) {
  return "template: no template named \"" + std::string(name) + "\" in \"" + set.name + "\"";
}

__attribute__((noinline)) std::string noMemoryError(std::string_view name) {
  return "template: " + std::string(name) + ": out of memory";
}

// Appends to *pOut without clearing it, and text written before a failure stays there. The set
// must outlive the call, as the executor keeps only a reference.
std::optional<std::string> executeIn(const TemplateSet::State& set, std::string_view name,
                                     const Value& data, std::string* pOut) {
  const auto found = set.templates.find(name);
  if (found == set.templates.end())
    return noTemplateError(set, name);
  try {
    Executor executor(set, pOut);
    executor.run(*found->second, data);
  } catch (const ExecFailure& failure) {
    return failure.message;
  } catch (const std::bad_alloc&) {
    return noMemoryError(name);
  }
  return std::nullopt;
}

}  // namespace

TemplateSet::TemplateSet(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
}

TemplateSet::TemplateSet(std::shared_ptr<State> state) : state_(std::move(state)) {}

TemplateSet::~TemplateSet() = default;
// A moved-from set holds a null state_, which its methods dereference: it may be destroyed or
// assigned to, but not used otherwise.
TemplateSet::TemplateSet(TemplateSet&&) noexcept = default;
TemplateSet& TemplateSet::operator=(TemplateSet&&) noexcept = default;

const std::string& TemplateSet::name() const {
  return state_->name;
}

// Replaces the whole table. Call it before parse, which checks function names against it;
// execution looks each name up again, so a function removed since then fails at the call.
void TemplateSet::setFunctions(FunctionTable functions) {
  state_->functions = std::move(functions);
}

std::optional<std::string> TemplateSet::parse(const std::string& name, std::string_view text) {
  const auto isFunction = [this](std::string_view function) {
    return state_->functions.count(function) != 0 ||
           detail::builtinFunctions().count(function) != 0;
  };
  std::string error;
  std::vector<std::shared_ptr<const Tree>> trees =
      detail::parseTemplates(name, text, isFunction, &error);
  if (!error.empty())
    return error;
  // Reached only when the whole text parsed, so an error leaves the stored templates untouched. A
  // tree replaces an earlier one of the same name, including one from the same text.
  for (std::shared_ptr<const Tree>& tree : trees) {
    std::string treeName = tree->name;
    state_->templates[std::move(treeName)] = std::move(tree);
  }
  return std::nullopt;
}

bool TemplateSet::contains(std::string_view name) const {
  return state_->templates.find(name) != state_->templates.end();
}

std::vector<std::string> TemplateSet::templateNames() const {
  std::vector<std::string> names;
  for (const auto& entry : state_->templates)
    names.push_back(entry.first);
  return names;
}

// Copies the tables, so parse or setFunctions on one set does not affect the other. A copied
// function that holds a handle from stateOf still refers to the original set.
TemplateSet TemplateSet::clone() const {
  return TemplateSet(std::make_shared<State>(*state_));
}

std::optional<std::string> TemplateSet::execute(std::string_view name, const Value& data,
                                                std::string* pOut) const {
  return executeIn(*state_, name, data, pOut);
}

// The handle is weak because a function stored in the state may hold it: an owning one would make
// the state keep itself alive.
std::weak_ptr<const TemplateSet::State> stateOf(const TemplateSet& set) {
  return set.state_;
}

std::optional<std::string> detail::executeBound(const std::weak_ptr<const TemplateSet::State>& set,
                                                std::string_view name, const Value& data,
                                                std::string* pOut) {
  // Holds the state for the whole render, even if the TemplateSet goes away meanwhile.
  const std::shared_ptr<const TemplateSet::State> state = set.lock();
  if (!state)
    return std::string("template: the template set of this function no longer exists");
  return executeIn(*state, name, data, pOut);
}

}  // namespace template_engine
