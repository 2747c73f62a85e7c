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
#include "src/json_reader.hpp"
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

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

bool is_jwt_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string url_before_query(std::string_view token, size_t index) {
  return std::string(token.substr(0, index));
}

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
  const std::string l = ascii_lower(utf8::trim(level));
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

// ---- Redaction.

namespace {

enum class KeyKind { Plain, Auth, Cookie };

struct SecretKey {
  std::string_view name;
  bool colon;  // "name:" introduces a value even unquoted; "=" always does
  KeyKind kind = KeyKind::Plain;
};

// Keys whose value is a credential. Short or common words (code, state, signature, pwd)
// count only with "=" or as a quoted key, so prose such as "error code: 500" stays.
constexpr SecretKey kSecretKeys[] = {
    {"authorization", true, KeyKind::Auth}, {"proxy-authorization", true, KeyKind::Auth},
    {"cookie", true, KeyKind::Cookie},      {"set-cookie", true, KeyKind::Cookie},
    {"code", false},            {"state", false},           {"code_verifier", false},
    {"code-verifier", false},   {"verifier", false},        {"desktopverifier", true},
    {"desktop_verifier", true}, {"desktop-verifier", true}, {"token", true},
    {"refreshtoken", true},     {"refresh_token", true},    {"refresh-token", true},
    {"accesstoken", true},      {"access_token", true},     {"access-token", true},
    {"idtoken", true},          {"id_token", true},         {"id-token", true},
    {"providertoken", true},    {"provider_token", true},   {"provider-token", true},
    {"sessionsecret", true},    {"session_secret", true},   {"session-secret", true},
    {"vantorsession", true},    {"vantor_session", true},   {"vantor-session", true},
    {"password", true},         {"passwd", true},           {"pwd", false},
    {"secret", true},           {"client_secret", true},    {"client-secret", true},
    {"clientsecret", true},     {"sse_ticket", true},       {"sse-ticket", true},
    {"apikey", true},           {"api_key", true},          {"api-key", true},
    {"x-api-key", true},        {"signature", false},
};

// What else starts a rule: a signed AWS query's keys, a bare credential's scheme, a URL
// after its scheme, a JWT's header.
constexpr std::string_view kAmzPrefix = "x-amz-";
constexpr std::string_view kBearer = "bearer";
constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kJwtHeader = "eyJ";

// Text that holds none of these, in any letter case, gives no rule a start: each secret
// key, each of the words above, contains one. Most log text holds none.
constexpr std::string_view kTriggers[] = {"authoriz", "cookie", "code",  "state",   "verifier", "token",
                                          "session",  "passw",  "pwd",   "secret",  "ticket",   "api",
                                          "signature", "x-amz-", "bearer", "://",   "eyj"};

constexpr char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// A trigger at `at` of the text, in any letter case.
constexpr bool trigger_at(std::string_view text, size_t at) {
  for (std::string_view t : kTriggers) {
    size_t n = 0;
    while (n < t.size() && at + n < text.size() && lower_char(text[at + n]) == t[n]) ++n;
    if (n == t.size()) return true;
  }
  return false;
}

constexpr bool holds_trigger(std::string_view word) {
  for (size_t at = 0; at < word.size(); ++at) {
    if (trigger_at(word, at)) return true;
  }
  return false;
}

// The first two characters of each trigger, as bits of a 64K-bit set: the other places
// in a text need no closer look.
struct Bigrams {
  uint64_t bits[65536 / 64] = {};
  static constexpr unsigned index(char a, char b) {
    return static_cast<unsigned>(static_cast<unsigned char>(lower_char(a))) << 8 |
           static_cast<unsigned char>(lower_char(b));
  }
};
constexpr Bigrams kTriggerStarts = [] {
  Bigrams b;
  for (std::string_view t : kTriggers) {
    const unsigned i = Bigrams::index(t[0], t[1]);
    b.bits[i >> 6] |= uint64_t{1} << (i & 63);
  }
  return b;
}();

constexpr bool triggers_cover_every_rule() {
  for (const SecretKey& key : kSecretKeys) {
    if (!holds_trigger(key.name)) return false;
  }
  for (std::string_view t : kTriggers) {
    if (t.size() < 2) return false;  // the set above holds its first two
    for (char c : t) {
      if (lower_char(c) != c) return false;  // compared with lower-cased text
    }
  }
  return holds_trigger(kAmzPrefix) && holds_trigger(kBearer) && holds_trigger(kSchemeEnd) &&
         holds_trigger(kJwtHeader);
}
static_assert(triggers_cover_every_rule());

constexpr std::string_view kAuthSchemes[] = {"bearer", "basic", "digest", "token", "negotiate",
                                             "ntlm",   "dpop",  "hoba",   "mutual", "aws4-hmac-sha256"};

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// Letters of a key, a base64url run or a word: what may not precede a key or a JWT.
bool is_word_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }
bool is_scheme_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '.' || c == '-'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool at_boundary(std::string_view s, size_t at) { return at == 0 || !is_word_char(s[at - 1]); }

struct KeyMatch {
  size_t end;  // just past the separator
  bool colon;
  KeyKind kind;
};

// A secret key at `at` of the lower-cased text, closed by its quote when it opened with
// one, then "=" or ":"; with `spaces`, blanks may stand around the separator's left side.
std::optional<KeyMatch> match_key(std::string_view lower, size_t at, bool spaces) {
  const std::string_view rest = lower.substr(at);
  if (rest.starts_with(kAmzPrefix)) return KeyMatch{at + kAmzPrefix.size(), false, KeyKind::Plain};
  const char open = at > 0 && is_quote(lower[at - 1]) ? lower[at - 1] : 0;
  for (const SecretKey& key : kSecretKeys) {
    if (!rest.starts_with(key.name)) continue;
    size_t i = at + key.name.size();
    bool quoted = false;
    if (open != 0 && i < lower.size() && lower[i] == open) {
      ++i;
      quoted = true;
    }
    while (spaces && i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
    if (i >= lower.size()) continue;
    if (lower[i] == '=' || (lower[i] == ':' && (key.colon || quoted))) return KeyMatch{i + 1, key.colon, key.kind};
  }
  return std::nullopt;
}

// The first secret key of a token, at its position.
std::optional<std::pair<size_t, KeyMatch>> first_key(std::string_view lower) {
  for (size_t i = 0; i < lower.size(); ++i) {
    if (!at_boundary(lower, i)) continue;
    if (auto m = match_key(lower, i, false)) return std::pair{i, *m};
  }
  return std::nullopt;
}

// A credential word standing alone ("password", "\"token\""), its separator in the next token.
std::optional<SecretKey> bare_key(std::string_view lower) {
  while (!lower.empty() && (is_quote(lower.front()) || lower.front() == '{' || lower.front() == '(' ||
                            lower.front() == ',')) {
    lower.remove_prefix(1);
  }
  if (!lower.empty() && is_quote(lower.back())) lower.remove_suffix(1);
  for (const SecretKey& key : kSecretKeys) {
    if (key.colon && lower == key.name) return key;
  }
  return std::nullopt;
}

bool is_auth_scheme(std::string_view lower) {
  for (std::string_view s : kAuthSchemes) {
    if (lower == s) return true;
  }
  return false;
}

// Text the redaction wrote, perhaps in quotes or before punctuation.
bool is_marker(std::string_view token) {
  while (!token.empty() && is_quote(token.front())) token.remove_prefix(1);
  while (!token.empty() && (is_quote(token.back()) || token.back() == ',' || token.back() == ';' ||
                            token.back() == '}' || token.back() == ')')) {
    token.remove_suffix(1);
  }
  return token == "[redacted]" || token == "[jwt-redacted]";
}

// Length of a quoted "[redacted]" at `at`, the value a quoted-value pass already replaced.
size_t quoted_marker_length(std::string_view token, size_t at) {
  if (at >= token.size() || !is_quote(token[at])) return 0;
  const std::string marker = std::string(1, token[at]) + "[redacted]" + token[at];
  return token.substr(at).starts_with(marker) ? marker.size() : 0;
}

// A bearer credential without its header: long, token68 characters, letters and digits.
bool looks_like_credential(std::string_view token) {
  if (token.size() < 16) return false;
  bool digit = false, letter = false;
  for (char c : token) {
    const bool token68 = is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' ||
                         c == '/' || c == '=';
    if (!token68) return false;
    digit = digit || (c >= '0' && c <= '9');
    letter = letter || is_ascii_alpha(static_cast<unsigned char>(c));
  }
  return digit && letter;
}

// "scheme://" at `at` of the lower-cased text, the scheme at least two characters.
bool url_at(std::string_view lower, size_t at) {
  if (at > 0 && is_scheme_char(lower[at - 1])) return false;
  if (!is_ascii_alpha(static_cast<unsigned char>(lower[at]))) return false;
  size_t j = at;
  while (j < lower.size() && is_scheme_char(lower[j])) ++j;
  return j - at >= 2 && lower.substr(j).starts_with(kSchemeEnd);
}

// A URL with its password, its query, and a fragment that carries values replaced. The
// query and the fragment go together; what comes before keeps its letter case.
std::string redact_url(std::string_view url) {
  constexpr size_t npos = std::string_view::npos;
  size_t host = 0;
  if (const size_t sep = url.find(kSchemeEnd); sep != npos && sep > 0 && url_at(ascii_lower(url.substr(0, sep + 3)), 0)) {
    host = sep + 3;
  }
  std::string out(url.substr(0, host));
  size_t path = host;
  if (host > 0) {
    path = std::min(url.find_first_of("/?#\\", host), url.size());
    const std::string_view authority = url.substr(host, path - host);
    const size_t at = authority.rfind('@');
    const size_t colon = at == npos ? npos : authority.substr(0, at).find(':');
    if (colon != npos) {
      out += authority.substr(0, colon + 1);
      out += "[redacted]";
      out += authority.substr(at);
    } else {
      out += authority;
    }
  }
  const std::string_view rest = url.substr(path);
  const size_t q = rest.find('?'), h = rest.find('#');
  if (h != npos && h < q && rest.find('=', h) != npos) return out + std::string(rest.substr(0, h)) + "#[redacted]";
  if (q != npos) return out + url_before_query(rest, q) + "?[redacted]";
  return out + std::string(rest);
}

bool is_base64url(char c) { return is_word_char(c); }

// Length of a JWT at `at`: a header part beginning "eyJ", a payload part and a signature
// part (empty for an unsigned one), joined by "."; encrypted forms add more parts.
size_t jwt_length(std::string_view s, size_t at) {
  if (!s.substr(at).starts_with(kJwtHeader)) return 0;
  auto run = [&](size_t i) {
    while (i < s.size() && is_base64url(s[i])) ++i;
    return i;
  };
  size_t i = run(at);
  if (i - at < 10 || i >= s.size() || s[i] != '.') return 0;
  const size_t payload = i + 1;
  i = run(payload);
  if (i - payload < 2 || i >= s.size() || s[i] != '.') return 0;
  i = run(i + 1);
  while (i + 1 < s.size() && s[i] == '.' && is_base64url(s[i + 1])) i = run(i + 1);
  return i - at;
}

// Keys, URLs and JWTs inside a token: after "(", a quote, "?", "&", "#" and the like.
std::string redact_inside(std::string_view token, bool urls) {
  const std::string lower = ascii_lower(token);
  std::string out;
  for (size_t i = 0; i < token.size();) {
    if (urls && url_at(lower, i)) {
      out += redact_inside(redact_url(token.substr(i)), false);
      return out;
    }
    if (at_boundary(lower, i)) {
      if (auto key = match_key(lower, i, false)) {
        if (const size_t kept = quoted_marker_length(token, key->end)) {
          out += token.substr(i, key->end + kept - i);
          i = key->end + kept;
          continue;
        }
        // A key whose value is the next token keeps its text; that token is redacted instead.
        if (key->end == token.size()) return out + std::string(token.substr(i));
        return out + "[redacted]";
      }
      if (const size_t n = jwt_length(token, i)) {
        out += "[jwt-redacted]";
        i += n;
        continue;
      }
    }
    out += token[i++];
  }
  return out;
}

// A quoted value after a secret key, white space inside it included: "password": "a b".
std::string redact_quoted_values(std::string_view text) {
  const std::string lower = ascii_lower(text);
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    std::optional<KeyMatch> key;
    if (at_boundary(lower, i)) key = match_key(lower, i, true);
    if (!key) {
      ++i;
      continue;
    }
    size_t v = key->end;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
    if (v >= text.size() || !is_quote(text[v])) {
      i = key->end;
      continue;
    }
    const char q = text[v];
    size_t close = v + 1;
    while (close < text.size() && text[close] != q) close += text[close] == '\\' ? 2 : 1;
    out += text.substr(copied, v + 1 - copied);
    out += "[redacted]";
    if (close < text.size()) {
      out += q;
      i = close + 1;
    } else {
      i = text.size();
    }
    copied = i;
  }
  out += text.substr(copied);
  return out;
}

// What a token asks of the one after it: "Authorization:" its scheme and credential,
// "password:" or "password =" its value, "Cookie:" its pairs, a bare "Bearer" a credential.
struct Flow {
  enum class Expect { Nothing, Value, Scheme, Cookie, Separator, Credential } expect = Expect::Nothing;
  SecretKey key{};
};

Flow::Expect expect_after(KeyKind kind) {
  switch (kind) {
    case KeyKind::Auth:
      return Flow::Expect::Scheme;
    case KeyKind::Cookie:
      return Flow::Expect::Cookie;
    case KeyKind::Plain:
      break;
  }
  return Flow::Expect::Value;
}

std::string redact_value(std::string_view token) {
  if (is_marker(token)) return std::string(token);
  std::string r = redact_log_token(token);
  return r != token ? r : "[redacted]";
}

std::string redact_in_flow(std::string_view token, Flow& flow) {
  using Expect = Flow::Expect;
  const Flow before = flow;
  flow = {};
  const std::string lower = ascii_lower(token);
  switch (before.expect) {
    case Expect::Value:
      return redact_value(token);
    case Expect::Scheme:
      if (is_auth_scheme(lower)) {
        flow.expect = Expect::Value;
        return std::string(token);
      }
      return redact_value(token);
    case Expect::Cookie:
      if (lower.ends_with(';') || lower.ends_with(',')) flow.expect = Expect::Cookie;
      return is_marker(token) ? std::string(token) : "[redacted]";
    case Expect::Separator:
      if (lower == "=" || (lower == ":" && before.key.colon)) {
        flow.expect = expect_after(before.key.kind);
        return std::string(token);
      }
      if (lower.starts_with('=') || (lower.starts_with(':') && before.key.colon)) {
        if (before.key.kind == KeyKind::Auth && is_auth_scheme(lower.substr(1))) {
          flow.expect = Expect::Value;
          return std::string(token);
        }
        return std::string(token.substr(0, 1)) + redact_value(token.substr(1));
      }
      break;
    case Expect::Credential:
      if (looks_like_credential(token)) return redact_value(token);
      break;
    case Expect::Nothing:
      break;
  }
  std::string out = redact_log_token(token);
  if (auto found = first_key(lower)) {
    const KeyMatch& key = found->second;
    const std::string_view value = std::string_view(lower).substr(key.end);
    if (value.empty()) {
      flow.expect = expect_after(key.kind);
    } else if (key.kind == KeyKind::Auth && is_auth_scheme(value)) {
      flow.expect = Expect::Value;
    } else if (key.kind == KeyKind::Cookie && (value.ends_with(';') || value.ends_with(','))) {
      flow.expect = Expect::Cookie;
    }
  } else if (auto key = bare_key(lower)) {
    flow.expect = Expect::Separator;
    flow.key = *key;
  } else if (lower == kBearer) {
    flow.expect = Expect::Credential;
  }
  return out;
}

// A token of JWT characters with two dots, long enough to be a signed one.
bool is_whole_jwt(std::string_view token) {
  if (token.size() < 80) return false;
  size_t dots = 0;
  bool jwt_chars = true;
  for (char c : token) {
    dots += c == '.';
    jwt_chars = jwt_chars && is_jwt_char(c);
  }
  return dots == 2 && jwt_chars;
}

// What the full redaction makes of valid text without control characters that holds
// no trigger: no key, URL, JWT header or "Bearer" starts a rule (quoted values, keys
// inside tokens and the flow from token to token all begin with one), so only the
// white space and whole-token JWTs are left to it. Nothing for any other text.
std::optional<std::string> sanitize_plain_text(std::string_view raw) {
  // Every character of every entry passes here, so the loop calls nothing it need not.
  // In ASCII the controls are the bytes below 0x20 and 0x7F, which leaves the space the
  // only white space.
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const size_t n = raw.size();
  bool ascii = true;
  for (size_t i = 0; i < n; ++i) {
    const unsigned c = p[i];
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    if (c >= 0x80) ascii = false;
    if (i + 1 == n) break;
    const unsigned next = p[i + 1];
    const unsigned pair = (c - 'A' < 26u ? c + 0x20 : c) << 8 | (next - 'A' < 26u ? next + 0x20 : next);
    if ((kTriggerStarts.bits[pair >> 6] >> (pair & 63) & 1) && trigger_at(raw, i)) return std::nullopt;
  }
  if (!ascii) {
    if (!utf8::is_valid(raw)) return std::nullopt;
    for (size_t i = 0; i < raw.size();) {
      if (is_control(utf8::next(raw, i))) return std::nullopt;
    }
  }
  std::string out;
  out.reserve(raw.size());
  const auto piece = [&](std::string_view token) {
    if (!out.empty()) out += ' ';
    if (is_whole_jwt(token)) {
      out += "[jwt-redacted]";
    } else {
      out += token;
    }
  };
  if (!ascii) {
    utf8::split(raw, utf8::is_space, piece);
    return out;
  }
  for (size_t start = 0; start < raw.size();) {
    const size_t end = std::min(raw.find(' ', start), raw.size());
    if (end > start) piece(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string without_controls(std::string_view token) {
  std::string out;
  for (size_t i = 0; i < token.size();) {
    const size_t at = i;
    if (!is_control(utf8::next(token, i))) out += token.substr(at, i - at);
  }
  return out;
}

}  // namespace

std::string redact_log_token(std::string_view token) {
  const std::string lower = ascii_lower(token);
  if (match_key(lower, 0, false)) return "[redacted]";
  if (url_at(lower, 0)) return redact_inside(redact_url(token), false);
  if (is_whole_jwt(token)) return "[jwt-redacted]";
  return redact_inside(token, true);
}

std::string sanitize_log_text(std::string_view raw) {
  if (auto plain = sanitize_plain_text(raw)) return std::move(*plain);
  return sanitize_log_text_in_full(raw);
}

std::string sanitize_log_text_in_full(std::string_view raw) {
  const std::string text = redact_quoted_values(utf8::to_valid(raw));
  std::string out;
  auto emit = [&](std::string_view piece) {
    if (!out.empty()) out += ' ';
    out += piece;
  };
  Flow flow;
  utf8::split(text, utf8::is_space, [&](std::string_view token) {
    const std::string joined = without_controls(token);
    if (joined.size() == token.size()) {
      emit(redact_in_flow(token, flow));
      return;
    }
    if (joined.empty()) return;
    // A control character may hide a key ("token\x01=x") or stand between words ("a\x07b"):
    // judge the token without them and split at them, and keep whatever hides more.
    Flow joined_flow = flow, split_flow = flow;
    const std::string joined_out = redact_in_flow(joined, joined_flow);
    std::string split_in, split_out;
    utf8::split(token, is_control, [&](std::string_view piece) {
      if (!split_in.empty()) {
        split_in += ' ';
        split_out += ' ';
      }
      split_in += piece;
      split_out += redact_in_flow(piece, split_flow);
    });
    const bool joined_hides = joined_out != joined, split_hides = split_out != split_in;
    if (joined_hides && split_hides) {
      emit("[redacted]");
      flow = joined_flow;
    } else if (joined_hides) {
      emit(joined_out);
      flow = joined_flow;
    } else {
      emit(split_out);
      flow = split_flow;
    }
  });
  return out;
}

std::string redact_log_url(std::string_view raw) {
  // As the URL parser reads it: tabs and line breaks dropped, controls and spaces trimmed.
  std::string url;
  for (char c : utf8::to_valid(raw)) {
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  }
  size_t begin = 0, end = url.size();
  while (begin < end && static_cast<unsigned char>(url[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(url[end - 1]) <= 0x20) --end;
  return sanitize_log_text(redact_url(std::string_view(url).substr(begin, end - begin)));
}

std::string clean_log_text(std::string_view raw, size_t max) {
  const std::string text = utf8::to_valid(raw);
  auto is_control = [](char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); };
  std::string out;
  utf8::split(
      text, [&](char32_t c) { return is_control(c) || utf8::is_space(c); },
      [&](std::string_view piece) {
        if (!out.empty()) out += ' ';
        out += piece;
      });
  if (utf8::length(out) <= max) return out;
  const size_t keep = max >= 3 ? max - 3 : max;
  size_t i = 0;
  for (size_t n = 0; n < keep; ++n) utf8::next(out, i);
  out.resize(i);
  if (max >= 3) out += "...";
  return out;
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
