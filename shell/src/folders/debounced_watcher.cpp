#include "src/folders/debounced_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include "src/folders/folder_descent.hpp"
#include "src/folders/interned_path.hpp"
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
constexpr const char* kMisplacedText = "The watch is not on the folder opened for it: ";
// Both halves of a rename are queued together by the kernel; a half left alone
// this long is a move across the watched tree's edge.
constexpr auto kMovePairing = std::chrono::milliseconds(10);
// The path text of one call of the callback at most: the paths of a deep
// tree are long, and all of them at once would not fit in memory.
constexpr size_t kDeliveredText = size_t{2} << 20;
// The names handed to one openat2, well inside PATH_MAX.
constexpr size_t kBeneathText = 3072;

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

using PathSet = std::unordered_set<InternedPath, InternedPath::Hash>;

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
  PathSet* changed = nullptr;
  timespec since{};
};

}  // namespace

struct DebouncedWatcher::Shared {
  // What the tree holds as far as the notifications tell: settling compares a
  // path's state before and after, so no sequence of events can hide a change.
  struct Dir {
    Dir(std::string n, Dir* p) : name(std::move(n)), parent(p) {}
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    // One level at a time: a chain of folders may be thousands deep.
    ~Dir() {
      clear_at();
      std::vector<std::unique_ptr<Dir>> below;
      for (auto& [n, sub] : dirs) below.push_back(std::move(sub));
      dirs.clear();
      while (!below.empty()) {
        std::unique_ptr<Dir> d = std::move(below.back());
        below.pop_back();
        for (auto& [n, sub] : d->dirs) below.push_back(std::move(sub));
        d->dirs.clear();
      }
    }
    // Where it is, once asked; its path's tag names it, for finding it again.
    void set_at(InternedPath p) {
      clear_at();
      at = std::move(p);
      at.set_tag(this);
    }
    void clear_at() {
      if (at && at.tag() == this) at.set_tag(nullptr);
      at = {};
    }
    std::string name;  // the whole root path for the top
    Dir* parent;
    int wd = -1;
    std::unordered_map<std::string, std::unique_ptr<Dir>> dirs;
    std::unordered_set<std::string> files;
    InternedPath at;
  };
  // A path touched since it was last delivered.
  struct Touch {
    uint64_t seq = 0;  // of its first event
    Clock::time_point last;
    bool before = false, now = false;  // whether it existed
    InternedPath renamed_to;           // left by a rename to there, nothing since
    InternedPath came_from;            // arrived by a rename from there, not gone since
    // The other end of a rename, even once touched again: the two settle in one
    // delivery, so a rename is never split by whatever followed it.
    InternedPath paired;
  };
  // The first half of a rename, waiting for the second.
  struct Move {
    InternedPath path;
    std::unique_ptr<Dir> dir;  // the subtree, when a directory
    bool file = false;
    Clock::time_point at;
  };
  // A path settled, to be told.
  struct Settled {
    FsEventKind kind;
    InternedPath path, to;  // `to` for a rename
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
  std::unordered_map<InternedPath, Touch, InternedPath::Hash> touched;
  std::unordered_map<uint32_t, Move> moves;
  std::vector<std::string> errors;
  std::vector<Unwatched> unwatched;  // since the last delivery
  std::vector<InternedPath> resync;  // directories to walk again
  bool rescan_due = false;           // notifications were dropped
  timespec rescan_since{};           // and none before this
  uint64_t next_seq = 0;

  // ---- The tree.

  // Where d is, or nothing for a subtree cut off by the first half of a
  // rename. Each directory keeps its path once asked, so an event costs the
  // same at any depth.
  InternedPath path_of(Dir* d) {
    if (d->at) return d->at;
    std::vector<Dir*> unknown;
    for (; !d->at; d = d->parent) {
      if (d->parent == nullptr) return {};  // the top always knows its path
      unknown.push_back(d);
    }
    for (auto it = unknown.rbegin(); it != unknown.rend(); ++it) (*it)->set_at((*it)->parent->at.child((*it)->name));
    return unknown.front()->at;
  }

  std::string text_of(Dir* d) { return utf8::to_valid(path_of(d).text()); }

  static bool holds(const Dir& d, const std::string& name) {
    return d.files.count(name) != 0 || d.dirs.count(name) != 0;
  }

  Touch& touch(const InternedPath& p, bool before, bool now, Clock::time_point t) {
    auto [it, fresh] = touched.try_emplace(p);
    Touch& r = it->second;
    if (fresh) {
      r.seq = next_seq++;
      r.before = before;
    }
    r.now = now;
    r.last = t;
    r.renamed_to = {};
    if (!now) r.came_from = {};
    return r;
  }

  // Every path below d (itself at p), parents before children.
  template <class F>
  static void each_below(const Dir& d, const InternedPath& p, F&& f) {
    std::vector<std::pair<const Dir*, InternedPath>> stack{{&d, p}};
    while (!stack.empty()) {
      auto [at, q] = std::move(stack.back());
      stack.pop_back();
      for (const auto& name : at->files) f(q.child(name));
      for (const auto& [name, sub] : at->dirs) {
        InternedPath r = q.child(name);
        f(r);
        stack.emplace_back(sub.get(), std::move(r));
      }
    }
  }

  template <class F>
  static void each_dir(Dir& d, F&& f) {
    std::vector<Dir*> stack{&d};
    while (!stack.empty()) {
      Dir* at = stack.back();
      stack.pop_back();
      f(*at);
      for (auto& [name, sub] : at->dirs) stack.push_back(sub.get());
    }
  }

  void unwatch(Dir& d) {
    each_dir(d, [&](Dir& at) {
      if (at.wd >= 0) {
        ::inotify_rm_watch(inotify.get(), at.wd);
        by_wd.erase(at.wd);
        at.wd = -1;
      }
    });
  }

  // The entry is gone, with everything below it.
  void drop(Dir& parent, const std::string& name, const InternedPath& p, Clock::time_point t) {
    if (parent.files.erase(name)) {
      touch(p, true, false, t);
    } else if (auto it = parent.dirs.find(name); it != parent.dirs.end()) {
      touch(p, true, false, t);
      each_below(*it->second, p, [&](const InternedPath& q) { touch(q, true, false, t); });
      unwatch(*it->second);
      parent.dirs.erase(it);
    }
  }

  // A new entry: created, or moved in from outside the tree.
  void arrive(Dir& parent, const std::string& name, const InternedPath& p, bool directory,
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
    sub->set_at(p);
    (void)watch_tree(*sub, Walk{.report = true, .now = t});
  }

  Move leave(Dir& parent, const std::string& name, const InternedPath& p, Clock::time_point t) {
    Move m{p, nullptr, false, t};
    if (parent.files.erase(name)) {
      m.file = true;
      touch(p, true, false, t);
    } else if (auto it = parent.dirs.find(name); it != parent.dirs.end()) {
      m.dir = std::move(it->second);
      parent.dirs.erase(it);
      m.dir->parent = nullptr;
      touch(p, true, false, t);
      each_below(*m.dir, p, [&](const InternedPath& q) { touch(q, true, false, t); });
      each_dir(*m.dir, [](Dir& d) { d.clear_at(); });  // cut off: nowhere until it lands
    }
    return m;
  }

  // The second half of a rename inside the tree.
  void land(Dir& parent, const std::string& name, const InternedPath& p, bool directory, Move m,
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
    sub.set_at(p);
    parent.dirs[name] = std::move(m.dir);
    each_below(sub, p, [&](const InternedPath& q) { touch(q, false, true, t); });
    watch_unreached(sub, t);
  }

  // Watches every directory below d (d included) that a walk could not
  // reach, such as one made in d while d's old name led elsewhere. What is
  // recorded there is made to match the disk: a directory without a watch may
  // have lost it to a walk that found it at another name first, and the
  // notifications sent to that watch since are not read.
  void watch_unreached(Dir& d, Clock::time_point t) {
    std::vector<Dir*> stack{&d};
    while (!stack.empty()) {
      Dir* at = stack.back();
      stack.pop_back();
      if (at->wd < 0) {
        (void)watch_tree(*at, Walk{.report = true, .reconcile = true, .now = t});
        continue;
      }
      for (auto& [name, sub] : at->dirs) stack.push_back(sub.get());
    }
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
        // here was another's. Looked at once the notifications read so far
        // are in, by when the removal has mostly come.
        if (auto q = path_of(&dir)) resync.push_back(std::move(q));
      }
      return;
    }
    if (ev.len == 0 || ev.name[0] == '\0') return;  // about the directory itself
    const InternedPath base = path_of(&dir);
    if (!base) return;  // cut off, on its way out
    const std::string name = ev.name;
    const InternedPath path = base.child(name);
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

  std::vector<Settled> take_settled(Clock::time_point now) {
    const auto quiet = [&](const Touch& r) { return now - r.last >= timeout; };
    const auto paired_quiet = [&](const Touch& r) {
      if (!r.paired) return true;
      auto it = touched.find(r.paired);
      return it == touched.end() || quiet(it->second);
    };
    // The other end of a rename both ends of which are still what it made them.
    const auto partner = [&](const InternedPath& p, const Touch& r) -> Touch* {
      if (r.renamed_to) {
        auto it = touched.find(r.renamed_to);
        if (it != touched.end() && it->second.came_from == p) return &it->second;
      } else if (r.came_from) {
        auto it = touched.find(r.came_from);
        if (it != touched.end() && it->second.renamed_to == p) return &it->second;
      }
      return nullptr;
    };
    // Taken out once all are judged, the partners' records being needed until then.
    struct Due {
      uint64_t seq;
      std::unordered_map<InternedPath, Touch, InternedPath::Hash>::iterator at;
      FsEventKind kind;
    };
    std::vector<Due> settled;
    std::vector<std::unordered_map<InternedPath, Touch, InternedPath::Hash>::iterator> untold;
    for (auto it = touched.begin(); it != touched.end(); ++it) {
      const auto& [p, r] = *it;
      if (!quiet(r) || !paired_quiet(r)) continue;
      const Touch* other = partner(p, r);
      if (other != nullptr && !quiet(*other)) continue;  // the pair settles together
      if (other != nullptr && r.renamed_to && r.before && !r.now && other->now) {
        settled.push_back({r.seq, it, FsEventKind::Rename});
      } else if (other != nullptr && r.came_from && other->before && !other->now && r.now) {
        untold.push_back(it);  // told by the other end
      } else if (auto kind = settled_kind(r)) {
        settled.push_back({r.seq, it, *kind});
      } else {
        untold.push_back(it);
      }
    }
    std::sort(settled.begin(), settled.end(), [](const Due& a, const Due& b) { return a.seq < b.seq; });
    std::vector<Settled> out;
    out.reserve(settled.size());
    for (const Due& due : settled) {
      Settled& s = out.emplace_back(Settled{due.kind, due.at->first, {}});
      if (due.kind == FsEventKind::Rename) s.to = due.at->second.renamed_to;
    }
    for (const auto& it : untold) touched.erase(it);
    for (const Due& due : settled) touched.erase(due.at);
    return out;
  }

  // The next events of `settled` from `next` on, their paths written out, as
  // many as fit in one delivery's text.
  static std::vector<FsEvent> written_out(const std::vector<Settled>& settled, size_t& next) {
    std::vector<FsEvent> out;
    size_t text = 0;
    for (; next < settled.size() && (out.empty() || text < kDeliveredText); ++next) {
      const Settled& s = settled[next];
      FsEvent& e = out.emplace_back(FsEvent{s.kind, {}});
      e.paths.emplace_back(s.path.text());
      if (s.to) e.paths.emplace_back(s.to.text());
      for (const auto& p : e.paths) text += p.native().size();
    }
    return out;
  }

  // ---- Watches.

  // Through the descriptor, so the watch is on exactly the folder opened.
  // The kernel is asked once more, for the watch of the folder itself, which
  // it keeps as it is: another answer means the first was on another folder,
  // and it is taken off again (`misplaced` set, -1 returned).
  int add_watch(int fd, bool& misplaced) {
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

  // d as the record names it, reached from the root without following links;
  // invalid, with errno set, when the names no longer lead there.
  fw::Fd open_recorded(const Dir& d) const {
    std::vector<const std::string*> names;
    for (const Dir* at = &d; at->parent != nullptr; at = at->parent) names.push_back(&at->name);
    std::reverse(names.begin(), names.end());
    return open_beneath(top_fd.get(), names);
  }

  // The watch of the directory now at name in parent, or -1.
  int watch_at(Dir& parent, const std::string& name) {
    const fw::Fd at = open_recorded(parent);
    if (!at.valid()) return -1;
    const fw::Fd fd(::openat(at.get(), name.c_str(), kOpenFolder));
    if (!fd.valid()) return -1;
    bool misplaced = false;
    const int wd = add_watch(fd.get(), misplaced);
    if (misplaced) errors.push_back(kMisplacedText + utf8::to_valid(path_of(&parent).child(name).text()));
    return wd;
  }

  void not_watched(int error, Dir* d) {
    for (auto& u : unwatched) {
      if (u.error == error) {
        ++u.count;
        return;
      }
    }
    unwatched.push_back({error, 1, text_of(d), errors.size()});
    errors.emplace_back();  // written when delivered, with the count
  }

  std::vector<std::string> take_errors() {
    for (const auto& u : unwatched) errors[u.slot] = unwatched_text(u);
    unwatched.clear();
    return std::exchange(errors, {});
  }

  // Notes the file name in dir when its status changed since the walk's time.
  void note_if_changed(int dirfd, const char* name, Dir* dir, const Walk& walk) {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && not_before(st.st_ctim, walk.since)) {
      walk.changed->insert(path_of(dir).child(name));
    }
  }

  // A directory's entries, read whole so that its descriptor may be let go
  // before the walk goes below it: name, and whether it is a directory.
  static bool read_entries(int fd, std::vector<std::pair<std::string, bool>>& out) {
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

  // Watches d and every directory below it and records what is in them.
  // Each directory is opened from its parent's descriptor (d from the root's,
  // through the names the record holds), never through a link; a directory's
  // names are read before the walk goes below it, and only a few of the
  // descriptors on the way down are kept (see FolderDescent).
  fw::Status watch_tree(Dir& d, const Walk& walk) {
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

  // One folder of a walk, opened from `at`: watched, its entries recorded, and
  // when it has subfolders to walk, entered.
  fw::Status visit(Dir& d, Dir& dir, int at, const Walk& walk, FolderDescent& descent,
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

  // After the kernel dropped notifications: the tree is walked afresh, and
  // what differs from the record is what they would have told. A file that
  // is still there changed when its status changed since `since`.
  void rescan(Clock::time_point t, const timespec& since) {
    auto fresh = std::make_unique<Dir>(top->name, nullptr);
    fresh->set_at(top->at);
    const auto was = std::exchange(by_wd, {});
    PathSet changed;
    (void)watch_tree(*fresh, Walk{.changed = &changed, .since = since});
    if (fresh->wd < 0) {  // the root could not be read now: the record stays as it was
      by_wd = was;
      top->set_at(fresh->at);
      return;
    }
    for (const auto& [wd, dir] : was) {
      if (by_wd.count(wd) == 0) ::inotify_rm_watch(inotify.get(), wd);
    }
    compare(*top, *fresh, top->at, changed, t);
    top = std::move(fresh);
    moves.clear();  // their watches are gone with the rest or kept by the new record
    resync.clear();
  }

  // `to` takes what is recorded below `from`, with no watch anywhere in it.
  static void adopt(Dir& to, Dir& from) {
    to.files = std::move(from.files);
    to.dirs = std::move(from.dirs);
    for (auto& [name, sub] : to.dirs) sub->parent = &to;
    for (auto& [name, sub] : to.dirs) each_dir(*sub, [](Dir& d) { d.wd = -1; });
  }

  // Touches every path whose state in `is` differs from `was`. A directory
  // that could not be read now keeps what was known below it, unwatched.
  void compare(Dir& was, Dir& is, const InternedPath& p, const PathSet& changed, Clock::time_point t) {
    const auto gone = [&](const InternedPath& q) { touch(q, true, false, t); };
    const auto came = [&](const InternedPath& q) { touch(q, false, true, t); };
    // Watches of two inodes: another directory took its name.
    const auto other = [](const Dir& a, const Dir& b) { return a.wd >= 0 && b.wd >= 0 && a.wd != b.wd; };
    for (const auto& name : was.files) {
      if (is.files.count(name) == 0) gone(p.child(name));
    }
    for (const auto& [name, sub] : was.dirs) {
      const auto it = is.dirs.find(name);
      if (it != is.dirs.end() && !other(*sub, *it->second)) continue;
      const InternedPath q = p.child(name);
      gone(q);
      each_below(*sub, q, gone);
    }
    for (const auto& name : is.files) {
      const InternedPath q = p.child(name);
      if (was.files.count(name) == 0) {
        came(q);
      } else if (changed.count(q) != 0) {
        touch(q, true, true, t);
      }
    }
    for (const auto& [name, sub] : is.dirs) {
      const InternedPath q = p.child(name);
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

  // Directories whose record may not match the disk, walked again once the
  // notifications read so far are in. One removed meanwhile is no longer
  // recorded at its path, and costs nothing more.
  void reconcile(Clock::time_point t) {
    for (int round = 0; round < 8 && !resync.empty(); ++round) {
      for (const auto& p : std::exchange(resync, {})) {
        if (auto* d = static_cast<Dir*>(p.tag())) {
          (void)watch_tree(*d, Walk{.report = true, .reconcile = true, .now = t});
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
      std::vector<Settled> settled = take_settled(now);
      std::vector<std::string> errs = take_errors();
      // Written out a slice at a time, under the lock that keeps the paths.
      for (size_t next = 0; next < settled.size() && !stopped;) {
        std::vector<FsEvent> events = written_out(settled, next);
        lock.unlock();
        deliver({std::move(events), {}});
        lock.lock();
      }
      settled.clear();
      lock.unlock();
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
    s.top->set_at(InternedPath::root(root.native()));
  }
  return s.watch_tree(*s.top, Walk{.strict = true});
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
