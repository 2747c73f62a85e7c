// The folder watcher on large and deep trees, driven directly: the first walk
// of 100,000 folders, a folder made every 0.3 s in a small and that large tree
// (the watcher's CPU per minute), and rm -rf of chains 5,000 and 25,000 deep
// (time to the last report, peak memory). Prints rows of the bench's table.
// BENCH_WATCH_DIR sets where the trees are made (default: TMPDIR or /tmp).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/fd.hpp"
#include "src/folders/debounced_watcher.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantor::DebouncedWatcher;
using vantor::FsEventKind;
using vantor::WatchBatch;
using vantor::fw::Fd;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// CPU time of the whole process, all threads included, so the watcher's own threads count toward
// it.
double cpu_s() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Finds the line beginning with key in /proc/self/status. stol skips the padding and stops at "
// kB". Returns -1 if no line matches.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

// Prints a left-aligned 66-column label and the value to one decimal. It flushes at once so each
// row shows before the slower runs that follow.
void row(const std::string& what, double value, const std::string& note = "") {
  std::printf("%-66s %12.1f   %s\n", what.c_str(), value, note.c_str());
  std::fflush(stdout);
}

// What the watcher told, counted as it comes.
struct Told {
  // The watcher's callback and the waiting thread share these fields, guarded by this mutex.
  std::mutex mutex;
  std::condition_variable cv;
  long removed = 0;
  std::vector<std::string> files;  // names of the files told
  // Waits up to 600 s for done(). It returns false on timeout, and the callers go on either way.
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 600s, done);
  }
};

std::unique_ptr<DebouncedWatcher> watch(const std::shared_ptr<Told>& told) {
  // Counts every Remove event. It also records the base name of the last path of any event ending
  // in ".json", and wakes waiters after each batch.
  auto w = DebouncedWatcher::create(500ms, 125ms, [told](const WatchBatch& b) {
    std::lock_guard lock(told->mutex);
    for (const auto& e : b.events) {
      if (e.kind == FsEventKind::Remove) ++told->removed;
      const std::string& p = e.paths.back();
      if (p.size() > 5 && p.compare(p.size() - 5, 5, ".json") == 0) told->files.push_back(p.substr(p.rfind('/') + 1));
    }
    told->cv.notify_all();
  });
  // If the watcher cannot be created, the benchmark prints the error and exits with status 1.
  if (!w) {
    std::fprintf(stderr, "watcher: %s\n", w.error().c_str());
    std::exit(1);
  }
  return std::move(*w);
}

void make_folders(const fs::path& root, int folders) {
  // Groups 100 folders per parent. For example, i = 12345 makes root/123/12345, so 100,000 folders
  // sit under 1,000 parents.
  for (int i = 0; i < folders; ++i) fs::create_directories(root / std::to_string(i / 100) / std::to_string(i));
}

// A chain `depth` deep of folders named "d" in `top`, by descriptor.
void make_chain(const fs::path& top, int depth) {
  // Each level is made and opened relative to the previous descriptor, so no path ever grows. A
  // 25,000-deep "d/" chain would be 50,000 characters, past Linux's 4,096-byte path limit. The
  // loop stops once an open fails.
  Fd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth && at.valid(); ++i) {
    ::mkdirat(at.get(), "d", 0755);
    at.reset(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
}

// As rm -rf does: from the bottom up.
void remove_chain(const fs::path& top, int depth) {
  Fd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // First descends to the deepest folder. Each later step opens ".." and removes the "d" below it,
  // so the deepest folder goes first.
  for (int i = 0; i < depth; ++i) at.reset(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth; ++i) {
    at.reset(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ::unlinkat(at.get(), "d", AT_REMOVEDIR);
  }
}

void first_walk(const fs::path& base) {
  const fs::path root = base / "walk";
  make_folders(root, 100'000);
  // Each run uses a fresh watcher on the same tree. Only the second run is reported, once the
  // first has warmed the caches.
  for (int run = 0; run < 2; ++run) {  // the second warm
    auto told = std::make_shared<Told>();
    auto w = watch(told);
    const auto t = Clock::now();
    if (auto s = w->watch_recursive(root); !s) std::fprintf(stderr, "walk: %s\n", s.error().c_str());
    if (run == 1) row("watcher: first walk of 100,000 folders (ms)", ms_since(t), "warm");
  }
}

void trickle(const fs::path& base) {
  double per_minute[2] = {};
  const int sizes[2] = {1'000, 100'000};
  for (int k = 0; k < 2; ++k) {
    const fs::path root = base / ("trickle" + std::to_string(sizes[k]));
    make_folders(root, sizes[k]);
    auto told = std::make_shared<Told>();
    auto w = watch(told);
    (void)w->watch_recursive(root);
    constexpr int kAdded = 20;
    const double cpu = cpu_s();
    const auto t = Clock::now();
    // Makes 20 folders, each holding x.json, on a fixed 300 ms schedule from t, so slow steps do
    // not push later ones back. The timing ends once all 20 names are reported.
    for (int i = 0; i < kAdded; ++i) {
      const fs::path added = root / "0" / ("new" + std::to_string(i));
      fs::create_directory(added);
      std::ofstream(added / "x.json") << "{}";
      std::this_thread::sleep_until(t + (i + 1) * 300ms);
    }
    told->wait([&] { return told->files.size() >= size_t(kAdded); });
    // CPU seconds per minute of wall time. For example, 0.05 s of CPU over 6,500 ms gives about
    // 0.46.
    per_minute[k] = (cpu_s() - cpu) * 60'000 / ms_since(t);
    row("watcher: a folder made every 0.3 s in " + std::string(k ? "100,000" : "1,000") +
            " folders (CPU s per minute)",
        per_minute[k], k ? "goal: within 2x of 1,000" : "");
  }
  char ratio[64];
  // The goal is met when the large tree costs at most twice the small one per minute.
  std::snprintf(ratio, sizeof ratio, "%.2fx: %s", per_minute[1] / per_minute[0],
                per_minute[1] <= 2 * per_minute[0] ? "met" : "MISSED");
  row("  100,000 against 1,000", per_minute[1] / per_minute[0], ratio);
}

void removal(const fs::path& base, int depth) {
  const fs::path root = base / ("chain" + std::to_string(depth));
  // "other" stays in place so a file written after the removal gives a report that must come last.
  fs::create_directories(root / "other");
  make_chain(root, depth);
  auto told = std::make_shared<Told>();
  auto w = watch(told);
  (void)w->watch_recursive(root);
  // Writing 5 resets the peak resident size (VmHWM) to the current size. VmHWM read later then
  // holds the peak since this point.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long idle = status_kib("VmRSS:");
  const auto t = Clock::now();
  remove_chain(root, depth);
  std::ofstream(root / "other" / "after.json") << "{}";
  // Waits until at least depth removals and one ".json" name have been reported, which marks the
  // last report after the chain is gone.
  told->wait([&] { return told->removed >= depth && !told->files.empty(); });
  const double last = ms_since(t);
  const std::string d = depth == 5000 ? "5,000" : "25,000";
  row("watcher: rm -rf of a " + d + "-deep chain, to the last report (ms)", last,
      depth == 25000 ? std::string("goal: < 10,000: ") + (last < 10'000 ? "met" : "MISSED") : "");
  const double grew = double(status_kib("VmHWM:") - idle) / 1024;
  row("watcher: rm -rf of a " + d + "-deep chain, peak RSS above idle (MiB)", grew,
      depth == 25000 ? std::string("goal: < 200: ") + (grew < 200 ? "met" : "MISSED") : "");
}

}  // namespace

int main() {
  // Trees go under BENCH_WATCH_DIR, else TMPDIR, else /tmp, in a fresh folder from mkdtemp. That
  // folder is removed at the end, and removal errors are ignored.
  const char* dir = std::getenv("BENCH_WATCH_DIR");
  if (dir == nullptr) dir = std::getenv("TMPDIR");
  char tmpl[4096];
  std::snprintf(tmpl, sizeof tmpl, "%s/vantor-watch-bench-XXXXXX", dir ? dir : "/tmp");
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path base = tmpl;
  std::printf("watcher rows (trees in %s)\n", base.c_str());
  first_walk(base);
  trickle(base);
  removal(base, 5000);
  removal(base, 25000);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
