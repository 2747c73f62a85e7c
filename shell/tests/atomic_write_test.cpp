// Writers killed with SIGKILL in the middle of their replacements: every file
// that is replaced through a sibling and a rename must read back whole after
// each kill, and what the killed writers leave behind stays bounded.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/desktop_config.hpp"
#include "src/folders/folder_files.hpp"
#include "src/folders/roots.hpp"
#include "src/lib.hpp"
#include "support/test_support.hpp"

namespace vantor {
namespace {
using namespace test::files;

constexpr int kKills = 200;
// Three contents, so that a target found holding an older one than the last
// completed write (a lost update) is told apart from the one in flight.
constexpr size_t kContents = 3;

// One kind of atomic write: how to replace the target with content i, and
// which content the target holds now (-1 for none of them).
struct AtomicTarget {
  fs::path target;                  // the file whose bytes are replaced
  std::function<bool(size_t)> write;  // in the child; false on failure
  std::function<int()> holds;       // in the parent
};

// Which of the contents the target holds; a failure naming how far it agrees with each when none.
int which_content(const std::vector<std::string>& contents, const std::string& bytes) {
  for (size_t i = 0; i < contents.size(); ++i) {
    if (contents[i] == bytes) return static_cast<int>(i);
  }
  std::string out = "target has " + std::to_string(bytes.size()) + " bytes;";
  for (size_t i = 0; i < contents.size(); ++i) {
    size_t same = 0;
    while (same < bytes.size() && same < contents[i].size() && bytes[same] == contents[i][same]) ++same;
    out += " content " + std::to_string(i) + " (" + std::to_string(contents[i].size()) +
           " bytes) agrees for " + std::to_string(same);
  }
  ADD_FAILURE() << out;
  return -1;
}

// Waits for one byte or the end of the pipe; false after the time-out.
bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

size_t drain(int fd) {
  size_t n = 0;
  char buf[4096];
  for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) n += static_cast<size_t>(got);
  return n;
}

struct KillRun {
  int kills = 0;
  size_t completed_writes = 0;
  int mid_write_kills = 0;  // the target changed at least once after the first write
};

// Forks writers that replace the target with contents (start+1), (start+2), ...
// in a loop, reporting each completed replacement with one byte on a pipe, and
// kills each at a random moment after its first completed write. After a kill
// the target must hold the last completed content or the one in flight.
KillRun kill_writers_at_random(const AtomicTarget& t, int start) {
  KillRun run;
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int current = start;
  for (int round = 0; round < kKills; ++round) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return run;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      ADD_FAILURE() << "fork failed";
      return run;
    }
    if (pid == 0) {
      ::close(pipefd[0]);
      ::fcntl(pipefd[1], F_SETFL, O_NONBLOCK);  // a full pipe must not stop the writer
      for (size_t k = 1;; ++k) {
        if (!t.write((static_cast<size_t>(current) + k) % kContents)) ::_exit(2);
        const char done = 1;
        (void)!::write(pipefd[1], &done, 1);
      }
    }
    ::close(pipefd[1]);
    const int from_child = pipefd[0];
    const auto forked = std::chrono::steady_clock::now();
    const bool started = wait_readable(from_child, 60'000);
    if (started) {
      // Up to about three more writes, whatever one takes on this machine now.
      const auto first = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - forked);
      std::uniform_int_distribution<long> delay_us(0, 3 * first.count() + 100);
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::fcntl(from_child, F_SETFL, O_NONBLOCK);
    const size_t completed = drain(from_child);
    ::close(from_child);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      ADD_FAILURE() << "round " << round << ": the writer failed on its own, status " << status;
      return run;
    }
    if (!started || completed == 0) {
      ADD_FAILURE() << "round " << round << ": no write completed within a minute";
      return run;
    }
    ++run.kills;
    run.completed_writes += completed;
    const int found = t.holds();
    const int last_done = static_cast<int>((current + completed) % kContents);
    const int in_flight = static_cast<int>((current + completed + 1) % kContents);
    if (found != last_done && found != in_flight) {
      ADD_FAILURE() << "round " << round << " after " << completed << " completed writes: expected content "
                    << last_done << " or " << in_flight << ", found "
                    << (found < 0 ? std::string("a torn file") : "content " + std::to_string(found));
      return run;
    }
    if (completed > 1 || found == in_flight) ++run.mid_write_kills;
    current = found;
  }
  return run;
}

// Names in the target's folder other than the target itself.
std::vector<std::string> debris_beside(const fs::path& target) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(target.parent_path())) {
    if (e.path().filename() != target.filename()) out.push_back(e.path().filename().string());
  }
  return out;
}

// Each killed writer leaves at most the one sibling it was writing, and nothing
// else appears beside the target.
void expect_bounded_debris(const fs::path& target, const KillRun& run) {
  const auto debris = debris_beside(target);
  EXPECT_LE(debris.size(), static_cast<size_t>(run.kills));
  for (const auto& name : debris) {
    EXPECT_TRUE(folder_files::is_temp_sibling_name(name, target.filename().string())) << name;
  }
  std::cout << "[ stats    ] " << run.kills << " kills, " << run.completed_writes << " completed writes, "
            << run.mid_write_kills << " kills after the target had changed, " << debris.size()
            << " temporary siblings left\n";
}

void expect_writers_progressed(const KillRun& run) {
  // Every kill came after a first completed write; most must also have caught
  // later writes, or the kills did not land at random points of the loop.
  EXPECT_EQ(run.kills, kKills);
  EXPECT_GT(run.mid_write_kills, kKills / 4);
}

// Contents of equal size that differ at every byte, so neither a length nor a
// mixture passes for one of them.
std::vector<std::string> same_size_contents(size_t size) {
  std::vector<std::string> out;
  for (size_t i = 0; i < kContents; ++i) {
    std::string s(size, '\0');
    for (size_t k = 0; k < size; ++k) s[k] = static_cast<char>('a' + (k * 7 + i * 5) % 26);
    out.push_back(std::move(s));
  }
  return out;
}

void age_seconds(const fs::path& p, int seconds) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class AtomicWrites : public ::testing::Test {
 protected:
  AtomicWrites() : dir(fs::canonical(tmp.path())) {}
  TempDir tmp;
  fs::path dir;
};

TEST_F(AtomicWrites, DesktopConfigIsNeverTornByAKilledWriter) {
  const fs::path path = dir / "config.json";
  std::vector<std::string> urls, texts;
  for (size_t i = 0; i < kContents; ++i) {
    // Long enough that writing it takes many pages.
    urls.push_back("https://api" + std::to_string(i) + ".example.test/" + same_size_contents(32 * 1024)[i]);
    DesktopConfigFile config;
    config.api_url = urls.back();
    config.debug_boot = true;
    texts.push_back(*write_desktop_config_json(config) + "\n");
  }
  write_file(path, texts[0]);
  const auto confirm = [](const std::string&, const std::string&, const std::string&, const std::string&) {
    return true;
  };
  const auto clock = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  AtomicTarget t{path,
                 [&](size_t i) { return set_desktop_api_url(path, urls[i], confirm, clock).ok(); },
                 [&] {
                   const std::string text = read_file(path);
                   const int i = which_content(texts, text);
                   if (i < 0) return -1;
                   // What the shell itself reads from it.
                   const auto status = load_desktop_config(path);
                   if (status.parse_error || status.api_url != urls[i] || !status.debug_boot) {
                     ADD_FAILURE() << "read back: " << to_json(status).dump().substr(0, 200);
                     return -1;
                   }
                   return i;
                 }};
  const KillRun run = kill_writers_at_random(t, 0);
  expect_writers_progressed(run);
  expect_bounded_debris(path, run);
}

TEST_F(AtomicWrites, RootsFileIsNeverTornByAKilledWriter) {
  const fs::path path = dir / std::string(kRootsFileName);
  std::vector<PersistedAllowedRoots> records(kContents);
  std::vector<std::string> texts;
  for (size_t i = 0; i < kContents; ++i) {
    records[i].migrated = i % 2 == 1;
    for (int r = 0; r < 2000; ++r) {
      records[i].roots.push_back("/home/user/Workspaces/set-" + std::to_string(i) + "/folder-" +
                                 std::to_string(r) + "/" + std::string(80, static_cast<char>('a' + i)));
    }
    texts.push_back(serialize_allowed_roots(records[i]));
  }
  ASSERT_TRUE(write_allowed_roots_file(path, records[0]));
  AtomicTarget t{path, [&](size_t i) { return write_allowed_roots_file(path, records[i]).ok(); },
                 [&] {
                   const std::string text = read_file(path);
                   const int i = which_content(texts, text);
                   if (i < 0) return -1;
                   auto parsed = parse_allowed_roots(text);
                   if (!parsed || parsed->roots != records[i].roots ||
                       parsed->migrated != records[i].migrated) {
                     ADD_FAILURE() << "read back: " << (parsed ? "other roots" : parsed.error());
                     return -1;
                   }
                   return i;
                 }};
  const KillRun run = kill_writers_at_random(t, 0);
  expect_writers_progressed(run);
  expect_bounded_debris(path, run);
}

// tauri_write_file_bytes, directly and through a symbolic link (whose target's
// content is what gets replaced).
TEST_F(AtomicWrites, WrittenFilesAreNeverTornAndStaleSiblingsGoOnTheNextWrite) {
  const std::vector<std::string> contents = same_size_contents(1024 * 1024);
  struct Case {
    const char* name;
    bool through_link;
  } cases[] = {{"direct", false}, {"through a link", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / (c.through_link ? "linked" : "direct");
    fs::create_directories(folder / "objects");
    const fs::path target = folder / "objects" / "plan.json";
    const fs::path written = c.through_link ? folder / "link.json" : target;
    if (c.through_link) fs::create_symlink(target, written);
    write_file(target, contents[0]);
    AllowedFolderRootsState state;
    state.roots = {folder};
    const auto bytes_of = [&](size_t i) { return std::vector<uint8_t>(contents[i].begin(), contents[i].end()); };
    std::vector<std::vector<uint8_t>> payloads;
    for (size_t i = 0; i < kContents; ++i) payloads.push_back(bytes_of(i));
    AtomicTarget t{target,
                   [&](size_t i) { return folder_files::write_file_bytes(state, written.string(), payloads[i]).ok(); },
                   [&] {
                     auto got = folder_files::read_file_bytes(state, written.string());
                     const std::string text = got ? std::string(got->begin(), got->end()) : "";
                     return which_content(contents, text);
                   }};
    const KillRun run = kill_writers_at_random(t, 0);
    expect_writers_progressed(run);
    expect_bounded_debris(target, run);
    if (c.through_link) {
      EXPECT_TRUE(fs::is_symlink(written));
    }

    // The siblings a crash left are removed by a later write once older than 600 s.
    const auto left = debris_beside(target);
    for (const auto& name : left) age_seconds(target.parent_path() / name, folder_files::kStaleTempSeconds + 1);
    ASSERT_TRUE(folder_files::write_file_bytes(state, written.string(), payloads[1]).ok());
    EXPECT_EQ(debris_beside(target), std::vector<std::string>{}) << left.size() << " were left";
    EXPECT_EQ(read_file(target), contents[1]);
  }
}


// Every replacement takes its target's permission bits and never a set-user-ID, set-group-ID or
// sticky bit: run as root, a 06755 target would otherwise become a set-ID program of the new content.
TEST_F(AtomicWrites, EveryReplacementKeepsThePermissionBitsAndNoSetIdBit) {
  AllowedFolderRootsState state;
  state.roots = {dir};
  struct Writer {
    const char* name;
    std::function<fw::Status(const fs::path&)> write;
    std::string content;  // what the write leaves in the file
  };
  const PersistedAllowedRoots record{true, {"/r"}};
  const Writer writers[] = {
      {"folder write", [&](const fs::path& p) { return folder_files::write_file_bytes(state, p.string(), {'n', 'e', 'w'}); },
       "new"},
      {"config.json",
       [](const fs::path& p) { return set_desktop_api_url(p, std::nullopt, nullptr, [] { return uint64_t(7); }); },
       "{}\n"},
      {"roots file", [&](const fs::path& p) { return write_allowed_roots_file(p, record); },
       serialize_allowed_roots(record)},
      {"window state", [](const fs::path& p) { save_window_state_file(p, "{}"); return fw::Status{}; }, "{}"},
  };
  struct Case {
    mode_t before, after;
  } const cases[] = {{06755, 0755}, {02755, 0755}, {04700, 0700}, {01755, 0755}, {0755, 0755}, {02640, 0640}};
  const mode_t old_mask = ::umask(022);
  for (const auto& w : writers) {
    for (const auto& c : cases) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%05o", unsigned(c.before));
      SCOPED_TRACE(std::string(w.name) + " " + octal);
      const fs::path folder = dir / (std::string(w.name) + std::to_string(c.before));
      fs::create_directories(folder);
      const fs::path target = folder / "target";
      write_file(target, "{}");  // readable as each file's old content
      ASSERT_EQ(::chmod(target.c_str(), c.before), 0);
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      ASSERT_EQ(st.st_mode & 07777, c.before) << "the set-ID bits must hold before the write";
      const auto written = w.write(target);
      ASSERT_TRUE(written.ok()) << written.error();
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.after);
      EXPECT_EQ(read_file(target), w.content);
      EXPECT_EQ(debris_beside(target), std::vector<std::string>{});
    }
  }
  ::umask(old_mask);
}

}  // namespace
}  // namespace vantor
