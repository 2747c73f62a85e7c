#include "src/log_redaction.hpp"

#include <array>
#include <optional>
#include <string>

#include "framework/text.hpp"
#include "src/utf8_text.hpp"

namespace vantor {

namespace {

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_jwt_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string url_before_query(std::string_view token, size_t index) {
  return std::string(token.substr(0, index));
}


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
  if (const size_t sep = url.find(kSchemeEnd); sep != npos && sep > 0 && url_at(fw::ascii_lower(url.substr(0, sep + 3)), 0)) {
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
  const std::string lower = fw::ascii_lower(token);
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
  const std::string lower = fw::ascii_lower(text);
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
  const std::string lower = fw::ascii_lower(token);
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
  const std::string lower = fw::ascii_lower(token);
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

}  // namespace vantor
