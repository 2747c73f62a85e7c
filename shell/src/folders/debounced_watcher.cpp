#include "src/folders/debounced_watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "src/folders/file_io.hpp"
#include "src/folders/watcher_record.hpp"

namespace vantor {
namespace fs = std::filesystem;

namespace {

// A read that left room for the largest event emptied the kernel's queue.
constexpr size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;

// Of the clock file status times come from, so that a change made after it
// never carries an earlier time.
timespec coarse_now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return t;
}

}  // namespace

void DebouncedWatcher::Shared::read_failed(int error) {
  std::lock_guard lock(inbox_mutex);
  read_errors.push_back(errno_text(error));
}

void DebouncedWatcher::Shared::notify_loop() {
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

void DebouncedWatcher::Shared::merge(Clock::time_point now) {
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

void DebouncedWatcher::Shared::deliver(WatchBatch batch) {
  if (stopped) return;
  try {
    callback(batch);
  } catch (...) {
    // A failing callback must not end the watcher.
  }
}

void DebouncedWatcher::Shared::debounce_loop() {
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
  return s.watch_tree(*s.top, Shared::Walk{.strict = true});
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
