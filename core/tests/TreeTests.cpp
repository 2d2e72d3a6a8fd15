/*
 * Builds small trees of strings, changes them and compares the whole shape as text. describe()
 * shows the nesting by walking each node's children, while preOrder() follows the tree's own
 * iterator, so links and traversal are checked separately. Most tests start from sample(), which
 * returns a fresh five-node tree. Positions come from two kinds of iterator: t.begin() steps in
 * pre-order, Tree::begin(node) steps from sibling to sibling.
 */
#include <core/Tree.hpp>

#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace core {
namespace {

using Tree = tree<std::string>;

// "root(a(a1 a2) b)" in pre-order with the children in brackets.
std::string describe(const Tree::iterator_base& node) {
  std::string text = *node;
  if (node.number_of_children() == 0)
    return text;
  text += "(";
  bool first = true;
  // Recursion goes down through the children and stops at leaves, which return their bare text
  // without brackets.
  for (auto child = Tree::begin(node); child != Tree::end(node); ++child) {
    text += (first ? "" : " ") + describe(child);
    first = false;
  }
  return text + ")";
}

std::string preOrder(const Tree& t) {
  std::string text;
  for (auto it = t.begin(); it != t.end(); ++it)
    text += *it + " ";
  return text;
}

Tree sample() {
  Tree t("root");
  auto a = t.append_child(t.begin(), "a");
  t.append_child(a, "a1");
  t.append_child(a, "a2");
  t.append_child(t.begin(), "b");
  return t;
}

TEST(Tree, AppendAndPreOrder) {
  Tree t = sample();
  EXPECT_EQ(describe(t.begin()), "root(a(a1 a2) b)");
  EXPECT_EQ(preOrder(t), "root a a1 a2 b ");
  EXPECT_EQ(t.size(), 5u);
  // Two pre-order steps from the root pass a and reach a1; the root has depth 0, so a1 has depth
  // 2.
  EXPECT_EQ(Tree::depth(++ ++t.begin()), 2);
}

TEST(Tree, InsertAfterAndErase) {
  Tree t = sample();
  auto a = ++t.begin();
  auto c = t.insert_after(a, "c");
  t.append_child(c, "c1");
  EXPECT_EQ(describe(t.begin()), "root(a(a1 a2) c(c1) b)");

  // erase() removes the whole subtree and returns the next sibling, so a1 and a2 go with a, and c
  // follows. For a last child it returns the parent's end, as checked below.
  auto next = t.erase(a);
  EXPECT_EQ(*next, "c");
  EXPECT_EQ(describe(t.begin()), "root(c(c1) b)");

  // Erasing the last child keeps the parent's end right for later appends.
  auto b = ++Tree::begin(t.begin());
  EXPECT_EQ(t.erase(b), Tree::end(t.begin()));
  t.append_child(t.begin(), "d");
  EXPECT_EQ(describe(t.begin()), "root(c(c1) d)");

  t.erase_children(t.begin());
  EXPECT_EQ(describe(t.begin()), "root");
  t.append_child(t.begin(), "e");
  EXPECT_EQ(describe(t.begin()), "root(e)");
}

TEST(Tree, ReplaceWithCopyOfAnotherSubtree) {
  Tree t = sample();
  Tree other("x");
  auto y = other.append_child(other.begin(), "y");
  other.append_child(y, "y1");

  auto a = ++t.begin();
  // The returned position is that of the copy inside t, not of the source.
  auto placed = t.replace(a, other.begin());
  EXPECT_EQ(*placed, "x");
  EXPECT_EQ(describe(t.begin()), "root(x(y(y1)) b)");
  // The source is untouched.
  EXPECT_EQ(describe(other.begin()), "x(y(y1))");

  // A node replaced by a copy of its own child.
  auto x = ++t.begin();
  // The source lies inside the node being replaced, so it must be copied before the old subtree is
  // freed.
  t.replace(x, Tree::begin(x));
  EXPECT_EQ(describe(t.begin()), "root(y(y1) b)");
}

TEST(Tree, CopiesAreDeep) {
  Tree t = sample();
  Tree sub(++t.begin());
  EXPECT_EQ(describe(sub.begin()), "a(a1 a2)");
  Tree copy = t;
  copy.append_child(copy.begin(), "new");
  *++copy.begin() = "changed";
  EXPECT_EQ(describe(t.begin()), "root(a(a1 a2) b)");
  EXPECT_EQ(describe(copy.begin()), "root(changed(a1 a2) b new)");

  Tree moved = std::move(copy);
  EXPECT_TRUE(copy.empty());
  // The five sample nodes plus "new"; the move carries them over and leaves the source empty.
  EXPECT_EQ(moved.size(), 6u);
}

TEST(Tree, SortIsStableAndOptionallyDeep) {
  Tree t("root");
  for (const char* name : {"b2", "a", "b1", "c"}) {
    auto child = t.append_child(t.begin(), name);
    t.append_child(child, "z");
    t.append_child(child, "y");
  }
  // Compare by first letter only, so "b2" and "b1" are equal and keep their order.
  auto byFirstLetter = [](const std::string& l, const std::string& r) { return l[0] < r[0]; };
  // Without the third argument only the direct children are ordered, so each z still stands before
  // its y.
  t.sort(t.begin(), byFirstLetter);
  EXPECT_EQ(describe(t.begin()), "root(a(z y) b2(z y) b1(z y) c(z y))");
  t.sort(t.begin(), byFirstLetter, true);
  EXPECT_EQ(describe(t.begin()), "root(a(y z) b2(y z) b1(y z) c(y z))");
  t.append_child(t.begin(), "0");
  // The default order compares whole strings, and the digit "0" sorts before letters, so the last
  // child moves to the front.
  t.sort(t.begin());
  EXPECT_EQ(*Tree::begin(t.begin()), "0");
}

TEST(Tree, SiblingsBothWays) {
  Tree t = sample();
  // A sibling step skips a1 and a2 and lands on b, where a pre-order step from a would reach a1.
  auto b = ++Tree::begin(t.begin());
  EXPECT_EQ(*b, "b");
  auto a = b--;
  EXPECT_EQ(*a, "b");
  EXPECT_EQ(*b, "a");
  // Stepping back from the first child gives an invalid position rather than an exception; only
  // null iterators throw, as the next test shows.
  EXPECT_FALSE(Tree::is_valid(--b));
}

TEST(Tree, NavigationErrors) {
  Tree t = sample();
  try {
    Tree::parent(t.begin());
    ADD_FAILURE() << "no error above the head";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "tree: attempt to navigate up past head node.");
  }
  EXPECT_EQ(*Tree::parent(++t.begin()), "root");
  // A default-constructed iterator points at no node, and moving it or using it as a parent must
  // throw.
  Tree::iterator none;
  try {
    ++none;
    ADD_FAILURE() << "no error from a null position";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "tree: attempt to navigate from null iterator.");
  }
  Tree::sibling_iterator noSibling;
  EXPECT_THROW(--noSibling, std::logic_error);
  EXPECT_THROW(t.append_child(none, "x"), std::logic_error);
  EXPECT_THROW(Tree::parent(none), std::logic_error);
}

}  // namespace
}  // namespace core
