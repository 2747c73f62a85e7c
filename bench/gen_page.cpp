// Build-time maker of the bench page folder: web/dist, then the bench pages on
// top, the driver's port, and load pages of 25 scripts and 25 styles (about
// 3 MiB) of code-like text that compresses about as well as real bundles.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The sizes are lower bounds. Each generator loop stops only after passing its size, so a file
// runs over by at most one generated block plus its trailer. Together, 25 × 84 KiB + 25 × 40 KiB
// comes to 3,100 KiB, about 3 MiB.
constexpr int kScripts = 25;
constexpr int kStyles = 25;
constexpr size_t kScriptBytes = 84 * 1024;
constexpr size_t kStyleBytes = 40 * 1024;
// This is the number of load-N.html pages written. The same value goes into config.js as
// loadPages.
constexpr int kLoadPages = 5;

// A deterministic generator. The same seed gives the same text on every build. next() takes one
// 64-bit linear congruential step and returns the top 31 bits of the state. below(n) reduces that
// value modulo n, so n must not be zero.
struct Rng {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return uint32_t(s >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

const std::vector<std::string> kWords = {
    "object", "type", "field", "value", "index", "render", "state", "props", "node", "child",
    "parent", "update", "select", "filter", "query", "store", "cache", "event", "listen", "emit",
    "schema", "record", "relation", "block", "text", "mark", "range", "cursor", "view", "layout",
    "panel", "menu", "item", "list", "table", "cell", "row", "column", "sort", "group",
    "sync", "folder", "path", "file", "write", "read", "parse", "format", "token", "editor"};

// Joins two vocabulary words in camelCase, and one time in three appends a number from 0 to 99.
// For example, "render" and "state" give "renderState" or "renderState42". Names can repeat across
// calls.
std::string ident(Rng& r) {
  std::string s = kWords[r.below(uint32_t(kWords.size()))];
  const std::string w = kWords[r.below(uint32_t(kWords.size()))];
  s += char(std::toupper(static_cast<unsigned char>(w[0])));
  s += w.substr(1);
  if (r.below(3) == 0) s += std::to_string(r.below(100));
  return s;
}

// The seed depends on n, so each script has its own text. For example, n = 0 seeds 17 and n = 1
// seeds 7936.
std::string script(int n) {
  Rng r{uint64_t(n) * 7919 + 17};
  std::string out = "(function () {\n  'use strict';\n  const m = {};\n";
  // f is appended to every member name, so m's properties stay distinct even when ident() repeats
  // a name.
  int f = 0;
  while (out.size() < kScriptBytes) {
    // Distinct suffixes: strict code refuses a parameter or constant named twice.
    const std::string name = ident(r), a = ident(r) + "A", b = ident(r) + "B", c = ident(r) + "C";
    out += "  m." + name + std::to_string(f++) + " = function (" + a + ", " + b + ") {\n";
    out += "    const " + c + " = " + a + " * " + std::to_string(r.below(5000)) + " + " + b + ";\n";
    out += "    if (" + c + " > " + std::to_string(r.below(90000)) + ") return '" + ident(r) + "-' + " + c + ";\n";
    out += "    return { " + ident(r) + ": " + c + ", " + ident(r) + ": [" + std::to_string(r.below(9)) + ", " +
           std::to_string(r.below(99)) + "] };\n  };\n";
  }
  // Each script that runs adds one to window.__benchScripts and publishes its object as
  // window.__benchModuleN. Loading all 25 scripts raises the counter by 25.
  out += "  window.__benchScripts = (window.__benchScripts || 0) + 1;\n  window.__benchModule" + std::to_string(n) +
         " = m;\n})();\n";
  return out;
}

// Styles use their own seed formula. Every selector starts with ".sN-", so rules from different
// files never share a class prefix.
std::string style(int n) {
  Rng r{uint64_t(n) * 104729 + 5};
  static const char* kProps[] = {"margin", "padding", "border-radius", "gap", "min-width", "line-height"};
  static const char* kDisplay[] = {"flex", "grid", "block", "inline-flex"};
  std::string out;
  while (out.size() < kStyleBytes) {
    // The buffer holds '#', six hex digits and the terminator. below(0xffffff) stays under
    // 0x1000000, so %06x never prints more than six digits.
    char color[8];
    std::snprintf(color, sizeof color, "#%06x", r.below(0xffffff));
    out += ".s" + std::to_string(n) + "-" + ident(r) + " ." + ident(r) + " {\n  display: " + kDisplay[r.below(4)] +
           ";\n  color: " + color + ";\n  " + kProps[r.below(6)] + ": " + std::to_string(r.below(40)) + "px " +
           std::to_string(r.below(40)) + "px;\n}\n";
  }
  return out;
}

std::string load_page(int k) {
  const std::string v = "?v=" + std::to_string(k);  // a fresh URL per page: no cache between loads
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Load " +
                    std::to_string(k) + "</title>\n";
  // Indices 0 to 24 pad to two digits, for example "c07.css" or "s24.js". These are the same names
  // main() writes under load/.
  char name[32];
  for (int i = 0; i < kStyles; ++i) {
    std::snprintf(name, sizeof name, "c%02d.css", i);
    out += "<link rel=\"stylesheet\" href=\"/load/" + std::string(name) + v + "\">\n";
  }
  // These are classic scripts with no async or defer, so they run in document order. config.js and
  // load.js therefore run only after all 25 load scripts have executed.
  for (int i = 0; i < kScripts; ++i) {
    std::snprintf(name, sizeof name, "s%02d.js", i);
    out += "<script src=\"/load/" + std::string(name) + v + "\"></script>\n";
  }
  out += "<script src=\"/bench/config.js\"></script>\n<script src=\"/bench/load.js\"></script>\n";
  out += "</head>\n<body><p>load page " + std::to_string(k) + "</p></body>\n</html>\n";
  return out;
}

// Creates parent folders first, so no caller has to make out/load or out/bench. A failed open or
// write ends the process with status 1, so the build step fails instead of carrying on.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
  if (!out) {
    std::cerr << "gen-page: cannot write " << p << "\n";
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The program takes exactly four arguments: the web/dist folder, the bench page folder, the
  // output folder and the port. Any other count returns 2.
  if (argc != 5) {
    std::cerr << "usage: vantor-bench-gen-page <web/dist> <bench/page> <out> <port>\n";
    return 2;
  }
  const fs::path out = argv[3];
  // The old output is cleared first so stale files cannot survive. web/dist is copied before the
  // bench pages, and overwrite_existing lets a bench file replace a dist file of the same name.
  fs::remove_all(out);
  fs::create_directories(out);
  const auto opts = fs::copy_options::recursive | fs::copy_options::overwrite_existing;
  fs::copy(argv[1], out, opts);
  fs::copy(argv[2], out, opts);
  // config.js is written after both copies, so it replaces any config.js from them. The port is
  // inserted verbatim as JavaScript: port 8123 gives "window.BENCH = { port: 8123, loadPages: 5
  // };".
  write(out / "bench" / "config.js", "window.BENCH = { port: " + std::string(argv[4]) +
                                         ", loadPages: " + std::to_string(kLoadPages) + " };\n");
  char name[32];
  for (int i = 0; i < kScripts; ++i) {
    std::snprintf(name, sizeof name, "s%02d.js", i);
    write(out / "load" / name, script(i));
  }
  for (int i = 0; i < kStyles; ++i) {
    std::snprintf(name, sizeof name, "c%02d.css", i);
    write(out / "load" / name, style(i));
  }
  // Writes load-1.html through load-5.html at the top of the output folder. Each page uses its own
  // number as the "?v=" query.
  for (int k = 1; k <= kLoadPages; ++k) write(out / ("load-" + std::to_string(k) + ".html"), load_page(k));
  return 0;
}
