/*
 * Tests the string-keyed red–black tree. `CheckTree` walks the whole tree after inserts and checks
 * that keys are in strict order, that parent links are right, that no red node has a red child and
 * that black heights are equal. It also checks that the node count matches `Size()`. Other tests
 * cover byte-wise key comparison, replacing values, `Clear`, the shape after sorted inserts,
 * agreement with `std::map` over random keys, the text drawing and moves.
 */
#include "redblacktree/redblacktree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace ostrel::redblacktree {
namespace {

using IntTree = Tree<int>;

// Checks every red–black invariant below `n` and returns its black height; records failures.
int CheckNode(const Node<int>* n, const Node<int>* parent, const std::string* lo, const std::string* hi) {
  // A null child counts as one black level, so a leaf's two empty sides always agree.
  if (n == nullptr) return 1;
  EXPECT_EQ(n->Parent, parent) << "parent link of " << n->Key;
  // `lo` and `hi` are the nearest ancestor keys on each side and bound every key in the subtree
  // strictly, so a duplicate key also fails here.
  if (lo) {
    EXPECT_LT(StringComparator(*lo, n->Key), 0) << "order at " << n->Key;
  }
  if (hi) {
    EXPECT_GT(StringComparator(*hi, n->Key), 0) << "order at " << n->Key;
  }
  if (n->color == colorType::red) {
    EXPECT_TRUE(n->Left == nullptr || n->Left->color == colorType::black) << "red-red at " << n->Key;
    EXPECT_TRUE(n->Right == nullptr || n->Right->color == colorType::black) << "red-red at " << n->Key;
  }
  // Going left narrows the upper bound to this key, and going right narrows the lower bound, which
  // carries the order check down to the leaves.
  int left = CheckNode(n->Left, n, lo, &n->Key);
  int right = CheckNode(n->Right, n, &n->Key, hi);
  EXPECT_EQ(left, right) << "black height differs below " << n->Key;
  // The subtree's black height is the left height plus one when this node is black; the right side
  // was already checked to be equal.
  return left + (n->color == colorType::black ? 1 : 0);
}

int CountNodes(const Node<int>* n) { return n == nullptr ? 0 : 1 + CountNodes(n->Left) + CountNodes(n->Right); }

void CheckTree(const IntTree& t) {
  if (t.Root != nullptr) {
    EXPECT_EQ(t.Root->color, colorType::black);
  }
  CheckNode(t.Root, nullptr, nullptr, nullptr);
  // Counting the nodes directly shows that `Size()` is kept right through inserts and
  // replacements.
  EXPECT_EQ(CountNodes(t.Root), t.Size());
}

TEST(StringComparatorTest, ByteOrder) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"", "", 0},
      {"", "a", -1},
      {"a", "", 1},
      {"ab", "abc", -1},
      {"abc", "abd", -1},
      {"abd", "abc", 1},
      {"abc", "abc", 0},
      {"\x80", "\x7f", 1},
      {"z", "\xc3\xa9", -1},
      {"B", "a", -1},
      {std::string("a\0b", 3), "a", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringComparator(c.a, c.b), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

TEST(TreeTest, PutGetReplaceAndClear) {
  auto t = NewWithStringComparator<int>();
  EXPECT_TRUE(t.Empty());
  EXPECT_EQ(t.Get("a"), nullptr);
  t.Put("b", 1);
  t.Put("a", 2);
  t.Put("c", 3);
  ASSERT_NE(t.Get("a"), nullptr);
  EXPECT_EQ(*t.Get("a"), 2);
  EXPECT_EQ(*t.Get("c"), 3);
  EXPECT_EQ(t.Get("d"), nullptr);
  EXPECT_EQ(t.Size(), 3);

  t.Put("a", 20);  // an equal key replaces, the size stays
  EXPECT_EQ(*t.Get("a"), 20);
  EXPECT_EQ(t.Size(), 3);
  CheckTree(t);

  t.Clear();
  EXPECT_TRUE(t.Empty());
  EXPECT_EQ(t.Root, nullptr);
  EXPECT_EQ(t.Get("b"), nullptr);
  t.Put("x", 9);  // usable after Clear
  EXPECT_EQ(*t.Get("x"), 9);
}

TEST(TreeTest, AscendingOneToSevenIsBalanced) {
  IntTree t;
  for (int i = 1; i <= 7; ++i) {
    t.Put(std::to_string(i), i);
    CheckTree(t);
  }
  EXPECT_EQ(t.Size(), 7);
  EXPECT_EQ(t.Root->Key, "2");  // standard insertion cases leave 2 at the root after 1..7
}

TEST(TreeTest, RandomInsertionsKeepInvariantsAndAgreeWithMap) {
  // The fixed seed makes the key sequence repeatable. 3000 puts over at most 1500 distinct keys
  // force many replacements, and the map holds the last value for each key.
  std::mt19937 rng(7);
  IntTree t;
  std::map<std::string, int> want;
  for (int i = 0; i < 3000; ++i) {
    std::string key = std::to_string(rng() % 1500);
    t.Put(key, i);
    want[key] = i;
  }
  CheckTree(t);
  EXPECT_EQ(t.Size(), static_cast<std::ptrdiff_t>(want.size()));
  for (const auto& [k, v] : want) {
    const int* got = t.Get(k);
    ASSERT_NE(got, nullptr) << k;
    EXPECT_EQ(*got, v) << k;
  }
  // `rng() % 1500` never exceeds 1499, so "1500" is never inserted.
  EXPECT_EQ(t.Get("1500"), nullptr);
}

TEST(TreeTest, Drawing) {
  IntTree empty;
  EXPECT_EQ(empty.String(), "RedBlackTree\n");

  IntTree t;
  // In the drawing, right subtrees are printed above their parent and left subtrees below it, with
  // indentation growing by four columns per level.
  for (const char* k : {"a", "b", "c", "d"}) t.Put(k, 0);
  // b is the black root, a and c black children, d a red right child of c.
  EXPECT_EQ(t.String(),
            "RedBlackTree\n"
            "│       ┌── d\n"
            "│   ┌── c\n"
            "└── b\n"
            "    └── a\n");
}

TEST(TreeTest, MoveLeavesSourceEmpty) {
  IntTree a;
  a.Put("k", 1);
  // The moved-from tree must be left empty and still answer lookups.
  IntTree b = std::move(a);
  EXPECT_EQ(*b.Get("k"), 1);
  EXPECT_TRUE(a.Empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.Get("k"), nullptr);
}

}  // namespace
}  // namespace ostrel::redblacktree
