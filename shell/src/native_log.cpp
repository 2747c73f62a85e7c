#include "src/native_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "framework/fd.hpp"
#include "framework/fd_io.hpp"
#include "framework/paths.hpp"
#include "framework/text.hpp"
#include "src/json_reader.hpp"
#include "src/log_redaction.hpp"
#include "src/utf8_text.hpp"

namespace vantor {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr size_t kTrimThresholdLines = 400;
constexpr size_t kKeptEntries = 200;

// ---- Serialising writers.
//
// Appends and compactions take one process-wide mutex, so threads never
// interleave inside a line and no entry is appended between a compaction's
// read and its rewrite. Other processes are kept out by flock on the log file
// itself: appenders hold it shared, compactions exclusive (the rewrite goes
// through the same descriptor, so the inode and its lock stay the same).
std::mutex g_log_mutex;
// Set while this thread is inside the log: a panic report raised from within
// logging must not wait for the mutex its own thread holds.
thread_local bool t_in_log = false;

class WriterGuard {
 public:
  WriterGuard() : entered_(!t_in_log) {
    if (entered_) {
      g_log_mutex.lock();
      t_in_log = true;
    }
  }
  ~WriterGuard() {
    if (entered_) {
      t_in_log = false;
      g_log_mutex.unlock();
    }
  }
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

void lock_file(int fd, int op) {
  while (::flock(fd, op) != 0 && errno == EINTR) {
  }
}

// The whole file, or nothing.
std::optional<std::string> read_bytes(int fd) {
  std::string text;
  char buf[16384];
  off_t offset = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

// The whole file as valid UTF-8, or nothing.
std::optional<std::string> read_text(int fd) {
  auto text = read_bytes(fd);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  return text;
}

// Pieces between "\n"; a final empty piece does not count.
size_t count_lines(std::string_view text) {
  size_t n = 0;
  for (const char* p = text.data(), *end = p + text.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr; ++p) {
    ++n;
  }
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

// Each line that is not blank is one entry, so only the last ones kept need reading:
// they are gathered from the end. Trimmed, oldest first.
std::vector<std::string_view> kept_lines(std::string_view text) {
  std::vector<std::string_view> kept;
  for (size_t end = text.size(); end > 0 && kept.size() < kKeptEntries;) {
    const void* found = ::memrchr(text.data(), '\n', end);
    const size_t newline = found == nullptr ? std::string_view::npos
                                            : static_cast<size_t>(static_cast<const char*>(found) - text.data());
    const size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = text.substr(start, end - start);
    // Between ASCII that is not white space there is nothing to trim.
    const auto solid = [](char c) {
      return static_cast<unsigned char>(c) < 0x80 && c != ' ' && (c < '\t' || c > '\r');
    };
    if (line.empty() || !solid(line.front()) || !solid(line.back())) line = utf8::trim(line);
    if (!line.empty()) kept.push_back(line);
    end = newline == std::string_view::npos ? 0 : newline;
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

DesktopNativeLogEntry entry_of_line(std::string_view line) {
  if (auto entry = parse_native_log_entry(line)) return std::move(*entry);
  return {now_ms(), "info", "legacy", std::string(line), std::nullopt};
}

std::vector<DesktopNativeLogEntry> entries_of(std::string_view text) {
  std::vector<DesktopNativeLogEntry> entries;
  for (std::string_view line : kept_lines(text)) entries.push_back(entry_of_line(line));
  return entries;
}

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A line of valid UTF-8 exactly as serialize_native_log_entry writes an entry: the
// members in their order, no white space, strings escaped only where they must be and
// as the writer does it, the time a plain unsigned number. Such a line reads as that
// entry, which writes it again unchanged.
bool is_written_entry(std::string_view line) {
  const auto take = [&](std::string_view s) {
    if (!line.starts_with(s)) return false;
    line.remove_prefix(s.size());
    return true;
  };
  const auto number = [&] {
    size_t n = 0;
    while (n < line.size() && line[n] >= '0' && line[n] <= '9') ++n;
    if (n == 0 || n > 19 || (n > 1 && line[0] == '0')) return false;  // 19 digits always fit
    line.remove_prefix(n);
    return true;
  };
  const auto string = [&] {
    if (!take("\"")) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    const size_t size = line.size();
    for (size_t i = 0; i < size;) {
      while (i < size && p[i] >= 0x20 && p[i] != '"' && p[i] != '\\') ++i;  // a plain run
      if (i == size || p[i] < 0x20) return false;
      if (p[i] == '"') {
        line.remove_prefix(i + 1);
        return true;
      }
      if (i + 1 >= size) return false;
      switch (p[i + 1]) {
        case '"': case '\\': case 'b': case 't': case 'n': case 'f': case 'r':
          i += 2;
          continue;
        case 'u': {
          // Only the controls without a short form.
          if (i + 5 >= size || p[i + 2] != '0' || p[i + 3] != '0' || (p[i + 4] != '0' && p[i + 4] != '1') ||
              !is_hex_lower(static_cast<char>(p[i + 5]))) {
            return false;
          }
          const int v = (p[i + 4] - '0') * 16 + (p[i + 5] <= '9' ? p[i + 5] - '0' : p[i + 5] - 'a' + 10);
          if (v == '\b' || v == '\t' || v == '\n' || v == '\f' || v == '\r') return false;
          i += 6;
          continue;
        }
        default:
          return false;
      }
    }
    return false;
  };
  return take("{\"tsMs\":") && number() && take(",\"level\":") && string() && take(",\"area\":") && string() &&
         take(",\"message\":") && string() && take(",\"detail\":") && (take("null") || string()) && take("}") &&
         line.empty();
}

// The last entries of valid UTF-8 text, one line each as written again: a line already
// in written form is kept as it is.
std::string kept_content(std::string_view text) {
  std::string out;
  for (std::string_view line : kept_lines(text)) {
    if (is_written_entry(line)) {
      out += line;
      out += '\n';
      continue;
    }
    const DesktopNativeLogEntry entry = entry_of_line(line);
    try {
      out += serialize_native_log_entry(entry) + "\n";
    } catch (...) {
      // An entry that cannot be written again is skipped.
    }
  }
  return out;
}

void create_parent(const fs::path& path) {
  if (!path.has_parent_path()) return;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
}

// Truncates the open file and writes the entries; a failed line is skipped.
void replace_content(int fd, const std::vector<DesktopNativeLogEntry>& entries) {
  if (::ftruncate(fd, 0) != 0) return;
  ::lseek(fd, 0, SEEK_SET);
  for (const auto& entry : entries) {
    try {
      (void)fw::write_all(fd, serialize_native_log_entry(entry) + "\n");
    } catch (...) {
    }
  }
}

void replace_content(int fd, std::string_view content) {
  if (::ftruncate(fd, 0) != 0) return;
  ::lseek(fd, 0, SEEK_SET);
  (void)fw::write_all(fd, content);
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }


std::optional<std::string> string_field(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<uint64_t> ts_field(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() == 0) return 0;  // "-0"
  return std::nullopt;
}

// Detail: a string, null, or (in an object) missing.
bool detail_field(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

std::string normalize_level(std::string_view level) {
  const std::string l = fw::ascii_lower(utf8::trim(level));
  if (l == "warn" || l == "warning") return "warn";
  if (l == "error") return "error";
  return "info";
}

std::string normalize_area(std::string_view area) {
  constexpr size_t kMaxSlug = 48;
  const std::string valid = utf8::to_valid(area);
  const std::string_view trimmed = utf8::trim(valid);
  std::string slug;
  for (size_t i = 0; i < trimmed.size() && slug.size() < kMaxSlug;) {
    const char32_t c = utf8::next(trimmed, i);
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == ':' || c == '_') {
      slug += static_cast<char>(ascii_lower(c));
    } else if (utf8::is_space(c)) {
      slug += '-';
    }
  }
  const size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "web-runtime";
  const size_t last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

}  // namespace

uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::optional<fs::path> native_log_path() {
  auto dir = fw::app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "diagnostics" / "desktop-runtime.jsonl";
}

// ---- Entries.

Json to_json(const DesktopNativeLogEntry& e) {
  Json j;
  j["tsMs"] = e.ts_ms;
  j["level"] = e.level;
  j["area"] = e.area;
  j["message"] = e.message;
  j["detail"] = e.detail ? Json(*e.detail) : Json(nullptr);
  return j;
}

namespace {

// A string of valid UTF-8 as the JSON library writes it without ASCII escaping: the quote,
// the backslash and the controls below 0x20 escaped, in their short forms where they have one.
void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  const char* plain = s.data();
  const char* const end = s.data() + s.size();
  for (const char* p = plain; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(plain, static_cast<size_t>(p - plain));
    plain = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
  }
  out.append(plain, static_cast<size_t>(end - plain));
  out += '"';
}

void append_serialized(std::string& out, const DesktopNativeLogEntry& entry) {
  // Text that is not valid UTF-8 is repaired as the JSON library does it.
  if (!utf8::is_valid(entry.level) || !utf8::is_valid(entry.area) || !utf8::is_valid(entry.message) ||
      (entry.detail && !utf8::is_valid(*entry.detail))) {
    out += to_json(entry).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out += "{\"tsMs\":";
  out += std::to_string(entry.ts_ms);
  out += ",\"level\":";
  append_json_string(out, entry.level);
  out += ",\"area\":";
  append_json_string(out, entry.area);
  out += ",\"message\":";
  append_json_string(out, entry.message);
  out += ",\"detail\":";
  if (entry.detail) {
    append_json_string(out, *entry.detail);
  } else {
    out += "null";
  }
  out += '}';
}

}  // namespace

std::string serialize_native_log_entry(const DesktopNativeLogEntry& entry) {
  std::string out;
  append_serialized(out, entry);
  return out;
}

std::optional<DesktopNativeLogEntry> parse_native_log_entry(std::string_view text) {
  auto parsed = parse_json_strict(text, {"tsMs", "level", "area", "message", "detail"});
  if (!parsed) return std::nullopt;
  const Json& j = *parsed;
  DesktopNativeLogEntry e;
  if (j.is_object()) {
    const auto ts = j.find("tsMs"), level = j.find("level"), area = j.find("area"),
               message = j.find("message"), detail = j.find("detail");
    if (ts == j.end() || level == j.end() || area == j.end() || message == j.end()) return std::nullopt;
    auto ts_value = ts_field(*ts);
    auto l = string_field(*level), a = string_field(*area), m = string_field(*message);
    if (!ts_value || !l || !a || !m) return std::nullopt;
    if (detail != j.end() && !detail_field(*detail, e.detail)) return std::nullopt;
    e.ts_ms = *ts_value, e.level = std::move(*l), e.area = std::move(*a), e.message = std::move(*m);
    return e;
  }
  if (j.is_array() && j.size() == 5) {
    auto ts_value = ts_field(j[0]);
    auto l = string_field(j[1]), a = string_field(j[2]), m = string_field(j[3]);
    if (!ts_value || !l || !a || !m || !detail_field(j[4], e.detail)) return std::nullopt;
    e.ts_ms = *ts_value, e.level = std::move(*l), e.area = std::move(*a), e.message = std::move(*m);
    return e;
  }
  return std::nullopt;
}

DesktopNativeLogEntry make_native_log_entry(std::string_view level, std::string_view area,
                                            std::string_view message,
                                            std::optional<std::string_view> detail) {
  DesktopNativeLogEntry e;
  e.ts_ms = now_ms();
  e.level = utf8::to_valid(level);
  e.area = utf8::to_valid(area);
  e.message = sanitize_log_text(message);
  if (detail) e.detail = sanitize_log_text(*detail);
  return e;
}

std::vector<DesktopNativeLogEntry> make_native_log_entries(std::string_view level, std::string_view area,
                                                           std::string_view message,
                                                           const std::vector<std::string>& details) {
  DesktopNativeLogEntry shared;
  shared.level = utf8::to_valid(level);
  shared.area = utf8::to_valid(area);
  shared.message = sanitize_log_text(message);
  std::vector<DesktopNativeLogEntry> out;
  out.reserve(details.size());
  for (const auto& detail : details) {
    DesktopNativeLogEntry& e = out.emplace_back(shared);
    e.ts_ms = now_ms();
    e.detail = sanitize_log_text(detail);
  }
  return out;
}

// ---- The file.

namespace {

// Under the writers' mutex: appends the lines, then cuts the file once too long.
void append_text(const fs::path& path, const std::string& line) {
  {
    fw::Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.valid()) {
      // A file we may write but not read still takes the entry; it just cannot be compacted.
      fw::Fd wfd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
      if (wfd.valid()) {
        lock_file(wfd.get(), LOCK_SH);
        (void)fw::write_all(wfd.get(), line);
      }
      return;
    }
    lock_file(fd.get(), LOCK_SH);
    (void)fw::write_all(fd.get(), line);

    // Counted first: the text is judged only when it is long enough to cut.
    const auto bytes = read_bytes(fd.get());
    if (!bytes || count_lines(*bytes) <= kTrimThresholdLines || !utf8::is_valid(*bytes)) return;
    // Exclusive for the cut; read again, another process may have cut it meanwhile.
    lock_file(fd.get(), LOCK_EX);
    const auto text = read_bytes(fd.get());
    if (!text || count_lines(*text) <= kTrimThresholdLines) return;
    if (*text != *bytes && !utf8::is_valid(*text)) return;
    replace_content(fd.get(), kept_content(*text));
  }
}

}  // namespace

void append_native_log_line(const fs::path& path, const DesktopNativeLogEntry& entry) noexcept {
  try {
    WriterGuard guard;
    if (!guard.entered()) return;
    create_parent(path);
    append_text(path, serialize_native_log_entry(entry) + "\n");
  } catch (...) {
  }
}

void append_native_log_lines(const fs::path& path, const std::vector<DesktopNativeLogEntry>& entries) noexcept {
  try {
    if (entries.empty()) return;
    WriterGuard guard;
    if (!guard.entered()) return;
    create_parent(path);
    std::string lines;
    for (const auto& entry : entries) {
      append_serialized(lines, entry);
      lines += '\n';
    }
    append_text(path, lines);
  } catch (...) {
  }
}

std::vector<DesktopNativeLogEntry> read_native_log_entries(const fs::path& path) {
  fw::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  // Shared, so a compaction in another process is never seen half-written.
  lock_file(fd.get(), LOCK_SH);
  auto text = read_text(fd.get());
  if (!text) return {};
  return entries_of(*text);
}

void rewrite_native_log(const fs::path& path, const std::vector<DesktopNativeLogEntry>& entries) noexcept {
  try {
    WriterGuard guard;
    if (!guard.entered()) return;
    create_parent(path);
    fw::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.valid()) return;
    lock_file(fd.get(), LOCK_EX);
    replace_content(fd.get(), entries);
  } catch (...) {
  }
}

void compact_native_log(const fs::path& path) noexcept {
  try {
    WriterGuard guard;
    if (!guard.entered()) return;
    create_parent(path);
    fw::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.valid()) return;
    lock_file(fd.get(), LOCK_EX);
    auto text = read_text(fd.get());
    // An unreadable or non-UTF-8 file reads as no entries and is emptied.
    replace_content(fd.get(), text ? kept_content(*text) : std::string());
  } catch (...) {
  }
}

void append_native_log(std::string_view level, std::string_view area, std::string_view message,
                       std::optional<std::string_view> detail) noexcept {
  try {
    const DesktopNativeLogEntry entry = make_native_log_entry(level, area, message, detail);
    if (auto path = native_log_path()) append_native_log_line(*path, entry);
  } catch (...) {
  }
}

void log_panic(const fs::path& log_path, std::optional<std::string_view> payload, std::string_view file,
               unsigned line, unsigned column) noexcept {
  try {
    std::string message = "Desktop runtime panic";
    if (payload) {
      message += ": ";
      message += *payload;
    }
    std::string detail(file);
    detail += ':' + std::to_string(line) + ':' + std::to_string(column);
    append_native_log_line(log_path, make_native_log_entry("error", "panic", message, detail));
  } catch (...) {
  }
}

std::optional<DesktopNativeLogEntry> normalize_frontend_log_entry(std::string_view level,
                                                                  std::string_view area,
                                                                  std::string_view message,
                                                                  std::optional<std::string_view> detail) {
  constexpr size_t kMaxMessage = 240;
  constexpr size_t kMaxDetail = 2000;
  DesktopNativeLogEntry e;
  e.message = clean_log_text(sanitize_log_text(message), kMaxMessage);
  if (e.message.empty()) return std::nullopt;
  e.level = normalize_level(level);
  e.area = normalize_area(area);
  if (detail) {
    std::string d = clean_log_text(sanitize_log_text(*detail), kMaxDetail);
    if (!d.empty()) e.detail = std::move(d);
  }
  e.ts_ms = now_ms();
  return e;
}

void append_frontend_native_log(std::string_view level, std::string_view area, std::string_view message,
                                std::optional<std::string_view> detail) noexcept {
  try {
    if (auto e = normalize_frontend_log_entry(level, area, message, detail)) {
      append_native_log(e->level, e->area, e->message,
                        e->detail ? std::optional<std::string_view>(*e->detail) : std::nullopt);
    }
  } catch (...) {
  }
}

Json desktop_native_logs(const std::optional<fs::path>& log_path) {
  Json out;
  out["logPath"] = nullptr;
  out["entries"] = Json::array();
  if (log_path) {
    out["logPath"] = utf8::path_text(*log_path);
    for (const auto& e : read_native_log_entries(*log_path)) out["entries"].push_back(to_json(e));
  }
  return out;
}

}  // namespace vantor
