/*
 * Interns paths as a tree of reference-counted nodes. Each InternedPath handle holds one reference
 * on its node, and each node holds one on its parent, so a child keeps its whole chain of
 * ancestors alive. child() looks the name up in the parent's map before creating a node, so equal
 * names under one parent share a node, and handles compare and hash by node address. When the last
 * reference drops, release erases the node from its parent's map and continues upward.
 */
#include "src/folders/interned_path.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

namespace vantor {

struct InternedPath::Node {
  Node(Node* p, std::string n) : parent(p), name(std::move(n)) {}
  Node* parent;  // holds one reference on it
  std::string name;
  size_t refs = 0;
  void* tag = nullptr;
  std::unordered_map<std::string_view, Node*> children;  // the views are the children's names
};

namespace {

// Each freed node gives back the reference it held on its parent, so the loop climbs until it
// reaches a node that is still referenced, or passes the root.
void release(InternedPath::Node* n) {
  // A loop, not a recursion: a chain of paths may be thousands deep.
  while (n != nullptr && --n->refs == 0) {
    InternedPath::Node* const parent = n->parent;
    if (parent != nullptr) parent->children.erase(n->name);
    delete n;
    n = parent;
  }
}

}  // namespace

InternedPath::InternedPath(Node* node) : node_(node) {
  if (node_ != nullptr) ++node_->refs;
}

InternedPath InternedPath::root(std::string text) {
  return InternedPath(new Node(nullptr, std::move(text)));
}

InternedPath::InternedPath(const InternedPath& o) noexcept : InternedPath(o.node_) {}

InternedPath::InternedPath(InternedPath&& o) noexcept : node_(std::exchange(o.node_, nullptr)) {}

InternedPath& InternedPath::operator=(const InternedPath& o) noexcept {
  // The increment comes before the release, so self-assignment never frees a node that is still
  // held.
  if (o.node_ != nullptr) ++o.node_->refs;
  release(std::exchange(node_, o.node_));
  return *this;
}

InternedPath& InternedPath::operator=(InternedPath&& o) noexcept {
  if (this != &o) release(std::exchange(node_, std::exchange(o.node_, nullptr)));
  return *this;
}

InternedPath::~InternedPath() { release(node_); }

InternedPath InternedPath::child(std::string_view name) const {
  if (auto it = node_->children.find(name); it != node_->children.end()) return InternedPath(it->second);
  auto* n = new Node(node_, std::string(name));
  // This is the new child's reference on its parent, which release gives back when the child dies.
  ++node_->refs;
  node_->children.emplace(n->name, n);
  return InternedPath(n);
}

std::string InternedPath::text() const {
  if (node_ == nullptr) return {};
  std::vector<const Node*> chain;
  size_t size = 0;
  for (const Node* n = node_; n != nullptr; n = n->parent) {
    chain.push_back(n);
    size += n->name.size() + 1;
  }
  std::string out;
  out.reserve(size);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // A separator goes between names, except after text already ending in '/': a root "/" followed
    // by "a" gives "/a", not "//a".
    if (it != chain.rbegin() && (out.empty() || out.back() != '/')) out += '/';
    out += (*it)->name;
  }
  return out;
}

std::string_view InternedPath::name() const { return node_->name; }

void* InternedPath::tag() const { return node_->tag; }

void InternedPath::set_tag(void* tag) const { node_->tag = tag; }

}  // namespace vantor
