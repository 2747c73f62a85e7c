/*
 * Turns URL text into Url records and back. parse_with_reason first runs preprocess, then walks
 * the bytes through a State switch. The scheme, userinfo, host and port text collect in one shared
 * buffer, and each path segment is pushed as it ends; several states step the index back so that
 * the next state rereads the same byte. Host text goes through parse_host, which picks IPv6,
 * opaque, IPv4 or domain handling, and each emitted byte passes through append_encoded with the
 * percent-encode set of its component. href and pathname serialise the result, while
 * percent_decode and parse_form_urlencoded decode query text.
 */
#include "src/url.hpp"

#include <glib.h>

#include "framework/text.hpp"

#include <array>
#include <cstddef>

namespace vantor::url {
namespace {


bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Callers pass only hex digits; OR-ing 0x20 folds an upper-case letter to lower case, so 'F'
// (0x46) becomes 'f' (0x66) and gives 15.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
// ASCII only: bytes outside A to Z, including every UTF-8 byte, pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// file is special but has no default port.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// ---- Percent-encode sets, on bytes: every byte above 0x7E is in all of them.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets nest: Userinfo contains Path, which contains Query, and SpecialQuery adds the
// apostrophe to Query, while Fragment and C0 stand apart.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::C0:
      return false;
    case Set::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery:
      return in_set(c, Set::Query) || c == '\'';
    case Set::Path:
      return in_set(c, Set::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      // The range '[' to '^' covers '[', '\\', ']' and '^'.
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// Escapes use upper-case hex: a space under Set::Query becomes "%20", and the byte 0xC3 becomes
// "%C3".
void append_encoded(std::string& out, unsigned char c, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

// Used for opaque hosts.
std::string encode(std::string_view s, Set set) {
  std::string out;
  for (unsigned char c : s) append_encoded(out, c, set);
  return out;
}

// ---- Hosts.
bool forbidden_host(unsigned char c) {
  // Bytes that may not appear in an opaque host; forbidden_domain adds more for domains.
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Checked on the ASCII form after percent-decoding and IDNA, so a '%' that survives decoding, as
// from "%2525", is rejected.
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Parses the text between the brackets into eight 16-bit pieces; compress records the piece index
// where a "::" stood, and the pieces read after it are shifted to the end at the close.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> a{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  // Reads past the end as -1, so every lookahead stays inside the view.
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  // A leading colon must be "::"; piece and compress both become 1 here.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    // A ninth piece fails.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" fails.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    // At most four hex digits per piece; a fifth leaves p on a hex digit, which the final else
    // branch rejects.
    while (length < 4 && at(p) != -1 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // An embedded IPv4 tail: p steps back over the digits to reread them as decimal, and at most
    // six pieces may precede it because it fills two.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(at(p))) return std::nullopt;
        while (at(p) != -1 && is_digit(at(p))) {
          unsigned n = at(p) - '0';
          if (!v4) {
            v4 = n;
          } else if (*v4 == 0) {
            return std::nullopt;
          } else {
            *v4 = *v4 * 10 + n;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      // The IPv4 tail consumed all remaining input, so it must end the address.
      break;
    } else if (at(p) == ':') {
      ++p;
      // A trailing single colon, as in "1:", fails.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    a[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after the "::" to the end, leaving zeros in the gap. For "::1",
    // compress is 1 and piece ends at 2 with a[1] = 1; one swap moves it to a[7].
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::", exactly eight pieces are needed.
    return std::nullopt;
  }
  return a;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  std::optional<size_t> compress;
  // best starts at 1 so only runs of two or more zeros count, and the strict > keeps the first of
  // equal runs.
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = (j == i) ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    // Emits "::" at the start, else a single ':' because the previous piece already wrote one; the
    // zeros that follow are skipped. [0,0,0,0,0,0,0,1] gives "[::1]" and [1,0,0,0,0,0,0,0] gives
    // "[1::]".
    if (compress == i) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    // Lower-case hex without leading zeros; four digits fit in buf.
    g_snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// An IPv4 part: decimal, "0x" hexadecimal or "0"-prefixed octal. Saturates far above any limit.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // A bare "0x" leaves s empty and reads as 0; a single "0" stays decimal, while "010" is octal 8.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (unsigned char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    v = v * radix + d;
    // The clamp keeps v above every limit parse_ipv4 checks (at most 2^32) while v * radix cannot
    // overflow on long inputs.
    if (v > (uint64_t{1} << 40)) v = uint64_t{1} << 40;
  }
  return v;
}

// Decides whether a host is read as IPv4. One trailing empty label is ignored, so "1.2.3.4."
// counts and "example.com" does not; an empty host, a single empty label, gives false.
bool ends_in_a_number(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  bool digits = !last.empty();
  for (unsigned char c : last) digits = digits && is_digit(c);
  // The last label counts if it is all decimal digits or any valid IPv4 number, such as "0x1F" or
  // "0x".
  return digits || parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // One trailing dot is allowed; empty middle labels, as in "1..2", fail below as empty numbers.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the remaining bytes: with two parts it must be below 2^24. "127.1" thus
  // gives (127 << 24) + 1, which is 127.0.0.1.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t v = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(v);
}

std::string serialize_ipv4(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// ASCII domains are lower-cased and, if "xn--" appears anywhere, must decode through GLib; other
// text goes through GLib's IDNA conversion and is then lower-cased. Every failure writes its text
// into reason.
std::optional<std::string> domain_to_ascii(const std::string& domain, std::string& reason) {
  std::string out;
  if (is_ascii(domain)) {
    for (char c : domain) out += lower(c);
    // Punycode labels must decode.
    if (out.find("xn--") != std::string::npos) {
      g_autofree char* uni = g_hostname_to_unicode(out.c_str());
      if (uni == nullptr) {
        reason = "invalid international domain name";
        return std::nullopt;
      }
    }
  } else {
    g_autofree char* ascii = g_hostname_to_ascii(domain.c_str());
    if (ascii == nullptr) {
      reason = "invalid international domain name";
      return std::nullopt;
    }
    for (const char* c = ascii; *c; ++c) out += lower(*c);
  }
  if (out.empty()) {
    reason = "invalid international domain name";
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> parse_host(std::string_view in, bool opaque, std::string& reason) {
  // Bracketed text must also end in ']'; "[" alone or "[::1" fails as IPv6.
  if (!in.empty() && in.front() == '[') {
    std::optional<std::array<uint16_t, 8>> a;
    if (in.size() >= 2 && in.back() == ']') a = parse_ipv6(in.substr(1, in.size() - 2));
    if (!a) {
      reason = "invalid IPv6 address";
      return std::nullopt;
    }
    return serialize_ipv6(*a);
  }
  if (opaque) {
    for (unsigned char c : in) {
      if (forbidden_host(c)) {
        reason = "invalid domain character";
        return std::nullopt;
      }
    }
    return encode(in, Set::C0);
  }
  std::string decoded = percent_decode(in);
  // The decoded bytes must be valid UTF-8 (repair would change them) and free of NUL; a NUL is
  // reported as a bad character.
  if (utf8_repair(decoded) != decoded || decoded.find('\0') != std::string::npos) {
    reason = decoded.find('\0') != std::string::npos ? "invalid domain character"
                                                      : "invalid international domain name";
    return std::nullopt;
  }
  auto ascii = domain_to_ascii(decoded, reason);
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii) {
    if (forbidden_domain(c)) {
      reason = "invalid domain character";
      return std::nullopt;
    }
  }
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) {
      reason = "invalid IPv4 address";
      return std::nullopt;
    }
    return serialize_ipv4(*v4);
  }
  return ascii;
}

// ---- Paths.
bool is_windows_drive_letter(std::string_view s, bool normalized) {
  // normalized accepts only forms like "C:"; otherwise "C|" also passes.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// True for "c:", "c:/x" or "c|\\x"; false for "c:x", whose third byte is not a terminator.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2), false)) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Dot segments also match their "%2e" forms in any letter case.
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// A file URL whose only segment is a drive letter such as "C:" keeps it, so ".." cannot climb
// above the drive.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0], true)) {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
  RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port,
  File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment
};

std::string preprocess(std::string_view raw) {
  std::string s = utf8_repair(raw);
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (size_t i = b; i < e; ++i) {
    if (s[i] != '\t' && s[i] != '\n' && s[i] != '\r') out += s[i];
  }
  return out;
}

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

// Opaque paths are their single text; otherwise each segment is prefixed with '/', so ["a", ""]
// gives "/a/" and an empty path gives "".
std::string Url::pathname() const {
  if (opaque_path) return path.empty() ? std::string() : path[0];
  std::string out;
  for (const auto& seg : path) out += "/" + seg;
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // Credentials appear only if either is non-empty, and the ':' only with a password.
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

fw::Result<Url> parse_with_reason(std::string_view raw, const Url* base) {
  const std::string in = preprocess(raw);
  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  // These flags persist across iterations while the Authority and Host states consume their text.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  std::string reason;
  const ptrdiff_t n = static_cast<ptrdiff_t>(in.size());

  // The state machine moves the pointer back at times: p is signed, and the end (-1)
  // is read once more after such a step.
  for (ptrdiff_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(in[p]) : -1;
    auto remaining_starts_with = [&](char ch) { return p + 1 < n && in[p + 1] == ch; };
    // special reflects the scheme as it stood at the start of this step; the Relative state
    // assigns the scheme within the step and so calls url.special() itself.
    const bool special = url.special();

    switch (state) {
      case State::SchemeStart:
        if (c != -1 && is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          // Stepping back makes NoScheme reread this byte after ++p.
          --p;
        }
        break;

      case State::Scheme:
        if (c != -1 && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state = State::PathOrAuthority;
            // Skips the first '/'; PathOrAuthority looks for the second.
            ++p;
          } else {
            // Anything else, such as "mailto:x", builds an opaque path in path[0].
            url.opaque_path = true;
            url.path = {""};
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // A byte that cannot be in a scheme, or the end before any ':', means the input had no
          // scheme: after ++p the whole input is read again from index 0 as a relative reference.
          p = -1;  // start over
        }
        break;

      case State::NoScheme:
        // An opaque base allows only a fragment-only reference such as "#f", which copies the base
        // and replaces its fragment.
        if (!base || (base->opaque_path && c != '#')) return fw::err("relative URL without a base");
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.path = base->path;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else {
          state = base->scheme != "file" ? State::Relative : State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        // After a special scheme matching the base, "//" starts an authority; anything else is
        // relative to the base.
        if (c == '/' && remaining_starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != -1) {
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // A second '@' means the earlier one belonged to the userinfo: "a@b@c" gives username
          // "a%40b" and host "c".
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            // Only the first ':' splits user from password; later ones are escaped, so "u:p:q@h"
            // gives password "p%3Aq".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, Set::Userinfo);
          }
          buffer.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fw::err("empty host");
          p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // Brackets are tracked so the colons of an IPv6 literal stay in the host.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fw::err("empty host");
          // Non-special schemes get opaque hosts.
          auto host = parse_host(buffer, !special, reason);
          if (!host) return fw::err(reason);
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return fw::err("empty host");
          auto host = parse_host(buffer, !special, reason);
          if (!host) return fw::err(reason);
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (c != -1 && is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + (d - '0');
              // Checked after each digit, so long inputs cannot overflow: "65536" fails, while
              // leading zeros are fine and "080" is 80.
              if (port > 65535) return fw::err("invalid port number");
            }
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          // Any other byte, as in "h:8a", fails.
          return fw::err("invalid port number");
        }
        break;

      case State::File:
        url.scheme = "file";
        // File URLs always have a host, at least an empty one.
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != -1) {
            url.query.reset();
            // A reference starting with a drive letter, as in "C:/x", replaces the base path
            // instead of trimming its last segment.
            if (!starts_with_windows_drive_letter(std::string_view(in).substr(static_cast<size_t>(p)))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(std::string_view(in).substr(static_cast<size_t>(p))) &&
                !base->path.empty() && is_windows_drive_letter(base->path[0], true)) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer, false)) {
            // Kept in the buffer: it becomes the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false, reason);
            if (!host) return fw::err(reason);
            // "localhost" is stored as the empty host.
            if (*host == "localhost") host = "";
            url.host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        // Special schemes consume one '/' or '\\' here; any other byte is reread by Path.
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != -1) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (special && c == '\\');
        if (c == -1 || slash || c == '?' || c == '#') {
          if (double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            // The first segment of a file path is normalised, "C|" becoming "C:".
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer, false)) {
              buffer[1] = ':';
            }
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          // The buffer holds the escaped segment, so the dot checks see "%2e" forms as they were
          // typed.
          append_encoded(buffer, static_cast<unsigned char>(c), Set::Path);
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != -1) {
          // Opaque paths escape only control and non-ASCII bytes.
          append_encoded(url.path[0], static_cast<unsigned char>(c), Set::C0);
        }
        break;

      case State::Query:
        if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != -1) {
          // Special schemes also escape the apostrophe.
          append_encoded(*url.query, static_cast<unsigned char>(c),
                         special ? Set::SpecialQuery : Set::Query);
        }
        break;

      case State::Fragment:
        // A second '#' is not in the Fragment set and stays literal.
        if (c != -1) append_encoded(*url.fragment, static_cast<unsigned char>(c), Set::Fragment);
        break;
    }
    if (c == -1 && p == n) break;
  }
  return url;
}

std::optional<Url> parse(std::string_view input, const Url* base) {
  auto r = parse_with_reason(input, base);
  // The reason is dropped.
  if (!r) return std::nullopt;
  return std::move(r).value();
}

std::string utf8_repair(std::string_view in) {
  return fw::utf8_lossy(in);
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Needs two hex digits after '%': "%41%zz" decodes to "A%zz".
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Empty pieces between '&' are skipped, '+' becomes a space before decoding so "%2B" stays a plus,
// and the first '=' splits name from value: "a=1&&b" gives (a, 1) and (b, "").
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // The <= lets a final piece after the last '&' be read; empty input yields no pairs.
  while (start <= input.size()) {
    size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    std::string piece(input.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    for (char& ch : piece) {
      if (ch == '+') ch = ' ';
    }
    size_t eq = piece.find('=');
    std::string name = eq == std::string::npos ? piece : piece.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
    out.emplace_back(utf8_repair(percent_decode(name)), utf8_repair(percent_decode(value)));
  }
  return out;
}

}  // namespace vantor::url
