// A general ordered tree: every node holds one value and links to its parent, its first and
// last child and its previous and next sibling. Directory snapshots are kept in it.

#ifndef CORE_TREE_HPP
#define CORE_TREE_HPP

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

namespace core {

template <typename T>
class tree {
 private:
  struct Node {
    explicit Node(const T& value) : data(value) {}
    T data;
    Node* parent = nullptr;
    Node* firstChild = nullptr;
    Node* lastChild = nullptr;
    Node* prevSibling = nullptr;
    Node* nextSibling = nullptr;
  };

  static void throwIfNull(const Node* node) {
    if (node == nullptr)
      throw std::logic_error("tree: attempt to navigate from null iterator.");
  }

 public:
  // Shared by both iterator kinds: a position that designates one node (or none).
  class iterator_base {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;

    iterator_base() = default;
    explicit iterator_base(Node* node) : node_(node) {}

    T& operator*() const {
      throwIfNull(node_);
      return node_->data;
    }
    T* operator->() const {
      throwIfNull(node_);
      return &node_->data;
    }
    bool operator==(const iterator_base& other) const { return node_ == other.node_; }
    bool operator!=(const iterator_base& other) const { return node_ != other.node_; }

    std::size_t number_of_children() const {
      throwIfNull(node_);
      std::size_t count = 0;
      for (Node* child = node_->firstChild; child != nullptr; child = child->nextSibling)
        ++count;
      return count;
    }

   protected:
    friend class tree;
    Node* node_ = nullptr;
  };

  // Walks a node, then each of its children with its subtree, in sibling order.
  class pre_order_iterator : public iterator_base {
   public:
    using iterator_category = std::forward_iterator_tag;
    using iterator_base::iterator_base;
    pre_order_iterator() = default;
    pre_order_iterator(const iterator_base& other) : iterator_base(other.node_) {}

    pre_order_iterator& operator++() {
      throwIfNull(this->node_);
      Node* node = this->node_;
      if (node->firstChild != nullptr) {
        this->node_ = node->firstChild;
        return *this;
      }
      while (node != nullptr && node->nextSibling == nullptr)
        node = node->parent;
      this->node_ = node != nullptr ? node->nextSibling : nullptr;
      return *this;
    }
    pre_order_iterator operator++(int) {
      pre_order_iterator copy = *this;
      ++*this;
      return copy;
    }
  };
  using iterator = pre_order_iterator;

  // Walks the siblings of one level.
  class sibling_iterator : public iterator_base {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using iterator_base::iterator_base;
    sibling_iterator() = default;
    sibling_iterator(const iterator_base& other) : iterator_base(other.node_) {}

    sibling_iterator& operator++() {
      throwIfNull(this->node_);
      this->node_ = this->node_->nextSibling;
      return *this;
    }
    sibling_iterator operator++(int) {
      sibling_iterator copy = *this;
      ++*this;
      return copy;
    }
    // To the previous sibling; before the first one the position is null.
    sibling_iterator& operator--() {
      throwIfNull(this->node_);
      this->node_ = this->node_->prevSibling;
      return *this;
    }
    sibling_iterator operator--(int) {
      sibling_iterator copy = *this;
      --*this;
      return copy;
    }
  };

  tree() = default;
  explicit tree(const T& rootValue) { set_head(rootValue); }

  // A new tree holding a copy of the subtree at `from`.
  explicit tree(const iterator_base& from) {
    throwIfNull(from.node_);
    first_ = last_ = copySubtree(from.node_, nullptr);
  }

  tree(const tree& other) { copyTopLevel(other); }
  tree& operator=(const tree& other) {
    if (this != &other) {
      clear();
      copyTopLevel(other);
    }
    return *this;
  }
  tree(tree&& other) noexcept { swap(other); }
  tree& operator=(tree&& other) noexcept {
    if (this != &other) {
      clear();
      swap(other);
    }
    return *this;
  }
  ~tree() { clear(); }

  void swap(tree& other) noexcept {
    std::swap(first_, other.first_);
    std::swap(last_, other.last_);
  }

  void clear() {
    Node* node = first_;
    while (node != nullptr) {
      Node* next = node->nextSibling;
      destroySubtree(node);
      node = next;
    }
    first_ = last_ = nullptr;
  }

  bool empty() const { return first_ == nullptr; }

  // Every node, in pre-order.
  std::size_t size() const {
    std::size_t count = 0;
    for (iterator it = begin(); it != end(); ++it)
      ++count;
    return count;
  }

  // Replaces the whole tree by one root node.
  iterator set_head(const T& value) {
    clear();
    first_ = last_ = new Node(value);
    return iterator(first_);
  }

  // Pre-order over the whole tree.
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(); }

  // The children of `node`, in order.
  static sibling_iterator begin(const iterator_base& node) {
    throwIfNull(node.node_);
    return sibling_iterator(node.node_->firstChild);
  }
  static sibling_iterator end(const iterator_base&) { return sibling_iterator(); }

  // The parent of `node`; the top level has none.
  static iterator parent(const iterator_base& node) {
    throwIfNull(node.node_);
    if (node.node_->parent == nullptr)
      throw std::logic_error("tree: attempt to navigate up past head node.");
    return iterator(node.node_->parent);
  }

  static int depth(const iterator_base& node) {
    throwIfNull(node.node_);
    int depth = 0;
    for (Node* n = node.node_->parent; n != nullptr; n = n->parent)
      ++depth;
    return depth;
  }

  static bool is_valid(const iterator_base& node) { return node.node_ != nullptr; }

  // Appends `value` as the last child of `parent`.
  iterator append_child(const iterator_base& parent, const T& value) {
    throwIfNull(parent.node_);
    Node* node = new Node(value);
    linkLastChild(parent.node_, node);
    return iterator(node);
  }

  // Inserts `value` as the next sibling of `position`.
  iterator insert_after(const iterator_base& position, const T& value) {
    throwIfNull(position.node_);
    Node* node = new Node(value);
    linkAfter(position.node_, node);
    return iterator(node);
  }

  // Removes `position` with its subtree; gives the next sibling.
  sibling_iterator erase(const iterator_base& position) {
    throwIfNull(position.node_);
    Node* node = position.node_;
    Node* next = node->nextSibling;
    unlink(node);
    destroySubtree(node);
    return sibling_iterator(next);
  }

  // Removes every child of `position` with their subtrees.
  void erase_children(const iterator_base& position) {
    throwIfNull(position.node_);
    Node* child = position.node_->firstChild;
    while (child != nullptr) {
      Node* next = child->nextSibling;
      destroySubtree(child);
      child = next;
    }
    position.node_->firstChild = position.node_->lastChild = nullptr;
  }

  // Puts a copy of the subtree at `from` (of any tree, this one included) where `position`
  // is; `position`'s own subtree is removed. Gives the new node.
  iterator replace(const iterator_base& position, const iterator_base& from) {
    throwIfNull(position.node_);
    throwIfNull(from.node_);
    Node* copy = copySubtree(from.node_, nullptr);
    Node* old = position.node_;
    linkAfter(old, copy);
    unlink(old);
    destroySubtree(old);
    return iterator(copy);
  }

  // Sorts the children of `node` by `less`, keeping equal ones in their order; with `deep`
  // every level below is sorted too.
  template <typename Less = std::less<T>>
  void sort(const iterator_base& node, Less less = Less(), bool deep = false) {
    throwIfNull(node.node_);
    std::vector<Node*> children;
    for (Node* child = node.node_->firstChild; child != nullptr; child = child->nextSibling)
      children.push_back(child);
    std::stable_sort(children.begin(), children.end(),
                     [&less](const Node* a, const Node* b) { return less(a->data, b->data); });
    Node* previous = nullptr;
    for (Node* child : children) {
      child->prevSibling = previous;
      child->nextSibling = nullptr;
      if (previous != nullptr)
        previous->nextSibling = child;
      previous = child;
    }
    node.node_->firstChild = children.empty() ? nullptr : children.front();
    node.node_->lastChild = previous;
    if (deep) {
      for (Node* child : children)
        sort(iterator(child), less, true);
    }
  }

 private:
  // The first and last top-level nodes (a tree holds one root in practice).
  Node* first_ = nullptr;
  Node* last_ = nullptr;

  void copyTopLevel(const tree& other) {
    for (Node* node = other.first_; node != nullptr; node = node->nextSibling) {
      Node* copy = copySubtree(node, nullptr);
      if (last_ == nullptr) {
        first_ = last_ = copy;
      } else {
        last_->nextSibling = copy;
        copy->prevSibling = last_;
        last_ = copy;
      }
    }
  }

  static Node* copySubtree(const Node* from, Node* parent) {
    Node* copy = new Node(from->data);
    copy->parent = parent;
    try {
      for (const Node* child = from->firstChild; child != nullptr; child = child->nextSibling)
        linkLastChild(copy, copySubtree(child, copy));
    } catch (...) {
      destroySubtree(copy);
      throw;
    }
    return copy;
  }

  static void destroySubtree(Node* node) {
    Node* child = node->firstChild;
    while (child != nullptr) {
      Node* next = child->nextSibling;
      destroySubtree(child);
      child = next;
    }
    delete node;
  }

  static void linkLastChild(Node* parent, Node* node) {
    node->parent = parent;
    node->nextSibling = nullptr;
    node->prevSibling = parent->lastChild;
    if (parent->lastChild != nullptr)
      parent->lastChild->nextSibling = node;
    else
      parent->firstChild = node;
    parent->lastChild = node;
  }

  void linkAfter(Node* position, Node* node) {
    node->parent = position->parent;
    node->prevSibling = position;
    node->nextSibling = position->nextSibling;
    if (position->nextSibling != nullptr)
      position->nextSibling->prevSibling = node;
    else if (position->parent != nullptr)
      position->parent->lastChild = node;
    else
      last_ = node;
    position->nextSibling = node;
  }

  void unlink(Node* node) {
    if (node->prevSibling != nullptr)
      node->prevSibling->nextSibling = node->nextSibling;
    else if (node->parent != nullptr)
      node->parent->firstChild = node->nextSibling;
    else
      first_ = node->nextSibling;
    if (node->nextSibling != nullptr)
      node->nextSibling->prevSibling = node->prevSibling;
    else if (node->parent != nullptr)
      node->parent->lastChild = node->prevSibling;
    else
      last_ = node->prevSibling;
    node->parent = node->prevSibling = node->nextSibling = nullptr;
  }
};

}  // namespace core

#endif  // CORE_TREE_HPP
