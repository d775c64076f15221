// An ordered map from text keys to values: a red–black tree ordered by a comparator
// (StringComparator, byte order, for every tree of the rule filter). Insertion and look-up
// only; there is no removal of single keys.
//
// The tree takes no lock: concurrent readers are safe, a writer must not run beside readers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::redblacktree {

// Compares two texts byte by byte as unsigned values; the shorter text is smaller when one is
// a prefix of the other. Returns -1, 0 or 1.
int StringComparator(std::string_view a, std::string_view b) noexcept;

using Comparator = int (*)(std::string_view, std::string_view) noexcept;

enum class colorType : unsigned char { black = 1, red = 2 };

template <class V>
struct Node {
  std::string Key;
  V Value;
  colorType color = colorType::red;
  Node* Left = nullptr;
  Node* Right = nullptr;
  Node* Parent = nullptr;

  // The node's key as text.
  const std::string& String() const noexcept { return Key; }
};

template <class V>
class Tree {
 public:
  using NodeType = Node<V>;

  explicit Tree(Comparator comparator = StringComparator) : Comparator_(comparator) {}
  ~Tree() { Clear(); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  Tree(Tree&& o) noexcept
      : Root(std::exchange(o.Root, nullptr)), size_(std::exchange(o.size_, 0)), Comparator_(o.Comparator_) {}
  Tree& operator=(Tree&& o) noexcept {
    if (this != &o) {
      Clear();
      Root = std::exchange(o.Root, nullptr);
      size_ = std::exchange(o.size_, 0);
      Comparator_ = o.Comparator_;
    }
    return *this;
  }

  // Inserts `key`, or replaces the key and value of the entry with an equal key.
  void Put(std::string key, V value) {
    if (Root == nullptr) {
      Root = new NodeType{std::move(key), std::move(value), colorType::red};
      size_ = 1;
      insertCase1(Root);
      return;
    }
    NodeType* node = Root;
    for (;;) {
      int c = Comparator_(key, node->Key);
      if (c == 0) {
        node->Key = std::move(key);
        node->Value = std::move(value);
        return;
      }
      NodeType*& next = c < 0 ? node->Left : node->Right;
      if (next == nullptr) {
        next = new NodeType{std::move(key), std::move(value), colorType::red};
        next->Parent = node;
        ++size_;
        insertCase1(next);
        return;
      }
      node = next;
    }
  }

  // The value stored under `key`, or nullptr when there is none.
  const V* Get(std::string_view key) const noexcept {
    const NodeType* node = lookup(key);
    return node ? &node->Value : nullptr;
  }

  // Number of keys held.
  std::ptrdiff_t Size() const noexcept { return size_; }
  bool Empty() const noexcept { return size_ == 0; }

  // Drops every node.
  void Clear() noexcept {
    destroy(Root);
    Root = nullptr;
    size_ = 0;
  }

  // "RedBlackTree\n" followed by the tree drawn sideways, right subtree on top.
  std::string String() const {
    std::string out = "RedBlackTree\n";
    if (Root != nullptr) output(Root, "", true, out);
    return out;
  }

  NodeType* Root = nullptr;

 private:
  std::ptrdiff_t size_ = 0;
  Comparator Comparator_;

  const NodeType* lookup(std::string_view key) const noexcept {
    const NodeType* node = Root;
    while (node != nullptr) {
      int c = Comparator_(key, node->Key);
      if (c == 0) return node;
      node = c < 0 ? node->Left : node->Right;
    }
    return nullptr;
  }

  static void destroy(NodeType* node) noexcept {
    // Iterative post-order free, so a deep tree cannot exhaust the stack.
    while (node != nullptr) {
      if (node->Left != nullptr) {
        node = std::exchange(node->Left, nullptr);
      } else if (node->Right != nullptr) {
        node = std::exchange(node->Right, nullptr);
      } else {
        NodeType* parent = node->Parent;
        delete node;
        node = parent;
      }
    }
  }

  static void output(const NodeType* node, const std::string& prefix, bool isTail, std::string& out) {
    if (node->Right != nullptr) output(node->Right, prefix + (isTail ? "│   " : "    "), false, out);
    out += prefix;
    out += isTail ? "└── " : "┌── ";
    out += node->String();
    out += '\n';
    if (node->Left != nullptr) output(node->Left, prefix + (isTail ? "    " : "│   "), true, out);
  }

  static colorType nodeColor(const NodeType* n) noexcept { return n == nullptr ? colorType::black : n->color; }
  static NodeType* grandparent(NodeType* n) noexcept {
    return (n != nullptr && n->Parent != nullptr) ? n->Parent->Parent : nullptr;
  }
  static NodeType* uncle(NodeType* n) noexcept {
    NodeType* g = grandparent(n);
    if (g == nullptr) return nullptr;
    return n->Parent == g->Left ? g->Right : g->Left;
  }

  void replaceNode(NodeType* old, NodeType* replacement) noexcept {
    if (old->Parent == nullptr) {
      Root = replacement;
    } else if (old == old->Parent->Left) {
      old->Parent->Left = replacement;
    } else {
      old->Parent->Right = replacement;
    }
    if (replacement != nullptr) replacement->Parent = old->Parent;
  }

  void rotateLeft(NodeType* node) noexcept {
    NodeType* right = node->Right;
    replaceNode(node, right);
    node->Right = right->Left;
    if (right->Left != nullptr) right->Left->Parent = node;
    right->Left = node;
    node->Parent = right;
  }

  void rotateRight(NodeType* node) noexcept {
    NodeType* left = node->Left;
    replaceNode(node, left);
    node->Left = left->Right;
    if (left->Right != nullptr) left->Right->Parent = node;
    left->Right = node;
    node->Parent = left;
  }

  // The standard insertion cases; the loop stands for the repeat from the grandparent.
  void insertCase1(NodeType* node) noexcept {
    for (;;) {
      if (node->Parent == nullptr) {  // case 1
        node->color = colorType::black;
        return;
      }
      if (nodeColor(node->Parent) == colorType::black) return;  // case 2
      NodeType* u = uncle(node);
      if (nodeColor(u) == colorType::red) {  // case 3
        node->Parent->color = colorType::black;
        u->color = colorType::black;
        NodeType* g = grandparent(node);
        g->color = colorType::red;
        node = g;
        continue;
      }
      // case 4
      NodeType* g = grandparent(node);
      if (node == node->Parent->Right && node->Parent == g->Left) {
        rotateLeft(node->Parent);
        node = node->Left;
      } else if (node == node->Parent->Left && node->Parent == g->Right) {
        rotateRight(node->Parent);
        node = node->Right;
      }
      // case 5
      node->Parent->color = colorType::black;
      g = grandparent(node);
      g->color = colorType::red;
      if (node == node->Parent->Left && node->Parent == g->Left) {
        rotateRight(g);
      } else if (node == node->Parent->Right && node->Parent == g->Right) {
        rotateLeft(g);
      }
      return;
    }
  }
};

// An empty tree ordered by StringComparator.
template <class V>
Tree<V> NewWithStringComparator() {
  return Tree<V>(StringComparator);
}

}  // namespace ostrel::redblacktree
