#pragma once
// A recursive inotify watcher that lets bursts of notifications settle before
// delivering them, pairs both halves of a rename and watches new directories.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/result.hpp"

namespace vantor {

enum class FsEventKind {
  Any,
  Other,
  AccessAny,
  AccessOpen,
  AccessRead,
  AccessOther,
  AccessCloseAny,
  AccessCloseRead,
  AccessCloseWrite,
  AccessCloseExecute,
  AccessCloseOther,
  Create,
  Modify,
  Rename,  // a modification of the name: paths are the old and then the new path
  Remove,
};

struct FsEvent {
  FsEventKind kind;
  // Absolute, as text: a path object splits itself into its components, which
  // in a tree thousands deep costs more than the rest of the event.
  std::vector<std::string> paths;
};

// Either events or errors, never both and never empty.
struct WatchBatch {
  std::vector<FsEvent> events;
  std::vector<std::string> errors;
};

// Stand-ins for the kernel, for tests that need its limits to bite; unset
// members do what the kernel does.
struct WatcherHooks {
  // In place of inotify_add_watch.
  std::function<int(int inotify_fd, const char* path, uint32_t mask)> add_watch;
  // Called on the notification thread before each read of the kernel's queue.
  std::function<void()> before_read;
};

class DebouncedWatcher {
 public:
  using Callback = std::function<void(const WatchBatch&)>;

  // Starts the notification and debounce threads. The notification thread only
  // reads the kernel's queue into memory; every tick the debounce thread merges
  // what was read and delivers, for each path quiet for `timeout`, what became
  // of it, in the order of first events, then, in a separate call, the errors
  // met meanwhile.
  static fw::Result<std::unique_ptr<DebouncedWatcher>> create(std::chrono::milliseconds timeout,
                                                              std::chrono::milliseconds tick,
                                                              Callback callback,
                                                              WatcherHooks hooks = {});
  // Returns once root and every directory below it are watched. Every folder
  // is opened from its parent's descriptor without following links and
  // watched through that descriptor, so nothing outside the root is watched,
  // listed or reported, whatever is swapped for a link meanwhile. After the
  // kernel's queue overflows, the tree is walked again and what differs from
  // the record is reported.
  fw::Status watch_recursive(const std::filesystem::path& root);

  // What waits to settle: one entry per path, settling into one event at most
  // however many notifications arrived for it.
  struct Backlog {
    size_t paths = 0;
    size_t events = 0;
  };
  Backlog backlog() const;

  // Stops without waiting for a callback in progress: the notification thread is
  // joined (it never calls out), the debounce thread ends by itself, keeping
  // what it uses alive until then.
  ~DebouncedWatcher();
  DebouncedWatcher(const DebouncedWatcher&) = delete;
  DebouncedWatcher& operator=(const DebouncedWatcher&) = delete;

  struct Shared;

 private:
  explicit DebouncedWatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
  std::thread notify_thread_;
};

}  // namespace vantor
