#pragma once
// The folders a walk is inside, from the one it began at down to the one it is
// reading, with a bounded number of descriptors held whatever the depth.
#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "framework/fd.hpp"

namespace vantor {

class FolderDescent {
 public:
  // At most this many of the folders keep their descriptor, spaced more widely
  // the farther they lie above the deepest.
  static constexpr size_t kHeld = 16;

  // `base` (not owned) is where the first folder is opened from.
  explicit FolderDescent(int base) : base_(base) {}

  bool empty() const { return levels_.empty(); }
  // A folder opened as `fd` by `name` from the deepest one (the first: from base).
  void enter(std::string name, fw::Fd fd, const struct stat& st);
  void leave();
  // The deepest folder's descriptor. One let go is opened again from the
  // nearest held above it, name by name without following links, and must
  // still be the same folder; -1 (errno set) when it no longer is.
  int deepest();
  size_t held() const { return held_.size(); }

 private:
  struct Level {
    std::string name;
    fw::Fd fd;
    dev_t dev;
    ino_t ino;
  };
  void thin();

  int base_;
  std::vector<Level> levels_;
  std::vector<size_t> held_;  // levels with a descriptor, ascending
  size_t lost_ = SIZE_MAX;    // the first level found to be another folder now
};

}  // namespace vantor
