#include "src/folders/folder_descent.hpp"

#include <fcntl.h>

#include <cerrno>

namespace vantor {

namespace {
// A folder on the way to one.
constexpr int kStep = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
}  // namespace

void FolderDescent::enter(std::string name, fw::Fd fd, const struct stat& st) {
  levels_.push_back({std::move(name), std::move(fd), st.st_dev, st.st_ino});
  held_.push_back(levels_.size() - 1);
  thin();
}

void FolderDescent::leave() {
  if (!held_.empty() && held_.back() == levels_.size() - 1) held_.pop_back();
  levels_.pop_back();
  if (lost_ >= levels_.size()) lost_ = SIZE_MAX;
}

int FolderDescent::deepest() {
  const size_t top = levels_.size() - 1;
  if (levels_[top].fd.valid()) return levels_[top].fd.get();
  if (lost_ <= top) {
    errno = ENOENT;
    return -1;
  }
  size_t i = held_.empty() ? 0 : held_.back() + 1;
  int at = held_.empty() ? base_ : levels_[held_.back()].fd.get();
  for (; i <= top; ++i) {
    Level& level = levels_[i];
    fw::Fd fd(::openat(at, level.name.c_str(), kStep));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_dev != level.dev || st.st_ino != level.ino) {
      if (fd.valid()) errno = ENOENT;  // another folder took its name
      lost_ = i;
      return -1;
    }
    level.fd = std::move(fd);
    held_.push_back(i);
    thin();  // never lets go of the one just opened
    at = level.fd.get();
  }
  return at;
}

// Lets go of the held folder whose loss widens the gap around it the least
// for its distance from the deepest, so that going back up costs little more
// than the way down.
void FolderDescent::thin() {
  if (held_.size() <= kHeld) return;
  const size_t top = levels_.size() - 1;
  size_t best = 0;
  size_t best_gap = 0, best_distance = 1;
  for (size_t k = 0; k + 1 < held_.size(); ++k) {
    const size_t below = k == 0 ? 0 : held_[k - 1] + 1;
    const size_t gap = held_[k + 1] - below + 1;
    const size_t distance = top - held_[k] + 1;
    if (k == 0 || gap * best_distance < best_gap * distance) {
      best = k;
      best_gap = gap;
      best_distance = distance;
    }
  }
  levels_[held_[best]].fd.reset();
  held_.erase(held_.begin() + static_cast<long>(best));
}

}  // namespace vantor
