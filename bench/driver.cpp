// The bench driver: runs the shell and the floor in turn on a private display
// and bus, takes the figures their pages post to a loopback server, measures
// start-up and idle memory itself, and prints medians and shell/floor ratios.
//
//   vantor-bench    BENCH_RUNS=n: runs of each program (default 5); BENCH_ONLY=shell|floor: one of them;
//                   BENCH_SAMPLES=file.json: every sample as well;
//                   BENCH_SIZES=1,4,16,64: the file sizes in MiB (default all four);
//                   BENCH_CALLGRIND=/path/prefix: run the programs under callgrind (figures then mean nothing)
#include <fcntl.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/gui_session.hpp"
#include "support/test_support.hpp"
#include "table_bench.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using vantor::test::ShellProcess;

namespace {

// The page's "loaded" message is held unanswered for this long, so the page waits on it and the
// memory read happens while the page is quiet; only then does the answer carry the run's
// parameters.
constexpr int kIdleMs = 2000;        // quiet time after the load event before memory is read
// Sent to the page as settleMs in the answer to "loaded", and printed beside the watcher's delay
// figure.
constexpr int kSettleMs = 500;       // the folder watcher's debounce time-out
// 100 folders of 1,000 notes make 100,000 files; with object-types.json the floor's walk should
// count 100,001, which the table checks.
constexpr int kTreeFolders = 100;    // the watched tree: 100 folders of 1,000 files
constexpr int kTreeFilesPerFolder = 1000;
// A run that has not posted "done" within this many seconds is counted as failed.
constexpr int kRunTimeoutS = 400;
constexpr int kCpuCalls = 2000;      // sequential calls the processes' CPU time is read around

// Wall-clock epoch milliseconds, so the page's "at" times can be subtracted from it directly.
double now_epoch_ms() { return double(g_get_real_time()) / 1000.0; }

struct Samples {
  // A run may post several samples under one key; the table reduces each run to one figure, then
  // takes the median over runs.
  std::map<std::string, std::map<int, std::vector<double>>> values;  // key -> run -> its samples
  std::map<std::string, std::string> notes;           // key -> text (errors, "n/a")
};

// State shared by run_once's polling loop and the server callbacks; both run on the default GLib
// main context of the one thread, so no locking is used.
struct Driver {
  std::string program;  // the one running now
  int run = 0;
  pid_t pid = -1;
  // Epoch ms taken just before the program is started; start-up is measured from here.
  double t0 = 0;
  // Set by on_msg on "done" and "failed"; run_once polls them to end its loop.
  bool done = false;
  std::string failed;
  fs::path folder, tree;
  std::map<std::string, Samples> samples;  // by program
  std::vector<int> sizes_mib{1, 4, 16, 64};
  std::map<pid_t, double> cpu_at_begin;  // ns on CPU by process, at the start of the counted calls
};

// A global, because the timeout callback in on_msg is a captureless lambda and reaches the driver
// only through g.
Driver g;

// ---------------------------------------------------------------- processes and memory

std::vector<pid_t> descendants(pid_t root) {
  // Parent pid to child pids, built from /proc/<pid>/stat of every running process.
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The process name in parentheses may hold spaces or ')', so the last ')' is searched; the
    // text after ") " starts with the state letter, then the parent pid.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    children[ppid].push_back(pid_t(std::stol(name)));
  }
  std::vector<pid_t> out;
  // Depth-first over the map, so grandchildren and deeper are included; root itself is never in
  // the result.
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

// kB of a field of /proc/<pid>/smaps_rollup ("Rss", "Pss").
double rollup_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    // A line reads like "Rss:   12345 kB"; stod skips the spaces and stops at " kB". A missing
    // field or unreadable file gives 0.
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

// Nanoseconds all threads of the process have spent on a CPU (schedstat's first field).
double cpu_ns(pid_t pid) {
  double total = 0;
  std::error_code ec;
  // With the error code, a process that has already gone yields an empty loop and 0 rather than an
  // exception.
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The UI process and every web process (the name is cut to 15 characters).
std::map<pid_t, double> cpu_snapshot() {
  // The UI process is always included; web processes are found among its descendants by name
  // prefix, since /proc comm holds only 15 characters.
  std::map<pid_t, double> out{{g.pid, cpu_ns(g.pid)}};
  for (pid_t c : descendants(g.pid)) {
    if (comm_of(c).rfind("WebKitWebProces", 0) == 0) out[c] = cpu_ns(c);
  }
  return out;
}

// key: the figure's name; none for the trivial calls (microseconds per call), else milliseconds.
void measure_cpu(int calls, const std::string& key) {
  // The "end" snapshot minus the one taken at "begin"; a process missing from the begin snapshot
  // counts all its CPU time from 0.
  const auto end = cpu_snapshot();
  double ui = 0, web = 0;
  for (const auto& [pid, ns] : end) {
    auto it = g.cpu_at_begin.find(pid);
    const double used = ns - (it == g.cpu_at_begin.end() ? 0 : it->second);
    (pid == g.pid ? ui : web) += used;
  }
  auto& s = g.samples[g.program].values;
  // The trivial-call figures, in microseconds per call: for example 2,000,000 ns of UI CPU over
  // 2,000 calls gives 1 us.
  if (key.empty()) {
    s["cpu_ui_us"][g.run].push_back(ui / 1000.0 / calls);
    s["cpu_web_us"][g.run].push_back(web / 1000.0 / calls);
  } else {
    // A key such as "write_16" gives "cpu_ui_ms_write_16", the name print_writes reads back.
    s["cpu_ui_ms_" + key][g.run].push_back(ui / 1e6 / calls);
    s["cpu_web_ms_" + key][g.run].push_back(web / 1e6 / calls);
  }
}

void measure_memory() {
  auto& s = g.samples[g.program].values;
  // RSS of the UI process alone, while PSS is summed over it and every descendant, so pages shared
  // between them are counted once in total.
  s["rss_ui_mib"][g.run].push_back(rollup_kb(g.pid, "Rss") / 1024.0);
  double pss = rollup_kb(g.pid, "Pss");
  for (pid_t c : descendants(g.pid)) pss += rollup_kb(c, "Pss");
  s["pss_all_mib"][g.run].push_back(pss / 1024.0);
}

// ---------------------------------------------------------------- the watched tree

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The tree holds objects/ (empty at first), object-types.json, and markdown/d000 to d099, each
// with n0000.md to n0999.md.
void make_tree(const fs::path& tree) {
  fs::create_directories(tree / "objects");
  write_text(tree / "object-types.json", "[]\n");
  char name[32];
  for (int d = 0; d < kTreeFolders; ++d) {
    std::snprintf(name, sizeof name, "d%03d", d);
    const fs::path dir = tree / "markdown" / name;
    fs::create_directories(dir);
    for (int f = 0; f < kTreeFilesPerFolder; ++f) {
      std::snprintf(name, sizeof name, "n%04d.md", f);
      write_text(dir / name, "# note\n");
    }
  }
}

// Writes one object file the watcher reports; gives the time the write ended.
double touch_object(int n) {
  char name[64];
  // The file name is fixed text with n zero-padded to 12 digits, so each n names one file and a
  // repeated n overwrites it.
  std::snprintf(name, sizeof name, "00000000-0000-4000-8000-%012d.json", n);
  const std::string path = (g.tree / "objects" / name).string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const char body[] = "{\"title\":\"bench\"}\n";
    (void)!::write(fd, body, sizeof body - 1);
    ::close(fd);
  }
  // Taken after close, so the time includes the write and the close; the page subtracts it from
  // the moment its watcher reports the file.
  return now_epoch_ms();
}

// ---------------------------------------------------------------- the report server

void answer(SoupServerMessage* msg, const json& body) {
  const std::string text = body.dump();
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(h, "Access-Control-Allow-Origin", "*");
  soup_server_message_set_status(msg, 200, nullptr);
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, text.data(), text.size());
}

void on_msg(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
  // Any method other than POST gets an empty object and nothing is recorded.
  if (std::string_view(soup_server_message_get_method(msg)) != "POST") {
    answer(msg, json::object());
    return;
  }
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  // With no callback and exceptions off, bad JSON yields a discarded value, which is not an object
  // and so is answered empty below.
  json m = json::parse(std::string(body->data ? body->data : "", size_t(body->length)), nullptr, false);
  // g.program is cleared between runs, so nothing posted while no run is active is recorded.
  if (!m.is_object() || m.value("program", "") != g.program) {
    answer(msg, json::object());  // a late message of an earlier run
    return;
  }
  const std::string type = m.value("type", "");
  Samples& s = g.samples[g.program];
  if (type == "loaded") {
    // Start-up spans from before the process was spawned to the page's load event, so spawn time
    // is included.
    s.values["startup_ms"][g.run].push_back(m["at"].get<double>() - g.t0);
    // The message is paused and referenced so it outlives this handler; the timeout measures
    // memory, answers with the run's parameters, unpauses to send it, and drops the reference.
    soup_server_message_pause(msg);
    g_object_ref(msg);
    g_timeout_add(kIdleMs, +[](gpointer data) -> gboolean {
      auto* pending = static_cast<SoupServerMessage*>(data);
      measure_memory();
      answer(pending, {{"folder", g.folder.string()},
                       {"tree", g.tree.string()},
                       {"settleMs", kSettleMs},
                       {"sizes", g.sizes_mib},
                       {"cpuCalls", kCpuCalls}});
      soup_server_message_unpause(pending);
      g_object_unref(pending);
      return G_SOURCE_REMOVE;
    }, msg);
    return;
  }
  // Numbers become samples; any other value is kept as a note, and a later note under the same key
  // replaces an earlier one.
  if (type == "result") {
    const std::string key = m.value("key", "");
    if (m["value"].is_number()) {
      s.values[key][g.run].push_back(m["value"].get<double>());
    } else {
      s.notes[key] = m["value"].is_string() ? m["value"].get<std::string>() : m["value"].dump();
    }
  } else if (type == "cpu") {
    // "begin" and "end" come in pairs around n calls; at least 1 is used as n so the per-call
    // division never divides by zero.
    if (m.value("phase", "") == "begin") {
      g.cpu_at_begin = cpu_snapshot();
    } else {
      measure_cpu(std::max(1, m.value("n", 1)), m.value("key", ""));
    }
  } else if (type == "touch") {
    answer(msg, {{"at", touch_object(m.value("n", 0))}});
    return;
  } else if (type == "done") {
    g.done = true;
  } else if (type == "failed") {
    g.failed = m.value("error", "failed");
  }
  answer(msg, json::object());
}

// ---------------------------------------------------------------- runs

bool run_once(int run, const std::string& program, const std::string& binary, std::vector<std::string> args) {
  // Set before the program starts so that on_msg files the page's first message under this run.
  g.program = program;
  g.run = run;
  g.done = false;
  g.failed.clear();
  g.t0 = now_epoch_ms();
  std::string exe = binary;
  if (const char* out = std::getenv("BENCH_CALLGRIND")) {
    // Profiling: the UI process under callgrind, one output file per program and run.
    args.insert(args.begin(), {"--tool=callgrind", std::string("--callgrind-out-file=") + out + "." + program +
                                                       ".%p", binary});
    exe = "/usr/bin/valgrind";
  }
  ShellProcess proc(exe, {}, std::move(args));
  g.pid = proc.pid();
  const gint64 deadline = g_get_monotonic_time() + gint64(kRunTimeoutS) * 1000000;
  bool exited = false;
  // Serves pending HTTP work without blocking, checks whether the program ended, then sleeps 200
  // us so the loop does not spin at full speed.
  while (!g.done && g.failed.empty() && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    if (proc.wait_exit(std::chrono::milliseconds(0))) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (!g.done) {
    // The page's own error comes first, then an early exit, then the deadline; done being false
    // means one of the three ended the loop.
    const std::string why = !g.failed.empty() ? g.failed : exited ? "the program ended early" : "timed out";
    std::fprintf(stderr, "%s run failed: %s\n%s\n", program.c_str(), why.c_str(), proc.output().c_str());
  }
  if (std::getenv("BENCH_CALLGRIND")) {
    // Under callgrind the profile is written only when the program ends, so it is asked to stop
    // and given up to 30 s.
    kill(g.pid, SIGTERM);  // lets callgrind write its profile
    proc.wait_exit(std::chrono::seconds(30));
  }
  // Every descendant still listed in /proc, such as the web processes, is killed so none carries
  // into the next run.
  for (pid_t c : descendants(g.pid)) kill(c, SIGKILL);
  g.program.clear();
  return g.done;
}

// ---------------------------------------------------------------- the table

double median_of(std::vector<double> v) {
  // Odd count: the middle value; even: the mean of the middle two, e.g. {3,1,2,10} gives 2.5.
  // Every caller passes a non-empty vector.
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The fastest of a run's samples, for the transfers: the machine is shared, and a load spike
// lengthens one attempt, never shortens it.
double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// "raw_up_disk_ms_16" and "write_e2e_ms_16" take the fastest; "write_e2e_ms", with no size after
// it, does not match and takes the median.
bool takes_fastest(const std::string& key) {
  return key.rfind("raw_", 0) == 0 || key.find("_e2e_ms_") != std::string::npos;
}

double run_figure(const std::string& key, const std::vector<double>& v) {
  return takes_fastest(key) ? min_of(v) : median_of(v);
}

// The median of the program's per-run figures (medians, or the fastest for transfers).
std::optional<double> median(const std::string& program, const std::string& key) {
  std::vector<double> per_run;
  // Each run with samples gives one figure, and the median over runs is returned; a key with no
  // samples gives nullopt, printed as "-".
  for (const auto& [run, v] : g.samples[program].values[key]) {
    if (!v.empty()) per_run.push_back(run_figure(key, v));
  }
  if (per_run.empty()) return std::nullopt;
  return median_of(per_run);
}

// The median of shell/floor over the runs where both ran back to back: the machine is
// shared, and its load changes more from one minute to the next than within a pair.
std::optional<double> paired_ratio(const std::string& key, const std::string& floor_key = "") {
  // floor_key lets a shell figure be paired with a differently named floor figure, e.g.
  // "read_e2e_ms_16" against "raw_down_ms_16".
  auto& shell = g.samples["shell"].values[key];
  const std::string& fkey = floor_key.empty() ? key : floor_key;
  auto& floor = g.samples["floor"].values[fkey];
  std::vector<double> ratios;
  for (const auto& [run, v] : shell) {
    auto it = floor.find(run);
    // Only runs where both sides have samples are paired; a floor figure of 0 or less is skipped
    // so no ratio divides by it.
    if (v.empty() || it == floor.end() || it->second.empty()) continue;
    const double f = run_figure(fkey, it->second);
    if (f > 0) ratios.push_back(run_figure(key, v) / f);
  }
  if (ratios.empty()) return std::nullopt;
  return median_of(ratios);
}

// A figure of each run, its samples' fastest or median, whichever the caller asks for.
using Pick = double (*)(const std::vector<double>&);
double pick_min(const std::vector<double>& v) { return min_of(v); }
double pick_median(const std::vector<double>& v) { return median_of(v); }

// Per run: the sum of the keys' picked figures; nothing for a run missing one of them.
std::map<int, double> run_sums(const std::string& program, const std::vector<std::string>& keys, Pick pick) {
  std::map<int, double> out;
  if (keys.empty()) return out;
  // Runs are taken from the first key; a run missing any key is left out rather than summed short.
  for (const auto& [run, v] : g.samples[program].values[keys[0]]) {
    double sum = 0;
    bool all = true;
    for (const auto& k : keys) {
      const auto& per_run = g.samples[program].values[k];
      auto it = per_run.find(run);
      if (it == per_run.end() || it->second.empty()) {
        all = false;
        break;
      }
      // With the floor's three write parts and pick_min, a run's sum is the fastest convert plus
      // the fastest bare POST plus the fastest disk write.
      sum += pick(it->second);
    }
    if (all) out[run] = sum;
  }
  return out;
}

std::optional<double> median_of_runs(const std::map<int, double>& per_run) {
  std::vector<double> v;
  for (const auto& [run, x] : per_run) v.push_back(x);
  if (v.empty()) return std::nullopt;
  return median_of(v);
}

// The median over back-to-back pairs of shell / floor, each side a per-run sum.
std::optional<double> paired_of_runs(const std::map<int, double>& shell, const std::map<int, double>& floor) {
  std::vector<double> ratios;
  for (const auto& [run, x] : shell) {
    auto it = floor.find(run);
    if (it != floor.end() && it->second > 0) ratios.push_back(x / it->second);
  }
  if (ratios.empty()) return std::nullopt;
  return median_of(ratios);
}

std::string num(std::optional<double> v) {
  if (!v) return "-";
  char buf[32];
  const double a = std::fabs(*v);
  // 123.4 prints "123", 12.34 "12.3", 1.234 "1.23", 0.1234 "0.123".
  std::snprintf(buf, sizeof buf, a >= 100 ? "%.0f" : a >= 10 ? "%.1f" : a >= 1 ? "%.2f" : "%.3f", *v);
  return buf;
}

void row(const std::string& what, std::optional<double> shell, std::optional<double> floor,
         std::optional<double> goal, const std::string& note = "", std::optional<double> paired = std::nullopt) {
  std::string ratio = "-", verdict;
  if (shell && floor && *floor > 0) {
    // A paired ratio, when given, is shown and judged; otherwise the ratio of the two medians.
    const double r = paired ? *paired : *shell / *floor;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", r);
    ratio = buf;
    if (goal) verdict = (r <= *goal ? "met (<= " : "MISSED (<= ") + num(goal) + ")";
  }
  // A note replaces any verdict, so rows with a note are never judged against their goal.
  if (!note.empty()) verdict = note;
  std::printf("%-52s %10s %10s %8s  %s\n", what.c_str(), num(shell).c_str(), num(floor).c_str(), ratio.c_str(),
              verdict.c_str());
}

// A row of figures given as "median (fastest)": each side the median over runs of the runs'
// medians, and of their fastest attempts; the ratio is the pairs' median of the medians.
void row_both(const std::string& what, const std::string& shell, const std::vector<std::string>& floor_keys,
              std::optional<double> goal, const std::string& note = "") {
  const auto side = [](const std::string& program, const std::vector<std::string>& keys) {
    // Per-run sums of the runs' medians and of their fastest samples; the medians map is kept for
    // pairing with the other side.
    const auto m = run_sums(program, keys, pick_median), f = run_sums(program, keys, pick_min);
    return std::tuple{m, median_of_runs(m), median_of_runs(f)};
  };
  const auto text = [](std::optional<double> m, std::optional<double> f) {
    return m ? num(m) + " (" + num(f) + ")" : std::string("-");
  };
  // An empty key gives empty maps and nullopt figures, printed as "-" with no ratio.
  const auto [sm, s_med, s_fast] = shell.empty() ? decltype(side("", {})){} : side("shell", {shell});
  const auto [fm, f_med, f_fast] = floor_keys.empty() ? decltype(side("", {})){} : side("floor", floor_keys);
  // The ratio pairs the per-run sums of medians only, never the fastest sums.
  const auto r = paired_of_runs(sm, fm);
  std::string ratio = "-", verdict = note;
  if (r) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", *r);
    ratio = buf;
    if (goal && note.empty()) verdict = (*r <= *goal ? "met (<= " : "MISSED (<= ") + num(goal) + ")";
  }
  std::printf("%-52s %16s %16s %8s  %s\n", what.c_str(), text(s_med, s_fast).c_str(), text(f_med, f_fast).c_str(),
              ratio.c_str(), verdict.c_str());
}

// A write of each size against its parts in the floor: the page's array to a Uint8Array, the
// POST of those bytes to a custom scheme, the disk's write, fsync and rename. Medians over the
// runs beside the fastest attempts.
void print_writes() {
  std::printf("\n%-52s %16s %16s %8s  %s\n", "writes, median (fastest)", "shell", "floor", "ratio", "goal");
  for (int mib : g.sizes_mib) {
    const std::string m = std::to_string(mib);
    char what[96];
    std::snprintf(what, sizeof what, "files: write %d MiB, end to end vs the parts' sum (ms)", mib);
    // The shell's whole write against the sum of the floor's three parts, with a goal of at most
    // 1.3.
    row_both(what, "write_e2e_ms_" + m,
             {"raw_up_convert_ms_" + m, "raw_up_bare_ms_" + m, "raw_up_disk_ms_" + m}, 1.3);
    row_both("  page: Array of numbers to Uint8Array (ms)", "write_convert_ms_" + m,
             {"raw_up_convert_ms_" + m}, std::nullopt, "shell: the bridge's packing");
    // An empty shell key shows the floor's figure alone.
    row_both("  raw POST of the bytes, read whole (ms)", "", {"raw_up_bare_ms_" + m}, std::nullopt);
    row_both("  disk: write, fsync, rename (ms)", "", {"raw_up_disk_ms_" + m}, std::nullopt);
    row_both("  the floor's whole write, one program (ms)", "write_e2e_ms_" + m, {"raw_up_ms_" + m},
             std::nullopt);
    row_both("  UI-process CPU per write (ms)", "cpu_ui_ms_write_" + m, {"cpu_ui_ms_write_" + m},
             std::nullopt);
    row_both("  web-process CPU per write (ms)", "cpu_web_ms_write_" + m, {"cpu_web_ms_write_" + m},
             std::nullopt);
  }
  std::printf("\n");
}

void print_table(int runs, const vantor::bench::TableFigures& t) {
  auto S = [](const std::string& k) { return median("shell", k); };
  auto F = [](const std::string& k) { return median("floor", k); };
  std::string cpu;
  {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("model name", 0) == 0) {
        // The text after ": " on the first "model name" line of /proc/cpuinfo.
        cpu = line.substr(line.find(':') + 2);
        break;
      }
    }
  }
  std::printf("\nVantor shell against the floor: medians of %d runs each; ratio: median of the back-to-back pairs' "
              "ratios; %u cores (%s)\n\n", runs,
              std::thread::hardware_concurrency(), cpu.c_str());
  {
    std::ifstream in("/proc/loadavg");
    std::string l1, l5, l15;
    in >> l1 >> l5 >> l15;
    std::printf("load average at the end: %s %s %s\n\n", l1.c_str(), l5.c_str(), l15.c_str());
  }
  std::printf("%-52s %10s %10s %8s  %s\n", "figure", "shell", "floor", "ratio", "goal");
  std::printf("%s\n", std::string(100, '-').c_str());
  row("start-up: process start to load event (ms)", S("startup_ms"), F("startup_ms"), 1.15, "", paired_ratio("startup_ms"));
  row("idle memory: UI process RSS (MiB)", S("rss_ui_mib"), F("rss_ui_mib"), 1.15, "", paired_ratio("rss_ui_mib"));
  row("idle memory: all processes PSS (MiB)", S("pss_all_mib"), F("pss_all_mib"), 1.15, "", paired_ratio("pss_all_mib"));
  char what[96];
  std::snprintf(what, sizeof what, "assets: page of 50 scripts and styles, %.1f MiB (ms)", t.large_mib);
  row(what, S("asset_load_ms"), F("asset_load_ms"), 1.1, "", paired_ratio("asset_load_ms"));
  row("  the first of the visits alone (ms)", S("asset_first_ms"), F("asset_first_ms"), 1.1, "",
      paired_ratio("asset_first_ms"));
  std::snprintf(what, sizeof what, "assets: one small asset, %d files (us)", int(t.small_count));
  // These figures come from bench_table, timed once before the runs, not from the pages.
  row(what, t.shell_small_us, t.floor_small_us, std::nullopt, "table serve vs file read");
  row("assets: large assets (ms per MiB)", t.shell_ms_per_mib, t.floor_ms_per_mib, std::nullopt,
      "table decode vs file read");
  row("assets: table lookup alone (ns)", t.find_ns, std::nullopt, std::nullopt);
  row("IPC: trivial command round trip, mean (ms)", S("ipc_trivial_ms"), F("ipc_trivial_ms"), 1.3, "",
      paired_ratio("ipc_trivial_ms"));
  row("IPC: trivial round trip, median of 50-call batch means (ms)", S("ipc_trivial_batch_ms"),
      F("ipc_trivial_batch_ms"), 1.3, "", paired_ratio("ipc_trivial_batch_ms"));
  row("IPC: trivial call, UI-process CPU per call (us)", S("cpu_ui_us"), F("cpu_ui_us"), 1.3, "",
      paired_ratio("cpu_ui_us"));
  row("IPC: trivial call, web-process CPU per call (us)", S("cpu_web_us"), F("cpu_web_us"), 1.3, "",
      paired_ratio("cpu_web_us"));
  {
    // More is better here: the goal is the floor's throughput at least.
    const auto s = S("ipc_inflight_cps"), f = F("ipc_inflight_cps");
    const auto r = paired_ratio("ipc_inflight_cps");
    std::string verdict;
    if (s && f && r) verdict = *r >= 1 ? "met (>= 1)" : "MISSED (>= 1)";
    row("IPC: 64 calls in flight (calls per second)", s, f, std::nullopt, verdict, r);
  }
  // The shell's refused call against the floor's trivial round trip, with no pairing, so the ratio
  // is that of the two medians.
  row("IPC: the scheme path alone, a refused call (ms)", S("ipc_refused_ms"), F("ipc_trivial_ms"),
      std::nullopt);
  const auto json_bytes = S("ipc_json_bytes");
  // Bytes to MiB: 1,048,576 bytes prints 1.00.
  std::snprintf(what, sizeof what, "IPC: command answering %.2f MiB of JSON (ms)",
                json_bytes ? *json_bytes / (1 << 20) : 0.0);
  row(what, S("ipc_json_ms"), F("ipc_json_ms"), std::nullopt, "", paired_ratio("ipc_json_ms"));
  // Also printed when only one side has a figure, since the optionals then differ.
  if (S("ipc_json_bytes") != F("ipc_json_bytes")) std::printf("  (the two JSON answers differ in size)\n");

  print_writes();
  for (const auto& [op, label, raw] : {std::tuple<std::string, std::string, std::string>{
                                           "read", "native->page", "raw_down_ms_"}}) {
    for (int mib : g.sizes_mib) {
      std::snprintf(what, sizeof what, "files: %s %d MiB, fastest e2e vs raw %s (ms)", op.c_str(), mib,
                    label.c_str());
      const std::string key = op + "_e2e_ms_" + std::to_string(mib);
      const std::string floor_key = raw + std::to_string(mib);
      // The shell's read end to end, the fastest per run, against the floor's raw download of the
      // same size, goal at most 1.5.
      row(what, S(key), F(floor_key), 1.5, "", paired_ratio(key, floor_key));
      // Dropping "ms_" from "raw_down_ms_" and appending "bare_ms_16" gives "raw_down_bare_ms_16".
      if (auto bare = F(raw.substr(0, raw.size() - 3) + "bare_ms_" + std::to_string(mib))) {
        row("  of the raw, the transfer alone (ms)", std::nullopt, *bare, std::nullopt);
      }
    }
  }

  const auto& notes = g.samples["shell"].notes;
  const auto note = [&](const std::string& k) {
    auto it = notes.find(k);
    return it == notes.end() ? std::string() : it->second;
  };
  for (const auto& [op, label] : {std::pair<std::string, std::string>{"write", "tauri_write_file_bytes"},
                                  {"read", "tauri_read_file_bytes"}}) {
    const std::string err = note("files_error");
    // Without an error note and all three figures, the operation gets one row with the error or
    // "no figure".
    if (!err.empty() || !S(op + "_e2e_ms") || !S(op + "_shell_ms") || !S(op + "_page_json_ms")) {
      row("files: " + label + " 16 MiB", std::nullopt, std::nullopt, std::nullopt,
          err.empty() ? "no figure" : err);
      continue;
    }
    const double e2e = *S(op + "_e2e_ms"), share = *S(op + "_shell_ms"), page = *S(op + "_page_json_ms");
    // A missing bridge figure counts as 0 in the sums below.
    const double bridge = S(op + "_bridge_ms").value_or(0);
    row("files: " + label + " 16 MiB, end to end (ms)", e2e, std::nullopt, std::nullopt);
    row("  shell's share: its IPC handler, all of it (ms)", share, std::nullopt, std::nullopt);
    if (auto body = S(op + "_body_ms")) {
      row("    of which reading the body from WebKit's stream (ms)", *body, std::nullopt, std::nullopt);
    }
    if (auto kernel = S(op + "_kernel_ms")) {
      row("    of which the kernel writing and flushing the file (ms)", *kernel, std::nullopt, std::nullopt);
    }
    row("  the bridge's work in the page: arguments, byte answer (ms)", bridge, std::nullopt, std::nullopt);
    // Derived from medians: e.g. 40 ms end to end, 12 ms share and 8 ms bridge leave 20 ms.
    row("  rest: WebKit moving the bytes (ms)", e2e - share - bridge, std::nullopt, std::nullopt);
    if (auto to = S(op + "_to_handler_ms"), from = S(op + "_from_handler_ms"); to && from) {
      row("    of which the page's call reaching the handler (ms)", *to, std::nullopt, std::nullopt);
      row("    of which the answer reaching the page (ms)", *from, std::nullopt, std::nullopt);
    }
    row("  the page's own JSON work for these values (ms)", page, std::nullopt, std::nullopt);
    char goal[96];
    // E.g. a 3 ms share against 40 ms of JSON work gives 0.075, met.
    std::snprintf(goal, sizeof goal, "share/page JSON = %.2f: %s (< 0.10)", share / page,
                  share / page < 0.1 ? "met" : "MISSED");
    row("  shell's share against the page's JSON work", std::nullopt, std::nullopt, std::nullopt, goal);
    std::snprintf(goal, sizeof goal, "(share + bridge)/page JSON = %.2f", (share + bridge) / page);
    row("  with the bridge's work counted as the shell's", std::nullopt, std::nullopt, std::nullopt, goal);
    if (auto kernel = S(op + "_kernel_ms")) {
      std::snprintf(goal, sizeof goal, "(share - kernel)/page JSON = %.2f", (share - *kernel) / page);
      row("  the shell's own work, the kernel's write left out", std::nullopt, std::nullopt, std::nullopt, goal);
    }
  }
  const std::string werr = note("watch_error");
  // With a watcher error and no shell walk figure, the shell columns stay empty and both rows
  // carry the error.
  if (!werr.empty() && !S("walk_ms")) {
    row("watcher: first walk of 100,000 files (ms)", std::nullopt, F("walk_ms"), std::nullopt, werr);
    row("watcher: write to event, beyond the settle time (ms)", std::nullopt, std::nullopt, std::nullopt, werr);
  } else {
    row("watcher: first walk of 100,000 files (ms)", S("walk_ms"), F("walk_ms"), std::nullopt,
        "floor: nftw + inotify_add_watch");
    row("watcher: write to event, beyond the settle time (ms)", S("watch_delay_ms"), std::nullopt, std::nullopt,
        werr.empty() ? "settle time " + std::to_string(kSettleMs) + " ms" : werr);
  }
  // Flags a floor walk count other than the 100,001 files make_tree writes.
  if (auto fw = F("walk_files"); fw && *fw != kTreeFolders * kTreeFilesPerFolder + 1) {
    std::printf("  (the floor walked %.0f files)\n", *fw);
  }
  for (const auto& program : {"shell", "floor"}) {
    for (const auto& [k, v] : g.samples[program].notes) {
      // Notes other than the two shown in their rows are printed last, per program.
      if (k != "files_error" && k != "watch_error") std::printf("  %s %s: %s\n", program, k.c_str(), v.c_str());
    }
  }
}

}  // namespace

int main() {
  const char* runs_env = std::getenv("BENCH_RUNS");
  // A non-numeric BENCH_RUNS gives 0 from atoi, raised to 1 run.
  const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 5;
  const std::string only = std::getenv("BENCH_ONLY") ? std::getenv("BENCH_ONLY") : "";  // "shell" or "floor"
  // Line buffering makes each progress line appear at once even when stdout is a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (const char* sizes = std::getenv("BENCH_SIZES")) {
    g.sizes_mib.clear();
    std::istringstream in(sizes);
    // Non-positive or non-numeric parts are dropped: "1,x,16,-4" gives {1,16}; if none remain, no
    // size rows print and the page gets an empty list.
    for (std::string part; std::getline(in, part, ',');) {
      if (const int mib = std::atoi(part.c_str()); mib > 0) g.sizes_mib.push_back(mib);
    }
  }

  vantor::test::TempDir work;
  g.folder = work.path() / "folder";
  g.tree = g.folder / "tree";
  std::printf("making the watched tree of %d files...\n", kTreeFolders * kTreeFilesPerFolder);
  make_tree(g.tree);

  SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(server, "/msg", on_msg, nullptr, nullptr);
  GError* error = nullptr;
  // A failure here ends the driver before any program is started.
  if (!soup_server_listen_local(server, VANTOR_BENCH_PORT, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d (%s); configure another with -DVANTOR_BENCH_PORT=\n",
                 VANTOR_BENCH_PORT, error ? error->message : "unknown error");
    return 1;
  }

  std::printf("timing the asset table...\n");
  const auto table = vantor::bench::bench_table(VANTOR_BENCH_PAGE_DIR);

  vantor::test::GuiSession::get();
  int ok = 0;
  for (int i = 0; i < runs; ++i) {
    // Alternate the order so neither program always runs on a warmer machine.
    const bool floor_first = i % 2 == 0;
    for (int j = 0; j < 2; ++j) {
      const bool floor = (j == 0) == floor_first;
      if (!only.empty() && only != (floor ? "floor" : "shell")) continue;
      std::printf("run %d of %d: %s\n", i + 1, runs, floor ? "floor" : "shell");
      // The floor is given the page folder; ok counts the runs that posted "done".
      ok += floor ? run_once(i, "floor", VANTOR_BENCH_FLOOR, {VANTOR_BENCH_PAGE_DIR})
                  : run_once(i, "shell", VANTOR_BENCH_SHELL, {});
    }
  }
  print_table(runs, table);
  if (const char* path = std::getenv("BENCH_SAMPLES")) {
    json all = json::object();
    // Written after print_table, with every run's samples and the notes of each program.
    for (const auto& [program, s] : g.samples) all[program] = {{"values", s.values}, {"notes", s.notes}};
    std::ofstream(path) << all.dump(1) << "\n";
  }
  g_object_unref(server);
  // Exit 0 only if every run started reported done: 2 × runs, or runs alone with BENCH_ONLY; an
  // unknown BENCH_ONLY starts none and exits 1.
  return ok == (only.empty() ? 2 : 1) * runs ? 0 : 1;
}
