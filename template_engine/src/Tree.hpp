// The parsed form of a template: a list of nodes, each text, an action or a control block.

#ifndef TEMPLATE_ENGINE_TREE_HPP
#define TEMPLATE_ENGINE_TREE_HPP

#include <memory>
#include <string>
#include <vector>

#include <template_engine/Value.hpp>

namespace template_engine::detail {

struct Pipeline;

enum class OperandType {
  Dot,       // "." or ".a.b": the current data, then the members
  Variable,  // "$x" or "$x.a"
  Constant,  // a literal
  Function,  // a function name given as an argument: called without arguments
  Group,     // "( pipeline )", then the members
};

struct Operand {
  OperandType type = OperandType::Constant;
  Value constant;
  // The function or variable name.
  std::string name;
  std::vector<std::string> members;
  std::unique_ptr<Pipeline> group;
  // How the operand was written, for errors about its members.
  std::string source;
};

// A function call ("f a b"), or a single operand.
struct Command {
  std::vector<Operand> operands;
  bool isCall() const { return operands.front().type == OperandType::Function; }
};

struct Pipeline {
  int line = 0;
  // Declared ("$x := ...") or assigned ("$x = ...") variables; range may declare two.
  std::vector<std::string> variables;
  bool isAssignment = false;
  std::vector<Command> commands;
};

enum class NodeType { Text, Action, If, With, Range, Template };

struct Node {
  NodeType type = NodeType::Text;
  int line = 0;
  std::string text;  // Text: the text; Template: the template name
  std::unique_ptr<Pipeline> pipeline;
  std::vector<Node> body;
  std::vector<Node> elseBody;
};

// One template: its name, the name of the text it was parsed from (which its line numbers
// refer to), and its body.
struct Tree {
  std::string name;
  std::string sourceName;
  std::vector<Node> body;
};

}  // namespace template_engine::detail

#endif  // TEMPLATE_ENGINE_TREE_HPP
