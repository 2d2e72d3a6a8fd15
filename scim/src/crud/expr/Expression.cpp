#include <scim/crud/expr/Expression.hpp>

#include <utility>
#include <vector>

namespace scim::crud::expr {

Expression::Expression(std::string token, ExpressionType type)
    : token_(std::move(token)), typ_(type) {}

Expression::~Expression() {
  // Children are detached and destroyed one by one here, so that a long chain or deep tree
  // does not recurse through the destructors.
  std::vector<std::unique_ptr<Expression>> pending;
  auto detach = [&pending](Expression& node) {
    if (node.next_)
      pending.push_back(std::move(node.next_));
    if (node.left_)
      pending.push_back(std::move(node.left_));
    if (node.right_)
      pending.push_back(std::move(node.right_));
  };
  detach(*this);
  while (!pending.empty()) {
    std::unique_ptr<Expression> node = std::move(pending.back());
    pending.pop_back();
    detach(*node);
  }
}

bool Expression::ContainsFilter() const {
  for (const Expression* node = this; node != nullptr; node = node->Next()) {
    if (node->IsRootOfFilter())
      return true;
  }
  return false;
}

void Expression::Walk(const std::function<void(const Expression&)>& callback,
                      const Expression* marker, const std::function<void()>& done) const {
  // A node to visit, or (finish) the marker whose subtree has been walked.
  struct Item {
    const Expression* node;
    bool finish;
  };
  std::vector<Item> stack{{this, false}};
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (item.finish) {
      done();
      continue;
    }
    const Expression* node = item.node;
    callback(*node);
    if (node == marker)
      stack.push_back({node, true});
    for (const Expression* child : {node->Next(), node->Right(), node->Left()}) {
      if (child != nullptr)
        stack.push_back({child, false});
    }
  }
}

}  // namespace scim::crud::expr
