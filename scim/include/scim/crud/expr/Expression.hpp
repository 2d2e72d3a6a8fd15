// The node of compiled filters and attribute paths.
//
// A filter is a tree of operator nodes whose relational operands are a path chain (`Left`)
// and a literal (`Right`, absent for "pr"); a path is a chain of steps and filter roots
// linked by `Next`. Tokens keep the text as written, letter case included. A tree belongs to
// whoever compiled it and is only read afterwards; nothing in it recurses, so walking or
// destroying the deepest tree the compilers accept needs no deep stack.

#ifndef SCIM_CRUD_EXPR_EXPRESSION_HPP
#define SCIM_CRUD_EXPR_EXPRESSION_HPP

#include <functional>
#include <memory>
#include <string>

namespace scim::crud::expr {

enum class ExpressionType : int {
  path = 0,
  logicalOp = 1,
  relationalOp = 2,
  literal = 3,
  // Only while compiling; never in a result.
  parenthesis = 4,
};

class Expression {
 public:
  Expression(std::string token, ExpressionType type);
  ~Expression();
  Expression(const Expression&) = delete;
  Expression& operator=(const Expression&) = delete;

  const std::string& Token() const { return token_; }
  ExpressionType Type() const { return typ_; }
  const Expression* Next() const { return next_.get(); }
  const Expression* Left() const { return left_.get(); }
  const Expression* Right() const { return right_.get(); }

  bool IsPath() const { return typ_ == ExpressionType::path; }
  bool IsOperator() const { return IsLogicalOperator() || IsRelationalOperator(); }
  bool IsLogicalOperator() const { return typ_ == ExpressionType::logicalOp; }
  bool IsRelationalOperator() const { return typ_ == ExpressionType::relationalOp; }
  bool IsLiteral() const { return typ_ == ExpressionType::literal; }
  bool IsParenthesis() const { return typ_ == ExpressionType::parenthesis; }
  bool IsLeftParenthesis() const { return IsParenthesis() && token_ == "("; }
  bool IsRightParenthesis() const { return IsParenthesis() && token_ == ")"; }
  // An operator with an operand: the root of a (bracketed) filter.
  bool IsRootOfFilter() const { return IsOperator() && left_ != nullptr; }
  // Whether this node or any node after it on the `Next` chain is the root of a filter.
  bool ContainsFilter() const;

  // Calls `callback` on this node, then walks `Left`, `Right` and `Next` in this order; when
  // a walked node is `marker`, `done` is called after everything below it was walked.
  void Walk(const std::function<void(const Expression&)>& callback, const Expression* marker,
            const std::function<void()>& done) const;

  // For the compilers, which build a tree before handing it out.
  void setNext(std::unique_ptr<Expression> node) { next_ = std::move(node); }
  void setLeft(std::unique_ptr<Expression> node) { left_ = std::move(node); }
  void setRight(std::unique_ptr<Expression> node) { right_ = std::move(node); }

 private:
  std::string token_;
  ExpressionType typ_;
  std::unique_ptr<Expression> next_;
  std::unique_ptr<Expression> left_;
  std::unique_ptr<Expression> right_;
};

using ExpressionPtr = std::unique_ptr<const Expression>;

}  // namespace scim::crud::expr

#endif  // SCIM_CRUD_EXPR_EXPRESSION_HPP
