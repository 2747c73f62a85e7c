// File bytes between the real page and the shell: large arrays travel by other encodings than
// JSON numbers (raw bytes, a memory file, base64), and the page and the disk must see exactly
// what they would with JSON.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "support/gui_session.hpp"

namespace vantor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The page's pattern (bytes.mjs).
std::string pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = char(((i * 131) + (i >> 9)) & 255);
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// Waits for the page's report `last` (or its failure) and gives every report of the page by
// name, its detail parsed.
std::map<std::string, json> reports_until(ShellProcess& shell, const std::string& last, std::chrono::seconds limit) {
  const auto done = shell.wait_for_entry([&last](const json& e) {
    return e.value("area", "") == "fixture" && (e.value("message", "") == last || e.value("message", "") == "failed");
  }, limit);
  if (!done) ADD_FAILURE() << "the page did not finish; shell output:\n" << shell.output();
  std::map<std::string, json> reports;
  for (const auto& e : shell.log_entries()) {
    if (e.value("area", "") != "fixture" || !e["detail"].is_string()) continue;
    reports[e.value("message", "")] = json::parse(e["detail"].get<std::string>(), nullptr, false);
  }
  return reports;
}

const size_t kReadSizes[] = {0, 1, 2, 3, 65535, 65536, 65537, 65538, 3 << 20};
const size_t kWriteSizes[] = {65535, 65536, 65537, 200001, 3 << 20};

// One run of the fixture page: with the web-process extension beside the program, or from a
// copy of the program without it, where large answers travel as base64.
struct PageRun {
  explicit PageRun(bool with_extension) {
    std::string binary = VANTOR_FIXTURE_BINARY;
    if (!with_extension) {
      binary = (alone.path() / "vantor-fixture").string();
      fs::copy_file(VANTOR_FIXTURE_BINARY, binary);
    }
    shell = std::make_unique<ShellProcess>(binary, std::map<std::string, std::optional<std::string>>{},
                                           std::vector<std::string>{}, [](const fs::path& home) {
      const fs::path root = seed_fixture_root(home, "bytes");
      for (const size_t n : kReadSizes) write_file(root / ("r-" + std::to_string(n) + ".bin"), pattern(n));
    });
    reports = reports_until(*shell, "bytes-done", std::chrono::seconds(90));
    extension_loaded = web_processes_map(kExtensionName);
  }

  // Whether a process started by the shell has the library mapped.
  bool web_processes_map(const std::string& library) const {
    const auto text = [](const fs::path& p) {
      std::ifstream in(p);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = text(e.path() / "stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1 || ppid != shell->pid()) continue;
      if (text(e.path() / "maps").find(library) != std::string::npos) return true;
    }
    return false;
  }

  static constexpr const char* kExtensionName = "libvantor-web-extension.so";
  TempDir alone;
  std::unique_ptr<ShellProcess> shell;
  std::map<std::string, json> reports;
  bool extension_loaded = false;
};

class BytesPage : public ::testing::TestWithParam<bool> {
 protected:
  static PageRun& run() {
    static std::map<bool, std::unique_ptr<PageRun>> runs;
    auto& r = runs[GetParam()];
    if (!r) r = std::make_unique<PageRun>(GetParam());
    return *r;
  }
  static fs::path root() { return run().shell->home() / "root"; }
  static const json& report(const std::string& name) { return run().reports[name]; }
};

TEST_P(BytesPage, TheExtensionIsLoadedExactlyWhereItLiesBesideTheProgram) {
  EXPECT_EQ(run().extension_loaded, GetParam());
}

TEST_P(BytesPage, LargeArraysAreWrittenByteForByte) {
  for (const size_t n : kWriteSizes) {
    const std::string key = std::to_string(n);
    EXPECT_EQ(report("bytes-writes")[key], nullptr) << n;
    const fs::path file = root() / ("w-" + key + ".bin");
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(read_file(file) == pattern(n)) << n;
  }
}

TEST_P(BytesPage, LargeArraysWithAValueThatIsNotAByteAreRefusedAsSmallOnesAre) {
  const json& rows = report("bytes-refusals");
  ASSERT_EQ(rows.size(), 6u);
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& row = rows[i];
    EXPECT_NE(row["small"], "written") << row;
    EXPECT_EQ(row["large"], row["small"]) << row;
    EXPECT_NE(row["large"].get<std::string>().find("`bytes`"), std::string::npos) << row;
    EXPECT_FALSE(fs::exists(root() / ("bad-large-" + std::to_string(i) + ".bin")));
  }
}

TEST_P(BytesPage, EachLargeArrayOfACallIsJudgedOnItsOwn) {
  const json& mixed = report("bytes-mixed");
  EXPECT_EQ(mixed["junk-first"], "written");
  EXPECT_EQ(mixed["junk-last"], "written");
  EXPECT_TRUE(read_file(root() / "mixed-1.bin") == pattern(70001));
  EXPECT_TRUE(read_file(root() / "mixed-2.bin") == pattern(70002));
  // Refused as a small array with a value that is not a byte is.
  EXPECT_EQ(mixed["bytes-not-bytes"], report("bytes-refusals")[2]["small"]) << mixed;
  EXPECT_FALSE(fs::exists(root() / "mixed-3.bin"));
}

TEST_P(BytesPage, FilesReadBackAsArraysOfTheirBytes) {
  for (const size_t n : kReadSizes) {
    const json& got = report("bytes-reads")[std::to_string(n)];
    EXPECT_EQ(got, json({{"isArray", true}, {"length", n}, {"allBytes", true}, {"sha256", sha256_hex(pattern(n))}}))
        << n;
  }
}

TEST_P(BytesPage, FrameworkCommandsSeeLargeArraysAsThePageGaveThem) {
  EXPECT_EQ(report("bytes-event"), json({{"isArray", true}, {"same", true}}));
}

// kB of a field of /proc/<pid>/status ("VmRSS", "VmHWM").
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// WebKit hands the shell a large body it already holds; the shell writes it on as it arrives
// and keeps no copy of its own, so the UI process's peak during the write stays within two
// file sizes of its idle figure.
TEST(BytesMemory, A64MiBWriteRaisesTheUiProcessByAtMostTwiceTheFileSize) {
  constexpr long kFileKb = 64 * 1024;
  ShellProcess shell(VANTOR_FIXTURE_BINARY, {}, {}, [](const fs::path& home) { seed_fixture_root(home, "bytes-memory"); });
  const auto fixture = [](const std::string& message) {
    return [message](const json& e) {
      return e.value("area", "") == "fixture" && (e.value("message", "") == message || e.value("message", "") == "failed");
    };
  };
  const auto ready = shell.wait_for_entry(fixture("memory-ready"), std::chrono::seconds(120));
  ASSERT_TRUE(ready && ready->value("message", "") == "memory-ready") << shell.output();

  const long idle_kb = status_kb(shell.pid(), "VmRSS");
  ASSERT_GT(idle_kb, 0);
  // The peak from here on: start-up's own peak is not the write's.
  {
    std::ofstream reset("/proc/" + std::to_string(shell.pid()) + "/clear_refs");
    reset << "5";
    reset.close();
    ASSERT_TRUE(reset) << "cannot reset the peak of the UI process";
  }
  write_file(shell.home() / "root" / "go", "");
  const auto written = shell.wait_for_entry(fixture("memory-written"), std::chrono::seconds(120));
  ASSERT_TRUE(written && written->value("message", "") == "memory-written") << shell.output();
  const long peak_kb = status_kb(shell.pid(), "VmHWM");

  EXPECT_EQ(written->value("detail", ""), "null");
  EXPECT_TRUE(read_file(shell.home() / "root" / "large.bin") == pattern(size_t(kFileKb) * 1024));
  // WebKit itself holds the body twice at its peak, so the shell's own share is the slack: a few
  // MiB of incidental growth (allocator arenas, the loop's own work), far less than the copy of
  // the file it used to hold.
  constexpr long kSlackKb = 8 * 1024;
  EXPECT_LE(peak_kb - idle_kb, 2 * kFileKb + kSlackKb) << "idle " << idle_kb << " kB, peak " << peak_kb << " kB";
}

// Sets a file's modification time an hour back.
void age_an_hour(const fs::path& p) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Names below a folder, relative to it, sorted.
std::vector<std::string> names_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// What the real shell leaves on disk after writes it refuses, streamed or as JSON, and the
// modes of the files its writes replace. (Run as root, as CI does, the set-ID cases show what a
// shell started by root would leave.)
struct RefusalRun {
  RefusalRun() {
    shell = std::make_unique<ShellProcess>(VANTOR_FIXTURE_BINARY, std::map<std::string, std::optional<std::string>>{},
                                           std::vector<std::string>{}, [](const fs::path& home) {
      const fs::path root = seed_fixture_root(home, "bytes-refusals");
      for (const char* folder : {"old", "old2"}) {
        fs::create_directories(root / folder);
        write_file(root / folder / "t.bin", "whole");
        write_file(root / folder / "t.bin.1000.0.tmp", "left");
        age_an_hour(root / folder / "t.bin.1000.0.tmp");
      }
      for (const auto& [mode, bits] : kModes) {
        for (const char* kind : {"json", "packed"}) {
          const fs::path target = root / ("mode-" + mode + "-" + kind + ".bin");
          write_file(target, "old");
          ASSERT_EQ(::chmod(target.c_str(), bits), 0);
        }
      }
    });
    reports = reports_until(*shell, "refusals-done", std::chrono::seconds(180));
  }
  static inline const std::pair<std::string, mode_t> kModes[] = {
      {"6755", 06755}, {"2755", 02755}, {"4700", 04700}, {"0755", 0755}};
  fs::path root() const { return shell->home() / "root"; }
  std::unique_ptr<ShellProcess> shell;
  std::map<std::string, json> reports;
};

RefusalRun& refusal_run() {
  static RefusalRun r;
  return r;
}

TEST(BytesOnDisk, ARefusedWriteMakesNoFolderAndSweepsNoLeftoverWhetherStreamedOrSentAsJson) {
  auto& r = refusal_run();
  const json& rows = r.reports["refused-rows"];
  ASSERT_TRUE(rows.is_array()) << r.shell->output();
  const std::string not_json =
      "invalid args `path` for command `tauri_write_file_bytes`: the call's arguments are not valid JSON";
  std::set<std::string> seen;
  for (const auto& row : rows) {
    const std::string where = row.value("path", "") + " " + row.value("kind", "") + " " + row.value("name", "");
    seen.insert(row.value("kind", "") + " " + row.value("name", ""));
    EXPECT_EQ(row["answer"], not_json) << where;
    EXPECT_EQ(row["m1"], "missing") << where;
    EXPECT_EQ(row["leftover"], "file") << where;
    EXPECT_EQ(row["target"], "whole") << where;
  }
  EXPECT_EQ(seen, (std::set<std::string>{"json cut", "json junk", "packed cut", "packed junk"}));
  EXPECT_EQ(rows.size(), 8u);
  // The folder as the test laid it out, apart from what the whole writes after the refusals made.
  std::vector<std::string> names;
  for (const auto& name : names_below(r.root())) {
    if (name.rfind("old/", 0) == 0 || name == "old" || name == "m1" || name.rfind("m1/", 0) == 0) names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"old", "old/t.bin", "old/t.bin.1000.0.tmp"}));
  EXPECT_EQ(read_file(r.root() / "old" / "t.bin"), "whole");
}

TEST(BytesOnDisk, TheSameWriteWholeMakesItsFoldersAndSweepsTheLeftover) {
  auto& r = refusal_run();
  const json& written = r.reports["refused-whole"];
  const std::string content = pattern(4 << 20);
  for (const fs::path& target : {r.root() / "m2" / "a" / "b", r.root() / "old2" / "t.bin"}) {
    EXPECT_EQ(written[target.string()], nullptr) << written.dump();
    EXPECT_TRUE(read_file(target) == content) << target;
  }
  EXPECT_EQ(names_below(r.root() / "old2"), std::vector<std::string>{"t.bin"});
  EXPECT_EQ(names_below(r.root() / "m2"), (std::vector<std::string>{"a", "a/b"}));
}

TEST(BytesOnDisk, AReplacedFileKeepsItsPermissionBitsAndNoSetIdBit) {
  auto& r = refusal_run();
  const json& modes = r.reports["modes"];
  for (const auto& [mode, bits] : RefusalRun::kModes) {
    for (const char* kind : {"json", "packed"}) {
      const fs::path target = r.root() / ("mode-" + mode + "-" + kind + ".bin");
      SCOPED_TRACE(target.filename().string());
      EXPECT_EQ(modes[target.string()], nullptr) << modes.dump();
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, bits & 0777);
      EXPECT_EQ(read_file(target).size(), std::string(kind) == "json" ? 3u : 70000u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, BytesPage, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithTheExtension" : "WithoutIt";
                         });

}  // namespace
}  // namespace vantor::test
