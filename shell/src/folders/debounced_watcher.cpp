#include "src/folders/debounced_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "framework/fd.hpp"
#include "src/folders/file_io.hpp"
#include "src/folders/path_text.hpp"

namespace vantor {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DONT_FOLLOW | IN_ONLYDIR;
// Both halves of a rename are queued together by the kernel; a half left alone
// this long is a move across the watched tree's edge.
constexpr auto kMovePairing = std::chrono::milliseconds(10);

bool is_below_or_at(const std::string& p, const std::string& dir) {
  return p.size() >= dir.size() && p.compare(0, dir.size(), dir) == 0 &&
         (p.size() == dir.size() || p[dir.size()] == '/');
}

std::string rebase(const std::string& p, const std::string& from, const std::string& to) {
  return to + p.substr(from.size());
}

}  // namespace

struct DebouncedWatcher::Shared {
  struct Pending {
    FsEventKind kind;
    std::vector<fs::path> paths;
    uint64_t seq;
  };
  struct PathQueue {
    std::vector<Pending> events;  // a remove only ever first; each kind at most once
    Clock::time_point last;
  };
  struct Move {
    fs::path path;
    bool directory;
    Clock::time_point at;
  };

  Clock::duration timeout, tick;
  Callback callback;
  fw::Fd inotify, wake;
  std::atomic<bool> stopped{false};

  std::mutex watch_mutex;
  std::unordered_map<int, std::string> dirs;  // watch descriptor -> directory path

  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::unordered_map<std::string, PathQueue> queues;  // path -> what happened to it
  std::vector<std::string> errors;
  uint64_t next_seq = 0;

  std::unordered_map<uint32_t, Move> moves;  // notification thread only

  // ---- Settling, under queue_mutex.

  static bool was_created(const PathQueue& q) {
    return !q.events.empty() && q.events.front().kind == FsEventKind::Create;
  }

  void add_simple(FsEventKind kind, const fs::path& p, Clock::time_point now) {
    PathQueue& q = queues[p.native()];
    q.last = now;
    if (was_created(q)) return;  // the creation already tells about the new content
    for (const auto& e : q.events) {
      if (e.kind == kind) return;
    }
    q.events.push_back({kind, {p}, next_seq++});
  }

  void add_remove(const fs::path& p, Clock::time_point now) {
    auto it = queues.find(p.native());
    if (it == queues.end()) {
      queues[p.native()] = PathQueue{{{FsEventKind::Remove, {p}, next_seq++}}, now};
      return;
    }
    std::optional<fs::path> renamed_from;
    for (const auto& e : it->second.events) {
      if (e.kind == FsEventKind::Rename) renamed_from = e.paths.front();
    }
    if (was_created(it->second)) {
      queues.erase(it);  // came and went within the settle time
    } else {
      it->second.events = {{FsEventKind::Remove, {p}, next_seq++}};
      it->second.last = now;
    }
    // The file that was renamed here is gone from both names.
    if (renamed_from) add_remove(*renamed_from, now);
  }

  void add_rename(const fs::path& from, const fs::path& to, Clock::time_point now) {
    bool created = false;
    if (auto it = queues.find(from.native()); it != queues.end()) {
      created = was_created(it->second);
      queues.erase(it);
    }
    rebase_queues(from.native(), to.native());
    if (created) {
      add_simple(FsEventKind::Create, to, now);
      return;
    }
    PathQueue& q = queues[to.native()];
    q.last = now;
    for (const auto& e : q.events) {
      if (e.kind == FsEventKind::Rename && e.paths.front() == from) return;
    }
    q.events.push_back({FsEventKind::Rename, {from, to}, next_seq++});
  }

  // Pending events below a renamed directory follow it to its new name.
  void rebase_queues(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, PathQueue>> moved;
    for (auto it = queues.begin(); it != queues.end();) {
      if (it->first.size() > from.size() && is_below_or_at(it->first, from)) {
        moved.emplace_back(rebase(it->first, from, to), std::move(it->second));
        it = queues.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [key, q] : moved) {
      for (auto& e : q.events) {
        for (auto& p : e.paths) {
          if (is_below_or_at(p.native(), from)) p = rebase(p.native(), from, to);
        }
      }
      queues[key] = std::move(q);
    }
  }

  std::vector<FsEvent> take_settled(Clock::time_point now) {
    std::vector<Pending> settled;
    for (auto it = queues.begin(); it != queues.end();) {
      if (now - it->second.last >= timeout) {
        for (auto& e : it->second.events) settled.push_back(std::move(e));
        it = queues.erase(it);
      } else {
        ++it;
      }
    }
    std::sort(settled.begin(), settled.end(),
              [](const Pending& a, const Pending& b) { return a.seq < b.seq; });
    std::vector<FsEvent> out;
    out.reserve(settled.size());
    for (auto& e : settled) out.push_back({e.kind, std::move(e.paths)});
    return out;
  }

  void add_error(std::string text) {
    std::lock_guard lock(queue_mutex);
    errors.push_back(std::move(text));
  }

  // ---- Watches.

  // Watches dir and every directory below it, not following links. With
  // `report`, everything found counts as created (it is new to the tree and may
  // have appeared before its directory was watched).
  fw::Status watch_tree(const fs::path& top, bool report, bool strict) {
    std::vector<fs::path> stack{top};
    while (!stack.empty() && !stopped) {
      const fs::path dir = std::move(stack.back());
      stack.pop_back();
      const int wd = ::inotify_add_watch(inotify.get(), dir.c_str(), kWatchMask);
      if (wd < 0) {
        const int error = errno;
        if (strict && dir == top) return fw::err(errno_text(error));
        if (error == ENOENT || error == ENOTDIR) continue;  // gone or replaced meanwhile
        std::string text = errno_text(error) + ": " + path_text(dir);
        if (strict) return fw::err(std::move(text));
        add_error(std::move(text));
        continue;
      }
      {
        std::lock_guard lock(watch_mutex);
        dirs[wd] = dir.native();
      }
      DIR* listing = ::opendir(dir.c_str());
      if (listing == nullptr) continue;
      std::vector<std::pair<fs::path, bool>> found;
      while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st {};
          directory = ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISDIR(st.st_mode);
        }
        found.emplace_back(dir / name, directory);
      }
      ::closedir(listing);
      if (report && !found.empty()) {
        std::lock_guard lock(queue_mutex);
        const auto now = Clock::now();
        for (const auto& [p, directory] : found) add_simple(FsEventKind::Create, p, now);
      }
      for (auto& [p, directory] : found) {
        if (directory) stack.push_back(std::move(p));
      }
    }
    return {};
  }

  void unwatch_tree(const std::string& top) {
    std::lock_guard lock(watch_mutex);
    for (auto it = dirs.begin(); it != dirs.end();) {
      if (is_below_or_at(it->second, top)) {
        ::inotify_rm_watch(inotify.get(), it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  void rename_watched(const std::string& from, const std::string& to) {
    std::lock_guard lock(watch_mutex);
    for (auto& [wd, p] : dirs) {
      if (is_below_or_at(p, from)) p = rebase(p, from, to);
    }
  }

  // ---- The notification thread.

  void move_out(const Move& m) {
    {
      std::lock_guard lock(queue_mutex);
      add_remove(m.path, Clock::now());
    }
    if (m.directory) unwatch_tree(m.path.native());
  }

  void flush_moves(bool all) {
    const auto now = Clock::now();
    for (auto it = moves.begin(); it != moves.end();) {
      if (all || now - it->second.at >= kMovePairing) {
        move_out(it->second);
        it = moves.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      add_error("Too many file-system notifications at once; some changes were not reported.");
      return;
    }
    std::string dir;
    {
      std::lock_guard lock(watch_mutex);
      auto it = dirs.find(ev.wd);
      if (it == dirs.end()) return;
      if (ev.mask & IN_IGNORED) {
        dirs.erase(it);
        return;
      }
      dir = it->second;
    }
    if (ev.len == 0 || ev.name[0] == '\0') return;  // about the directory itself
    const fs::path path = fs::path(dir) / ev.name;
    const bool directory = (ev.mask & IN_ISDIR) != 0;
    const auto now = Clock::now();
    if (ev.mask & IN_MOVED_FROM) {
      moves[ev.cookie] = Move{path, directory, now};
      return;
    }
    std::unique_lock lock(queue_mutex);
    if (ev.mask & IN_CREATE) add_simple(FsEventKind::Create, path, now);
    if (ev.mask & (IN_MODIFY | IN_ATTRIB)) add_simple(FsEventKind::Modify, path, now);
    if (ev.mask & IN_CLOSE_WRITE) add_simple(FsEventKind::AccessCloseWrite, path, now);
    if (ev.mask & IN_DELETE) add_remove(path, now);
    bool new_tree = directory && (ev.mask & IN_CREATE);
    if (ev.mask & IN_MOVED_TO) {
      if (auto it = moves.find(ev.cookie); it != moves.end()) {
        const fs::path from = std::move(it->second.path);
        moves.erase(it);
        add_rename(from, path, now);
        lock.unlock();
        if (directory) rename_watched(from.native(), path.native());
      } else {
        add_simple(FsEventKind::Create, path, now);  // moved in from outside
        new_tree = directory;
      }
    }
    if (lock.owns_lock()) lock.unlock();
    if (new_tree) (void)watch_tree(path, /*report=*/true, /*strict=*/false);
  }

  void notify_loop() {
    alignas(inotify_event) char buf[64 * 1024];
    while (!stopped) {
      pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      const int timeout_ms = moves.empty() ? -1 : static_cast<int>(kMovePairing.count());
      const int ready = ::poll(fds, 2, timeout_ms);
      if (stopped) break;
      if (ready < 0) {
        if (errno == EINTR) continue;
        add_error(errno_text(errno));
        break;
      }
      if (fds[0].revents & POLLIN) {
        const ssize_t len = ::read(inotify.get(), buf, sizeof buf);
        if (len < 0 && errno != EAGAIN && errno != EINTR) {
          add_error(errno_text(errno));
          break;
        }
        for (ssize_t off = 0; len > 0 && off < len;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          handle(*ev);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
      flush_moves(/*all=*/ready == 0);
    }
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
    std::unique_lock lock(queue_mutex);
    while (!stopped) {
      queue_cv.wait_for(lock, tick, [&] { return stopped.load(); });
      if (stopped) break;
      std::vector<FsEvent> events = take_settled(Clock::now());
      std::vector<std::string> errs = std::exchange(errors, {});
      lock.unlock();
      if (!events.empty()) deliver({std::move(events), {}});
      if (!errs.empty()) deliver({{}, std::move(errs)});
      lock.lock();
    }
  }
};

fw::Result<std::unique_ptr<DebouncedWatcher>> DebouncedWatcher::create(
    std::chrono::milliseconds timeout, std::chrono::milliseconds tick, Callback callback) {
  auto shared = std::make_shared<Shared>();
  shared->timeout = timeout;
  shared->tick = tick;
  shared->callback = std::move(callback);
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
  return shared_->watch_tree(root, /*report=*/false, /*strict=*/true);
}

DebouncedWatcher::Backlog DebouncedWatcher::backlog() const {
  std::lock_guard lock(shared_->queue_mutex);
  Backlog out;
  out.paths = shared_->queues.size();
  for (const auto& [path, q] : shared_->queues) out.events += q.events.size();
  return out;
}

DebouncedWatcher::~DebouncedWatcher() {
  {
    std::lock_guard lock(shared_->queue_mutex);
    shared_->stopped = true;
  }
  shared_->queue_cv.notify_all();
  const uint64_t one = 1;
  (void)!::write(shared_->wake.get(), &one, sizeof one);
  if (notify_thread_.joinable()) notify_thread_.join();
  // Releases the kernel's watches now, not when the debounce thread lets go.
  std::lock_guard lock(shared_->watch_mutex);
  shared_->dirs.clear();
  shared_->inotify.reset();
}

}  // namespace vantor
