// The walk: each folder opened from its parent's descriptor, watched through
// that descriptor and listed, never through a link.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cerrno>

#include "src/folders/file_io.hpp"
#include "src/folders/watcher_record.hpp"

namespace vantor {

namespace {

// Added through /proc/self/fd/N, a link that must be followed to the folder opened.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
// A folder to watch and list, opened from its parent's descriptor: never a link.
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A folder on the way to one.
constexpr int kStep = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr const char* kMisplacedText = "The watch is not on the folder opened for it: ";
// The names handed to one openat2, well inside PATH_MAX.
constexpr size_t kBeneathText = 3072;

// The folder at `names` (outermost first) below `at`, without following a
// link: many names to one call of the kernel where it can keep the walk
// beneath `at`, else one name a call.
fw::Fd open_beneath(int at, const std::vector<const std::string*>& names) {
  static std::atomic<bool> beneath_works{true};
  fw::Fd fd(::openat(at, ".", kStep));
  size_t i = 0;
  while (i < names.size() && fd.valid()) {
    if (beneath_works) {
      std::string rel;
      size_t j = i;
      for (; j < names.size() && (j == i || rel.size() + 1 + names[j]->size() <= kBeneathText); ++j) {
        if (j > i) rel += '/';
        rel += *names[j];
      }
      open_how how{};
      how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      const long got = ::syscall(SYS_openat2, fd.get(), rel.c_str(), &how, sizeof how);
      if (got >= 0) {
        fd.reset(static_cast<int>(got));
        i = j;
        continue;
      }
      if (errno == ENOSYS || errno == EPERM) beneath_works = false;  // not in this kernel, or filtered
      if (errno != ENOSYS && errno != EPERM && errno != EAGAIN && errno != EXDEV) {
        fd.reset();
        return fd;
      }
    }
    fd.reset(::openat(fd.get(), names[i]->c_str(), kStep));
    ++i;
  }
  return fd;
}

std::string unwatched_text(const DebouncedWatcher::Shared::Unwatched& u) {
  const std::string n = std::to_string(u.count) + (u.count == 1 ? " folder is" : " folders are");
  if (u.error == ENOSPC) {
    return "The limit of inotify watches (fs.inotify.max_user_watches) is reached: " + n +
           " not watched, the first " + u.first;
  }
  if (u.count == 1) return errno_text(u.error) + ": " + u.first;
  return errno_text(u.error) + ": " + n + " not watched, the first " + u.first;
}

}  // namespace

int DebouncedWatcher::Shared::add_watch(int fd, bool& misplaced) {
  misplaced = false;
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  const int wd = hooks.add_watch ? hooks.add_watch(inotify.get(), proc, kWatchMask)
                                 : ::inotify_add_watch(inotify.get(), proc, kWatchMask);
  if (wd < 0) return wd;
  const int own = ::inotify_add_watch(inotify.get(), proc, kWatchMask | IN_MASK_ADD);
  if (own == wd) return wd;
  const auto recorded = [&](int w) { return by_wd.count(w) != 0; };
  if (!recorded(wd)) ::inotify_rm_watch(inotify.get(), wd);
  if (own >= 0 && own != wd && !recorded(own)) ::inotify_rm_watch(inotify.get(), own);
  misplaced = true;
  return -1;
}

fw::Fd DebouncedWatcher::Shared::open_recorded(const Dir& d) const {
  std::vector<const std::string*> names;
  for (const Dir* at = &d; at->parent != nullptr; at = at->parent) names.push_back(&at->name);
  std::reverse(names.begin(), names.end());
  return open_beneath(top_fd.get(), names);
}

int DebouncedWatcher::Shared::watch_at(Dir& parent, const std::string& name) {
  const fw::Fd at = open_recorded(parent);
  if (!at.valid()) return -1;
  const fw::Fd fd(::openat(at.get(), name.c_str(), kOpenFolder));
  if (!fd.valid()) return -1;
  bool misplaced = false;
  const int wd = add_watch(fd.get(), misplaced);
  if (misplaced) errors.push_back(kMisplacedText + utf8::to_valid(path_of(&parent).child(name).text()));
  return wd;
}

void DebouncedWatcher::Shared::not_watched(int error, Dir* d) {
  for (auto& u : unwatched) {
    if (u.error == error) {
      ++u.count;
      return;
    }
  }
  unwatched.push_back({error, 1, text_of(d), errors.size()});
  errors.emplace_back();  // written when delivered, with the count
}

std::vector<std::string> DebouncedWatcher::Shared::take_errors() {
  for (const auto& u : unwatched) errors[u.slot] = unwatched_text(u);
  unwatched.clear();
  return std::exchange(errors, {});
}

void DebouncedWatcher::Shared::note_if_changed(int dirfd, const char* name, Dir* dir, const Walk& walk) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && not_before(st.st_ctim, walk.since)) {
    walk.changed->insert(path_of(dir).child(name));
  }
}

bool DebouncedWatcher::Shared::read_entries(int fd, std::vector<std::pair<std::string, bool>>& out) {
  alignas(8) char buf[32 * 1024];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + off);
      off += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool directory = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        directory = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      out.emplace_back(name, directory);
    }
  }
}

fw::Status DebouncedWatcher::Shared::watch_tree(Dir& d, const Walk& walk) {
  fw::Fd first_parent;  // d's, when d is not a root
  if (d.parent != nullptr) {
    first_parent = open_recorded(*d.parent);
    if (!first_parent.valid()) {
      if (walk.strict) return fw::err(errno_text(errno));
      return {};  // its parent moved or was replaced meanwhile: its notification follows
    }
  }
  FolderDescent descent(d.parent != nullptr ? first_parent.get() : top_fd.get());
  // Below each folder of the descent, the subfolders still to walk.
  std::vector<std::pair<Dir*, std::vector<std::string>>> levels;
  std::vector<std::pair<std::string, bool>> entries;
  Dir* dir = &d;
  int at = d.parent != nullptr ? first_parent.get() : top_fd.get();
  for (;;) {
    if (stopped) break;
    if (dir != nullptr) {
      if (auto visited = visit(d, *dir, at, walk, descent, levels, entries); !visited) return visited;
      dir = nullptr;
    }
    if (levels.empty()) break;
    auto& [parent, pending] = levels.back();
    if (pending.empty()) {
      levels.pop_back();
      descent.leave();
      continue;
    }
    const std::string name = std::move(pending.back());
    pending.pop_back();
    auto it = parent->dirs.find(name);
    if (it == parent->dirs.end()) continue;
    at = descent.deepest();
    if (at < 0) {
      pending.clear();  // moved or replaced meanwhile: its notification follows
      continue;
    }
    dir = it->second.get();
  }
  return {};
}

fw::Status DebouncedWatcher::Shared::visit(Dir& d, Dir& dir, int at, const Walk& walk, FolderDescent& descent,
                 std::vector<std::pair<Dir*, std::vector<std::string>>>& levels,
                 std::vector<std::pair<std::string, bool>>& entries) {
  const std::string& opened_as = dir.parent == nullptr ? std::string(".") : dir.name;
  fw::Fd fd(::openat(at, opened_as.c_str(), kOpenFolder));
  bool misplaced = false;
  const int wd = fd.valid() ? add_watch(fd.get(), misplaced) : -1;
  if (misplaced) {
    std::string text = kMisplacedText + text_of(&dir);
    if (walk.strict) return fw::err(std::move(text));
    errors.push_back(std::move(text));
    return {};
  }
  if (wd < 0) {
    const int error = errno;
    if (walk.strict && &dir == &d) return fw::err(errno_text(error));
    // Gone, or replaced meanwhile (by a link, too).
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) return {};
    if (walk.strict) return fw::err(errno_text(error) + ": " + text_of(&dir));
    not_watched(error, &dir);
    return {};
  }
  if (auto old = by_wd.find(wd); old != by_wd.end() && old->second != &dir) {
    // That one was recorded from this directory by mistake: a walk that
    // came late found this one at its path.
    old->second->wd = -1;
    if (auto q = path_of(old->second)) resync.push_back(std::move(q));
  }
  if (dir.wd >= 0 && dir.wd != wd) by_wd.erase(dir.wd);  // its earlier inode
  by_wd[wd] = &dir;
  dir.wd = wd;
  entries.clear();
  if (!read_entries(fd.get(), entries)) return {};
  std::vector<std::string> below;
  const InternedPath here = walk.report || walk.reconcile ? path_of(&dir) : InternedPath();
  if (!walk.reconcile) {
    for (auto& [key, directory] : entries) {
      if (directory) {
        // Its notification tells what it became.
        if (!dir.files.empty() && dir.files.count(key)) continue;
        auto& sub = dir.dirs[key];
        const bool had = sub != nullptr;
        if (!had) sub = std::make_unique<Dir>(key, &dir);
        if (walk.report) touch(here.child(key), had, true, walk.now);
        if (sub->wd < 0) below.push_back(std::move(key));
      } else {
        if (!dir.dirs.empty() && dir.dirs.count(key)) continue;  // not hashed twice in a folder of files
        const bool had = !dir.files.insert(key).second;
        if (walk.report) touch(here.child(key), had, true, walk.now);
        if (walk.changed != nullptr) note_if_changed(fd.get(), key.c_str(), &dir, walk);
      }
    }
  } else {
    std::unordered_map<std::string, bool> listed(entries.begin(), entries.end());
    std::vector<std::string> stale;
    for (const auto& name : dir.files) {
      if (auto it = listed.find(name); it == listed.end() || it->second) stale.push_back(name);
    }
    for (const auto& [name, sub] : dir.dirs) {
      if (auto it = listed.find(name); it == listed.end() || !it->second) stale.push_back(name);
    }
    for (const auto& name : stale) drop(dir, name, here.child(name), walk.now);
    for (const auto& [name, directory] : listed) {
      touch(here.child(name), holds(dir, name), true, walk.now);  // its content is not known to be the same
      if (directory) {
        auto& sub = dir.dirs[name];
        if (!sub) sub = std::make_unique<Dir>(name, &dir);
        below.push_back(name);
      } else {
        dir.files.insert(name);
      }
    }
  }
  if (below.empty()) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {};
  descent.enter(opened_as, std::move(fd), st);
  levels.emplace_back(&dir, std::move(below));
  return {};
}

}  // namespace vantor
