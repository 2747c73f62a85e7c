#pragma once
// The inside of the debounced watcher, shared by its three files: the record
// of the tree and of what waits to settle (watcher_record.cpp), the walk that
// watches and lists folders (watcher_walk.cpp), and the two threads
// (debounced_watcher.cpp).
#include <sys/inotify.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "framework/fd.hpp"
#include "src/folders/debounced_watcher.hpp"
#include "src/folders/folder_descent.hpp"
#include "src/folders/interned_path.hpp"
#include "src/utf8_text.hpp"

namespace vantor {

struct DebouncedWatcher::Shared {
  using Clock = std::chrono::steady_clock;
  using PathSet = std::unordered_set<InternedPath, InternedPath::Hash>;

  // Folders that could not be watched for one reason, told once per delivery.
  struct Unwatched {
    int error;
    size_t count;
    std::string first;
    size_t slot;  // its place among the errors
  };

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

  static bool not_before(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
  }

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
  InternedPath path_of(Dir* d);

  std::string text_of(Dir* d) { return utf8::to_valid(path_of(d).text()); }

  static bool holds(const Dir& d, const std::string& name) {
    return d.files.count(name) != 0 || d.dirs.count(name) != 0;
  }

  Touch& touch(const InternedPath& p, bool before, bool now, Clock::time_point t);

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

  void unwatch(Dir& d);

  // The entry is gone, with everything below it.
  void drop(Dir& parent, const std::string& name, const InternedPath& p, Clock::time_point t);

  // A new entry: created, or moved in from outside the tree.
  void arrive(Dir& parent, const std::string& name, const InternedPath& p, bool directory,
              Clock::time_point t);

  Move leave(Dir& parent, const std::string& name, const InternedPath& p, Clock::time_point t);

  // The second half of a rename inside the tree.
  void land(Dir& parent, const std::string& name, const InternedPath& p, bool directory, Move m,
            Clock::time_point t);

  // Watches every directory below d (d included) that a walk could not
  // reach, such as one made in d while d's old name led elsewhere. What is
  // recorded there is made to match the disk: a directory without a watch may
  // have lost it to a walk that found it at another name first, and the
  // notifications sent to that watch since are not read.
  void watch_unreached(Dir& d, Clock::time_point t);

  // First halves left alone: moved out of the tree.
  void flush_moves(Clock::time_point now);

  void handle(const inotify_event& ev, Clock::time_point t, const timespec& emptied_before);

  // ---- Settling.

  static std::optional<FsEventKind> settled_kind(const Touch& r) {
    if (r.before && r.now) return FsEventKind::Modify;
    if (r.now) return FsEventKind::Create;
    if (r.before) return FsEventKind::Remove;
    return std::nullopt;  // came and went
  }

  std::vector<Settled> take_settled(Clock::time_point now);

  // The next events of `settled` from `next` on, their paths written out, as
  // many as fit in one delivery's text.
  static std::vector<FsEvent> written_out(const std::vector<Settled>& settled, size_t& next);

  // ---- Watches.

  // Through the descriptor, so the watch is on exactly the folder opened.
  // The kernel is asked once more, for the watch of the folder itself, which
  // it keeps as it is: another answer means the first was on another folder,
  // and it is taken off again (`misplaced` set, -1 returned).
  int add_watch(int fd, bool& misplaced);

  // d as the record names it, reached from the root without following links;
  // invalid, with errno set, when the names no longer lead there.
  fw::Fd open_recorded(const Dir& d) const;

  // The watch of the directory now at name in parent, or -1.
  int watch_at(Dir& parent, const std::string& name);

  void not_watched(int error, Dir* d);

  std::vector<std::string> take_errors();

  // Notes the file name in dir when its status changed since the walk's time.
  void note_if_changed(int dirfd, const char* name, Dir* dir, const Walk& walk);

  // A directory's entries, read whole so that its descriptor may be let go
  // before the walk goes below it: name, and whether it is a directory.
  static bool read_entries(int fd, std::vector<std::pair<std::string, bool>>& out);

  // Watches d and every directory below it and records what is in them.
  // Each directory is opened from its parent's descriptor (d from the root's,
  // through the names the record holds), never through a link; a directory's
  // names are read before the walk goes below it, and only a few of the
  // descriptors on the way down are kept (see FolderDescent).
  fw::Status watch_tree(Dir& d, const Walk& walk);

  // One folder of a walk, opened from `at`: watched, its entries recorded, and
  // when it has subfolders to walk, entered.
  fw::Status visit(Dir& d, Dir& dir, int at, const Walk& walk, FolderDescent& descent,
                   std::vector<std::pair<Dir*, std::vector<std::string>>>& levels,
                   std::vector<std::pair<std::string, bool>>& entries);

  // After the kernel dropped notifications: the tree is walked afresh, and
  // what differs from the record is what they would have told. A file that
  // is still there changed when its status changed since `since`.
  void rescan(Clock::time_point t, const timespec& since);

  // `to` takes what is recorded below `from`, with no watch anywhere in it.
  static void adopt(Dir& to, Dir& from);

  // Touches every path whose state in `is` differs from `was`. A directory
  // that could not be read now keeps what was known below it, unwatched.
  void compare(Dir& was, Dir& is, const InternedPath& p, const PathSet& changed, Clock::time_point t);

  // Directories whose record may not match the disk, walked again once the
  // notifications read so far are in. One removed meanwhile is no longer
  // recorded at its path, and costs nothing more.
  void reconcile(Clock::time_point t);

  // ---- The notification thread.

  void read_failed(int error);

  void notify_loop();

  // Everything read so far into the tree and the touched paths, under mutex.
  void merge(Clock::time_point now);

  // ---- The debounce thread.

  void deliver(WatchBatch batch);

  void debounce_loop();
};

}  // namespace vantor
