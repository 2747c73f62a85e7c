#pragma once
// Paths below a watched root, one shared node per path: a record names a path
// at the same cost at any depth, and the text is made only when it is told.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vantor {

class InternedPath {
 public:
  InternedPath() = default;
  // The top of a table of paths: the whole root's text.
  static InternedPath root(std::string text);
  InternedPath(const InternedPath& o) noexcept;
  InternedPath(InternedPath&& o) noexcept;
  InternedPath& operator=(const InternedPath& o) noexcept;
  InternedPath& operator=(InternedPath&& o) noexcept;
  ~InternedPath();

  // The same node for the same name each time, while anything holds it.
  InternedPath child(std::string_view name) const;
  std::string text() const;
  std::string_view name() const;

  // What the holder of the path keeps beside it (the directory recorded there).
  void* tag() const;
  void set_tag(void* tag) const;

  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const InternedPath& o) const { return node_ == o.node_; }
  size_t hash() const { return std::hash<const void*>{}(node_); }
  struct Hash {
    size_t operator()(const InternedPath& p) const { return p.hash(); }
  };

  struct Node;

 private:
  explicit InternedPath(Node* node);
  Node* node_ = nullptr;
};

}  // namespace vantor
