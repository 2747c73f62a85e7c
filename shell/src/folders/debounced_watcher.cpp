#include "src/folders/debounced_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "framework/fd.hpp"
#include "src/folders/file_io.hpp"
#include "src/utf8_text.hpp"

namespace vantor {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Added through /proc/self/fd/N, a link that must be followed to the folder opened.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
// A folder to watch and list, opened from its parent's descriptor: never a link.
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A folder on the way to one.
constexpr int kStep = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A read that left room for the largest event emptied the kernel's queue.
constexpr size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;
constexpr const char* kOverflowText =
    "Too many file-system notifications at once; the folder was read again for what they missed.";
// Both halves of a rename are queued together by the kernel; a half left alone
// this long is a move across the watched tree's edge.
constexpr auto kMovePairing = std::chrono::milliseconds(10);

std::string join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Of the clock file status times come from, so that a change made after it
// never carries an earlier time.
timespec coarse_now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return t;
}

bool not_before(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

// A folder being listed, kept open while its subfolders are opened from it.
class Listing {
 public:
  explicit Listing(DIR* dir) : dir_(dir) {}
  ~Listing() { ::closedir(dir_); }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  DIR* get() const { return dir_; }
  int fd() const { return ::dirfd(dir_); }

 private:
  DIR* dir_;
};

// The inode of each watch of an inotify instance, as the kernel reports it.
std::unordered_map<int, unsigned long> watched_inodes(int inotify_fd) {
  std::unordered_map<int, unsigned long> out;
  char name[64];
  std::snprintf(name, sizeof name, "/proc/self/fdinfo/%d", inotify_fd);
  std::FILE* info = std::fopen(name, "re");
  if (info == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, info) != nullptr) {
    unsigned wd = 0;
    unsigned long ino = 0;
    if (std::sscanf(line, "inotify wd:%x ino:%lx", &wd, &ino) == 2) out[static_cast<int>(wd)] = ino;
  }
  std::fclose(info);
  return out;
}

// Folders that could not be watched for one reason, told once per delivery.
struct Unwatched {
  int error;
  size_t count;
  std::string first;
  size_t slot;  // its place among the errors
};

std::string unwatched_text(const Unwatched& u) {
  const std::string n = std::to_string(u.count) + (u.count == 1 ? " folder is" : " folders are");
  if (u.error == ENOSPC) {
    return "The limit of inotify watches (fs.inotify.max_user_watches) is reached: " + n +
           " not watched, the first " + u.first;
  }
  if (u.count == 1) return errno_text(u.error) + ": " + u.first;
  return errno_text(u.error) + ": " + n + " not watched, the first " + u.first;
}

// How a walk treats what it finds.
struct Walk {
  // Everything found counts as new (it may have appeared before its directory
  // was watched), touched at `now`, the time of the notification that led here.
  bool report = false;
  bool strict = false;  // the first failure ends the walk and is its answer
  // What is recorded below the directory is made to match what is on disk, for
  // a directory whose recorded content may belong to another.
  bool reconcile = false;
  std::chrono::steady_clock::time_point now{};
  // When set, each file whose status changed since `since` is noted there.
  std::unordered_set<std::string>* changed = nullptr;
  timespec since{};
};

}  // namespace

struct DebouncedWatcher::Shared {
  // What the tree holds as far as the notifications tell: settling compares a
  // path's state before and after, so no sequence of events can hide a change.
  struct Dir {
    Dir(std::string n, Dir* p) : name(std::move(n)), parent(p) {}
    std::string name;  // the whole root path for the top
    Dir* parent;
    int wd = -1;
    std::unordered_map<std::string, std::unique_ptr<Dir>> dirs;
    std::unordered_set<std::string> files;
  };
  // A path touched since it was last delivered.
  struct Touch {
    uint64_t seq = 0;  // of its first event
    Clock::time_point last;
    bool before = false, now = false;  // whether it existed
    std::string renamed_to;            // left by a rename to there, nothing since
    std::string came_from;             // arrived by a rename from there, not gone since
    // The other end of a rename, even once touched again: the two settle in one
    // delivery, so a rename is never split by whatever followed it.
    std::string paired;
  };
  // The first half of a rename, waiting for the second.
  struct Move {
    std::string path;
    std::unique_ptr<Dir> dir;  // the subtree, when a directory
    bool file = false;
    Clock::time_point at;
  };

  // What one read of the descriptor gave.
  struct Chunk {
    Clock::time_point at;
    timespec emptied;  // the queue was empty at some moment after this, before the read
    std::vector<char> bytes;
  };

  Clock::duration timeout, tick;
  Callback callback;
  WatcherHooks hooks;
  fw::Fd inotify, wake;
  std::atomic<bool> stopped{false};
  timespec emptied{};  // of the notification thread: see Chunk

  // The notification thread only fills this, so that it keeps draining the
  // kernel's queue however long the merge or a delivery takes.
  std::mutex inbox_mutex;
  std::vector<Chunk> inbox;
  std::vector<std::string> read_errors;

  std::mutex mutex;  // everything below
  std::condition_variable cv;
  fw::Fd top_fd;  // the root, where every folder is opened from
  std::unique_ptr<Dir> top;
  std::unordered_map<int, Dir*> by_wd;
  std::unordered_map<std::string, Touch> touched;
  std::unordered_map<uint32_t, Move> moves;
  std::vector<std::string> errors;
  std::vector<Unwatched> unwatched;  // since the last delivery
  std::vector<std::string> resync;   // directories to walk again
  std::vector<std::pair<int, ino_t>> unverified;  // watches added, with the inode opened
  bool rescan_due = false;  // notifications were dropped
  timespec rescan_since{};  // and none before this
  uint64_t next_seq = 0;

  // ---- The tree.

  // Nothing for a subtree cut off by the first half of a rename.
  std::optional<std::string> path_of(const Dir* d) const {
    std::vector<const std::string*> names;
    for (; d != top.get(); d = d->parent) {
      if (d == nullptr) return std::nullopt;
      names.push_back(&d->name);
    }
    std::string out = top->name;
    for (auto it = names.rbegin(); it != names.rend(); ++it) out = join(out, **it);
    return out;
  }

  static bool holds(const Dir& d, const std::string& name) {
    return d.files.count(name) != 0 || d.dirs.count(name) != 0;
  }

  Touch& touch(const std::string& p, bool before, bool now, Clock::time_point t) {
    auto [it, fresh] = touched.try_emplace(p);
    Touch& r = it->second;
    if (fresh) {
      r.seq = next_seq++;
      r.before = before;
    }
    r.now = now;
    r.last = t;
    r.renamed_to.clear();
    if (!now) r.came_from.clear();
    return r;
  }

  // Every path below d (itself at p), parents before children.
  template <class F>
  static void each_below(const Dir& d, const std::string& p, F&& f) {
    for (const auto& name : d.files) f(join(p, name));
    for (const auto& [name, sub] : d.dirs) {
      const std::string q = join(p, name);
      f(q);
      each_below(*sub, q, f);
    }
  }

  void unwatch(Dir& d) {
    if (d.wd >= 0) {
      ::inotify_rm_watch(inotify.get(), d.wd);
      by_wd.erase(d.wd);
      d.wd = -1;
    }
    for (auto& [name, sub] : d.dirs) unwatch(*sub);
  }

  // The entry is gone, with everything below it.
  void drop(Dir& parent, const std::string& name, const std::string& p, Clock::time_point t) {
    if (parent.files.erase(name)) {
      touch(p, true, false, t);
    } else if (auto it = parent.dirs.find(name); it != parent.dirs.end()) {
      touch(p, true, false, t);
      each_below(*it->second, p, [&](const std::string& q) { touch(q, true, false, t); });
      unwatch(*it->second);
      parent.dirs.erase(it);
    }
  }

  // A new entry: created, or moved in from outside the tree.
  void arrive(Dir& parent, const std::string& name, const std::string& p, bool directory,
              Clock::time_point t) {
    const bool was_dir = parent.dirs.count(name) != 0, was_file = parent.files.count(name) != 0;
    if ((directory && was_file) || (!directory && was_dir)) drop(parent, name, p, t);
    const bool had = directory ? was_dir : was_file;
    if (!directory) {
      touch(p, had, true, t);
      parent.files.insert(name);
      return;
    }
    if (was_dir && parent.dirs[name]->wd >= 0) {
      // The same directory (a walk found it first) keeps its watch descriptor.
      if (watch_at(parent, name) == parent.dirs[name]->wd) {
        touch(p, true, true, t);
        return;
      }
      drop(parent, name, p, t);  // another one took its place
    }
    touch(p, had, true, t);
    auto& sub = parent.dirs[name];
    if (!sub) sub = std::make_unique<Dir>(name, &parent);
    (void)watch_tree(*sub, p, Walk{.report = true, .now = t});
  }

  Move leave(Dir& parent, const std::string& name, const std::string& p, Clock::time_point t) {
    Move m{p, nullptr, false, t};
    if (parent.files.erase(name)) {
      m.file = true;
      touch(p, true, false, t);
    } else if (auto it = parent.dirs.find(name); it != parent.dirs.end()) {
      m.dir = std::move(it->second);
      parent.dirs.erase(it);
      m.dir->parent = nullptr;
      touch(p, true, false, t);
      each_below(*m.dir, p, [&](const std::string& q) { touch(q, true, false, t); });
    }
    return m;
  }

  // The second half of a rename inside the tree.
  void land(Dir& parent, const std::string& name, const std::string& p, bool directory, Move m,
            Clock::time_point t) {
    if (!m.file && !m.dir) {  // nothing was known at the old name
      arrive(parent, name, p, directory, t);
      return;
    }
    const bool had = holds(parent, name);
    if (had) drop(parent, name, p, t);  // replaced
    Touch& arrived = touch(p, had, true, t);
    arrived.came_from = arrived.paired = m.path;
    if (auto it = touched.find(m.path); it != touched.end()) {
      it->second.paired = p;
      if (!it->second.now) it->second.renamed_to = p;
    }
    if (m.file) {
      parent.files.insert(name);
      return;
    }
    Dir& sub = *m.dir;
    sub.name = name;
    sub.parent = &parent;
    parent.dirs[name] = std::move(m.dir);
    each_below(sub, p, [&](const std::string& q) { touch(q, false, true, t); });
    watch_unreached(sub, p, t);
  }

  // Watches every directory below d (at p, d included) that a walk could not
  // reach, such as one made in d while d's old name led elsewhere. What is
  // recorded there is made to match the disk: a directory without a watch may
  // have lost it to a walk that found it at another name first, and the
  // notifications sent to that watch since are not read.
  void watch_unreached(Dir& d, const std::string& p, Clock::time_point t) {
    if (d.wd < 0) {
      (void)watch_tree(d, p, Walk{.report = true, .reconcile = true, .now = t});
      return;
    }
    for (auto& [name, sub] : d.dirs) watch_unreached(*sub, join(p, name), t);
  }

  // First halves left alone: moved out of the tree.
  void flush_moves(Clock::time_point now) {
    for (auto it = moves.begin(); it != moves.end();) {
      if (now - it->second.at >= kMovePairing) {
        if (it->second.dir) unwatch(*it->second.dir);
        it = moves.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const inotify_event& ev, Clock::time_point t, const timespec& emptied_before) {
    if (ev.mask & IN_Q_OVERFLOW) {
      errors.push_back(kOverflowText);
      // What was dropped happened after the queue was last empty.
      if (!rescan_due || !not_before(emptied_before, rescan_since)) rescan_since = emptied_before;
      rescan_due = true;
      return;
    }
    auto it = by_wd.find(ev.wd);
    if (it == by_wd.end()) return;
    Dir& dir = *it->second;
    if (ev.mask & IN_IGNORED) {
      by_wd.erase(it);
      if (dir.wd == ev.wd) {
        dir.wd = -1;
        // Its directory is gone: its removal follows, unless what is recorded
        // here was another's.
        if (auto q = path_of(&dir)) resync.push_back(std::move(*q));
      }
      return;
    }
    if (ev.len == 0 || ev.name[0] == '\0') return;  // about the directory itself
    const auto base = path_of(&dir);
    if (!base) return;  // cut off, on its way out
    const std::string name = ev.name;
    const std::string path = join(*base, name);
    const bool directory = (ev.mask & IN_ISDIR) != 0;
    if (ev.mask & IN_MOVED_FROM) {
      moves[ev.cookie] = leave(dir, name, path, t);
    } else if (ev.mask & IN_MOVED_TO) {
      if (auto m = moves.find(ev.cookie); m != moves.end()) {
        Move move = std::move(m->second);
        moves.erase(m);
        land(dir, name, path, directory, std::move(move), t);
      } else {
        arrive(dir, name, path, directory, t);
      }
    } else if (ev.mask & IN_CREATE) {
      arrive(dir, name, path, directory, t);
    } else if (ev.mask & IN_DELETE) {
      drop(dir, name, path, t);
    } else if (!directory && (ev.mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE))) {
      if (dir.dirs.count(name)) drop(dir, name, path, t);
      const bool had = !dir.files.insert(name).second;
      touch(path, had, true, t);
    }
  }

  // ---- Settling.

  static std::optional<FsEventKind> settled_kind(const Touch& r) {
    if (r.before && r.now) return FsEventKind::Modify;
    if (r.now) return FsEventKind::Create;
    if (r.before) return FsEventKind::Remove;
    return std::nullopt;  // came and went
  }

  std::vector<FsEvent> take_settled(Clock::time_point now) {
    const auto quiet = [&](const Touch& r) { return now - r.last >= timeout; };
    const auto paired_quiet = [&](const Touch& r) {
      if (r.paired.empty()) return true;
      auto it = touched.find(r.paired);
      return it == touched.end() || quiet(it->second);
    };
    // The other end of a rename both ends of which are still what it made them.
    const auto partner = [&](const std::string& p, const Touch& r) -> Touch* {
      if (!r.renamed_to.empty()) {
        auto it = touched.find(r.renamed_to);
        if (it != touched.end() && it->second.came_from == p) return &it->second;
      } else if (!r.came_from.empty()) {
        auto it = touched.find(r.came_from);
        if (it != touched.end() && it->second.renamed_to == p) return &it->second;
      }
      return nullptr;
    };
    // Taken out once all are judged, the partners' records being needed until then; the
    // paths move into the events.
    struct Due {
      uint64_t seq;
      std::unordered_map<std::string, Touch>::iterator at;
      FsEventKind kind;
    };
    std::vector<Due> settled;
    std::vector<std::unordered_map<std::string, Touch>::iterator> untold;
    for (auto it = touched.begin(); it != touched.end(); ++it) {
      const auto& [p, r] = *it;
      if (!quiet(r) || !paired_quiet(r)) continue;
      const Touch* other = partner(p, r);
      if (other != nullptr && !quiet(*other)) continue;  // the pair settles together
      if (other != nullptr && !r.renamed_to.empty() && r.before && !r.now && other->now) {
        settled.push_back({r.seq, it, FsEventKind::Rename});
      } else if (other != nullptr && !r.came_from.empty() && other->before && !other->now && r.now) {
        untold.push_back(it);  // told by the other end
      } else if (auto kind = settled_kind(r)) {
        settled.push_back({r.seq, it, *kind});
      } else {
        untold.push_back(it);
      }
    }
    for (const auto& it : untold) touched.erase(it);
    std::sort(settled.begin(), settled.end(), [](const Due& a, const Due& b) { return a.seq < b.seq; });
    std::vector<FsEvent> out;
    out.reserve(settled.size());
    for (const Due& due : settled) {
      auto node = touched.extract(due.at);
      FsEvent& e = out.emplace_back(FsEvent{due.kind, {}});
      e.paths.emplace_back(std::move(node.key()));
      if (due.kind == FsEventKind::Rename) e.paths.emplace_back(std::move(node.mapped().renamed_to));
    }
    return out;
  }

  // ---- Watches.

  // Through the descriptor, so the watch is on exactly the folder opened.
  int add_watch(int fd) {
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    const int wd = hooks.add_watch ? hooks.add_watch(inotify.get(), proc, kWatchMask)
                                   : ::inotify_add_watch(inotify.get(), proc, kWatchMask);
    if (wd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0) unverified.emplace_back(wd, st.st_ino);
    }
    return wd;
  }

  // d as the record names it, reached from the root one folder at a time
  // without following links; invalid, with errno set, when the names no
  // longer lead there.
  fw::Fd open_recorded(const Dir& d) const {
    std::vector<const std::string*> names;
    for (const Dir* at = &d; at->parent != nullptr; at = at->parent) names.push_back(&at->name);
    fw::Fd fd(::openat(top_fd.get(), ".", kStep));
    for (auto it = names.rbegin(); it != names.rend() && fd.valid(); ++it) {
      fd.reset(::openat(fd.get(), (*it)->c_str(), kStep));
    }
    return fd;
  }

  // The watch of the directory now at name in parent, or -1.
  int watch_at(const Dir& parent, const std::string& name) {
    const fw::Fd at = open_recorded(parent);
    if (!at.valid()) return -1;
    const fw::Fd fd(::openat(at.get(), name.c_str(), kOpenFolder));
    return fd.valid() ? add_watch(fd.get()) : -1;
  }

  void not_watched(int error, const std::string& path) {
    for (auto& u : unwatched) {
      if (u.error == error) {
        ++u.count;
        return;
      }
    }
    unwatched.push_back({error, 1, utf8::path_text(path), errors.size()});
    errors.emplace_back();  // written when delivered, with the count
  }

  std::vector<std::string> take_errors() {
    for (const auto& u : unwatched) errors[u.slot] = unwatched_text(u);
    unwatched.clear();
    return std::exchange(errors, {});
  }

  // Each watch added since the last check must be on the folder that was
  // opened for it: the kernel's word on its inode is compared with the folder's.
  std::vector<std::string> verify_watches() {
    if (unverified.empty()) return {};
    const auto inodes = watched_inodes(inotify.get());
    std::vector<std::string> wrong;
    for (const auto& [wd, ino] : std::exchange(unverified, {})) {
      const auto it = inodes.find(wd);
      if (it == inodes.end() || it->second == ino) continue;  // removed since, or right
      ::inotify_rm_watch(inotify.get(), wd);
      std::string where;
      if (auto d = by_wd.find(wd); d != by_wd.end()) {
        if (d->second->wd == wd) d->second->wd = -1;
        if (auto q = path_of(d->second)) where = std::move(*q);
        by_wd.erase(d);
      }
      wrong.push_back("The watch is not on the folder opened for it: " + utf8::path_text(where));
    }
    return wrong;
  }

  // Notes the file name in the folder at `path` when its status changed since the walk's time.
  static void note_if_changed(int dirfd, const char* name, const std::string& path, const Walk& walk) {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && not_before(st.st_ctim, walk.since)) {
      walk.changed->insert(join(path, name));
    }
  }

  // Watches d (at p) and every directory below it and records what is in
  // them. Each directory is opened from its parent's descriptor (d from the
  // root's, through the names the record holds), never through a link.
  fw::Status watch_tree(Dir& d, const std::string& p, const Walk& walk) {
    fw::Fd first_parent;  // d's, when d is not a root
    if (d.parent != nullptr) {
      first_parent = open_recorded(*d.parent);
      if (!first_parent.valid()) {
        if (walk.strict) return fw::err(errno_text(errno));
        return {};  // its parent moved or was replaced meanwhile: its notification follows
      }
    }
    struct Step {
      std::shared_ptr<Listing> parent;  // none for d
      Dir* dir;
      std::string path;
    };
    std::vector<Step> stack;
    stack.push_back({nullptr, &d, p});
    while (!stack.empty() && !stopped) {
      Step step = std::move(stack.back());
      stack.pop_back();
      Dir* const dir = step.dir;
      const std::string& path = step.path;
      const int at = step.parent ? step.parent->fd() : d.parent ? first_parent.get() : top_fd.get();
      fw::Fd fd(::openat(at, dir->parent == nullptr ? "." : dir->name.c_str(), kOpenFolder));
      const int wd = fd.valid() ? add_watch(fd.get()) : -1;
      if (wd < 0) {
        const int error = errno;
        if (walk.strict && dir == &d) return fw::err(errno_text(error));
        // Gone, or replaced meanwhile (by a link, too).
        if (error == ENOENT || error == ENOTDIR || error == ELOOP) continue;
        if (walk.strict) return fw::err(errno_text(error) + ": " + utf8::path_text(path));
        not_watched(error, path);
        continue;
      }
      if (auto old = by_wd.find(wd); old != by_wd.end() && old->second != dir) {
        // That one was recorded from this directory by mistake: a walk that
        // came late found this one at its path.
        old->second->wd = -1;
        if (auto q = path_of(old->second)) resync.push_back(std::move(*q));
      }
      if (dir->wd >= 0 && dir->wd != wd) by_wd.erase(dir->wd);  // its earlier inode
      by_wd[wd] = dir;
      dir->wd = wd;
      DIR* const opened = ::fdopendir(fd.get());
      if (opened == nullptr) continue;
      fd.release();
      const auto listing = std::make_shared<Listing>(opened);
      std::unordered_map<std::string, bool> listed;  // name -> is a directory, when reconciling
      while (const dirent* entry = ::readdir(listing->get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st {};
          directory = ::fstatat(listing->fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISDIR(st.st_mode);
        }
        std::string key(name);
        if (walk.reconcile) {
          listed.emplace(std::move(key), directory);
          continue;
        }
        if (directory) {
          // Its notification tells what it became.
          if (!dir->files.empty() && dir->files.count(key)) continue;
          auto& sub = dir->dirs[key];
          const bool had = sub != nullptr;
          if (!had) sub = std::make_unique<Dir>(key, dir);
          if (walk.report) touch(join(path, name), had, true, walk.now);
          if (sub->wd < 0) stack.push_back({listing, sub.get(), join(path, name)});
        } else {
          if (!dir->dirs.empty() && dir->dirs.count(key)) continue;  // not hashed twice in a folder of files
          const bool had = !dir->files.insert(key).second;
          if (walk.report) touch(join(path, name), had, true, walk.now);
          if (walk.changed != nullptr) note_if_changed(listing->fd(), entry->d_name, path, walk);
        }
      }
      if (!walk.reconcile) continue;
      std::vector<std::string> stale;
      for (const auto& name : dir->files) {
        if (auto it = listed.find(name); it == listed.end() || it->second) stale.push_back(name);
      }
      for (const auto& [name, sub] : dir->dirs) {
        if (auto it = listed.find(name); it == listed.end() || !it->second) stale.push_back(name);
      }
      for (const auto& name : stale) drop(*dir, name, join(path, name), walk.now);
      for (const auto& [name, directory] : listed) {
        const std::string q = join(path, name);
        touch(q, holds(*dir, name), true, walk.now);  // its content is not known to be the same
        if (directory) {
          auto& sub = dir->dirs[name];
          if (!sub) sub = std::make_unique<Dir>(name, dir);
          stack.push_back({listing, sub.get(), q});
        } else {
          dir->files.insert(name);
        }
      }
    }
    return {};
  }

  // After the kernel dropped notifications: the tree is walked afresh, and
  // what differs from the record is what they would have told. A file that
  // is still there changed when its status changed since `since`.
  void rescan(Clock::time_point t, const timespec& since) {
    auto fresh = std::make_unique<Dir>(top->name, nullptr);
    const auto was = std::exchange(by_wd, {});
    std::unordered_set<std::string> changed;
    (void)watch_tree(*fresh, fresh->name, Walk{.changed = &changed, .since = since});
    if (fresh->wd < 0) {  // the root could not be read now: the record stays as it was
      by_wd = was;
      return;
    }
    for (const auto& [wd, dir] : was) {
      if (by_wd.count(wd) == 0) ::inotify_rm_watch(inotify.get(), wd);
    }
    compare(*top, *fresh, top->name, changed, t);
    top = std::move(fresh);
    moves.clear();  // their watches are gone with the rest or kept by the new record
    resync.clear();
  }

  // `to` takes what is recorded below `from`, with no watch anywhere in it.
  static void adopt(Dir& to, Dir& from) {
    to.files = std::move(from.files);
    to.dirs = std::move(from.dirs);
    std::vector<Dir*> stack;
    for (auto& [name, sub] : to.dirs) {
      sub->parent = &to;
      stack.push_back(sub.get());
    }
    while (!stack.empty()) {
      Dir* d = stack.back();
      stack.pop_back();
      d->wd = -1;
      for (auto& [name, sub] : d->dirs) stack.push_back(sub.get());
    }
  }

  // Touches every path whose state in `is` differs from `was`. A directory
  // that could not be read now keeps what was known below it, unwatched.
  void compare(Dir& was, Dir& is, const std::string& p, const std::unordered_set<std::string>& changed,
               Clock::time_point t) {
    const auto gone = [&](const std::string& q) { touch(q, true, false, t); };
    const auto came = [&](const std::string& q) { touch(q, false, true, t); };
    // Watches of two inodes: another directory took its name.
    const auto other = [](const Dir& a, const Dir& b) { return a.wd >= 0 && b.wd >= 0 && a.wd != b.wd; };
    for (const auto& name : was.files) {
      if (is.files.count(name) == 0) gone(join(p, name));
    }
    for (const auto& [name, sub] : was.dirs) {
      const auto it = is.dirs.find(name);
      if (it != is.dirs.end() && !other(*sub, *it->second)) continue;
      const std::string q = join(p, name);
      gone(q);
      each_below(*sub, q, gone);
    }
    for (const auto& name : is.files) {
      const std::string q = join(p, name);
      if (was.files.count(name) == 0) {
        came(q);
      } else if (changed.count(q) != 0) {
        touch(q, true, true, t);
      }
    }
    for (const auto& [name, sub] : is.dirs) {
      const std::string q = join(p, name);
      const auto it = was.dirs.find(name);
      if (it == was.dirs.end() || other(*it->second, *sub)) {
        came(q);
        each_below(*sub, q, came);
      } else if (sub->wd < 0) {
        adopt(*sub, *it->second);
      } else {
        compare(*it->second, *sub, q, changed, t);
      }
    }
  }

  Dir* find_dir(const std::string& p) const {
    Dir* d = top.get();
    if (p == d->name) return d;
    if (p.size() <= d->name.size() || p.compare(0, d->name.size(), d->name) != 0) return nullptr;
    size_t at = d->name.size() + (d->name.back() == '/' ? 0 : 1);
    if (at > p.size() || (d->name.back() != '/' && p[at - 1] != '/')) return nullptr;
    while (at < p.size()) {
      const size_t end = std::min(p.find('/', at), p.size());
      auto it = d->dirs.find(p.substr(at, end - at));
      if (it == d->dirs.end()) return nullptr;
      d = it->second.get();
      at = end + 1;
    }
    return d;
  }

  // Directories whose record may not match the disk, walked again once the
  // notifications read so far are in.
  void reconcile(Clock::time_point t) {
    for (int round = 0; round < 8 && !resync.empty(); ++round) {
      for (const auto& p : std::exchange(resync, {})) {
        if (Dir* d = find_dir(p)) {
          (void)watch_tree(*d, p, Walk{.report = true, .reconcile = true, .now = t});
        }
      }
    }
    resync.clear();
  }

  // ---- The notification thread.

  void read_failed(int error) {
    std::lock_guard lock(inbox_mutex);
    read_errors.push_back(errno_text(error));
  }

  void notify_loop() {
    alignas(inotify_event) char buf[64 * 1024];
    // Woken every tick even when nothing comes, to note when the queue was
    // last known empty.
    const auto quiet_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(tick).count());
    while (!stopped) {
      pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      const timespec polled = coarse_now();
      const int ready = ::poll(fds, 2, std::max(quiet_ms, 1));
      if (stopped) break;
      if (ready == 0) {
        emptied = polled;  // empty from then to now
        continue;
      }
      if (ready < 0) {
        if (errno == EINTR) continue;
        read_failed(errno);
        break;
      }
      if (!(fds[0].revents & POLLIN)) continue;
      if (hooks.before_read) hooks.before_read();
      const timespec before = coarse_now();
      const ssize_t len = ::read(inotify.get(), buf, sizeof buf);
      if (len < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        read_failed(errno);
        break;
      }
      Chunk chunk{Clock::now(), emptied, std::vector<char>(buf, buf + len)};
      if (sizeof buf - static_cast<size_t>(len) >= kLargestEvent) emptied = before;
      std::lock_guard lock(inbox_mutex);
      inbox.push_back(std::move(chunk));
    }
  }

  // Everything read so far into the tree and the touched paths, under mutex.
  void merge(Clock::time_point now) {
    std::vector<Chunk> chunks;
    {
      std::lock_guard lock(inbox_mutex);
      chunks.swap(inbox);
      for (auto& e : read_errors) errors.push_back(std::move(e));
      read_errors.clear();
    }
    for (const auto& chunk : chunks) {
      const char* const data = chunk.bytes.data();
      const auto size = static_cast<ssize_t>(chunk.bytes.size());
      // Allocated storage is aligned for the events; each is padded to keep the next aligned.
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= size;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(data + off);
        handle(*ev, chunk.at, chunk.emptied);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    if (rescan_due) {
      rescan(chunks.back().at, rescan_since);
      rescan_due = false;
    } else if (!chunks.empty()) {
      reconcile(chunks.back().at);
    }
    for (auto& wrong : verify_watches()) errors.push_back(std::move(wrong));
    flush_moves(now);
  }

  // ---- The debounce thread.

  void deliver(WatchBatch batch) {
    if (stopped) return;
    try {
      callback(batch);
    } catch (...) {
      // A failing callback must not end the watcher.
    }
  }

  void debounce_loop() {
    std::unique_lock lock(mutex);
    while (!stopped) {
      cv.wait_for(lock, tick, [&] { return stopped.load(); });
      if (stopped) break;
      const auto now = Clock::now();
      merge(now);
      std::vector<FsEvent> events = take_settled(now);
      std::vector<std::string> errs = take_errors();
      lock.unlock();
      if (!events.empty()) deliver({std::move(events), {}});
      if (!errs.empty()) deliver({{}, std::move(errs)});
      lock.lock();
    }
  }
};

fw::Result<std::unique_ptr<DebouncedWatcher>> DebouncedWatcher::create(
    std::chrono::milliseconds timeout, std::chrono::milliseconds tick, Callback callback,
    WatcherHooks hooks) {
  auto shared = std::make_shared<Shared>();
  shared->timeout = timeout;
  shared->tick = tick;
  shared->callback = std::move(callback);
  shared->hooks = std::move(hooks);
  shared->emptied = coarse_now();  // before the first watch
  shared->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!shared->inotify.valid()) return fw::err(errno_text(errno));
  shared->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!shared->wake.valid()) return fw::err(errno_text(errno));
  std::unique_ptr<DebouncedWatcher> watcher(new DebouncedWatcher(shared));
  try {
    watcher->notify_thread_ = std::thread([s = shared.get()] { s->notify_loop(); });
    std::thread([s = shared] { s->debounce_loop(); }).detach();
  } catch (const std::system_error& e) {
    return fw::err(e.code().message());  // the destructor stops what did start
  }
  return watcher;
}

fw::Status DebouncedWatcher::watch_recursive(const fs::path& root) {
  std::lock_guard lock(shared_->mutex);
  Shared& s = *shared_;
  if (!s.top) {
    s.top_fd.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!s.top_fd.valid()) return fw::err(errno_text(errno));
    s.top = std::make_unique<Shared::Dir>(root.native(), nullptr);
  }
  if (auto walked = s.watch_tree(*s.top, s.top->name, Walk{.strict = true}); !walked) return walked;
  if (auto wrong = s.verify_watches(); !wrong.empty()) return fw::err(std::move(wrong.front()));
  return {};
}

DebouncedWatcher::Backlog DebouncedWatcher::backlog() const {
  std::lock_guard lock(shared_->mutex);
  // Each path settles into one event at most.
  return {shared_->touched.size(), shared_->touched.size()};
}

DebouncedWatcher::~DebouncedWatcher() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
  }
  shared_->cv.notify_all();
  const uint64_t one = 1;
  (void)!::write(shared_->wake.get(), &one, sizeof one);
  if (notify_thread_.joinable()) notify_thread_.join();
  // Releases the kernel's watches now, not when the debounce thread lets go.
  std::lock_guard lock(shared_->mutex);
  shared_->by_wd.clear();
  shared_->inotify.reset();
}

}  // namespace vantor
