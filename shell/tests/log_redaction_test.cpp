#include "src/log_redaction.hpp"

#include <algorithm>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "src/native_log.hpp"
#include "src/utf8_text.hpp"
#include "support/test_support.hpp"

namespace vantor {
namespace {

using namespace test::files;

using test::repeat;

// 80 characters of letters, digits, "_" and "-" with exactly two ".".
const std::string kJwt = repeat("a", 20) + "." + repeat("B1_-", 10) + "." + repeat("z", 18);

struct Case {
  std::string input;
  std::string expected;
};

TEST(SanitizeLogText, RedactsAndCollapsesWhiteSpace) {
  ASSERT_EQ(kJwt.size(), 80u);
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n ", ""},
      {"a  b\n\tc", "a b c"},
      {"  lead and trail  ", "lead and trail"},
      {"a\u00A0b\u3000c\u2028d", "a b c d"},  // Unicode white space splits too
      {"Token=abc", "[redacted]"},
      {"X-Amz-Signature=deadbeef", "[redacted]"},
      {"x-amz-credential=AKIA", "[redacted]"},
      {"Authorization: Bearer xyz", "[redacted] Bearer [redacted]"},
      {"password=", "[redacted]"},
      {"mytoken=abc", "mytoken=abc"},
      {"tokens=abc", "tokens=abc"},
      {"token", "token"},
      {"HTTPS://Example.COM/Path?Q=1#frag", "HTTPS://Example.COM/Path?[redacted]"},
      {"http://a/b?c?d", "http://a/b?[redacted]"},
      {"https://example.com/path#frag", "https://example.com/path#frag"},
      {"ftp://host/x?y=1", "ftp://host/x?[redacted]"},
      {"token=https://x/?y", "[redacted]"},  // the key rule comes first
      {"fetch https://api.vantor.cloud/v1/sync?cursor=9 failed", "fetch https://api.vantor.cloud/v1/sync?[redacted] failed"},
      {kJwt, "[jwt-redacted]"},
      {"bearer " + kJwt, "bearer [jwt-redacted]"},
      {kJwt.substr(0, 79), kJwt.substr(0, 79)},
      {kJwt + ".x", kJwt + ".x"},             // three dots
      {kJwt.substr(0, 79) + "+", kJwt.substr(0, 79) + "+"},  // "+" is not a token character
      {"a\xFF" "b", "a\uFFFD" "b"},           // invalid UTF-8 is repaired, not dropped
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_log_text(c.input), c.expected) << c.input;
}

TEST(SanitizeLogText, EveryKeyPrefixInAnyCaseTakesItsValue) {
  const std::vector<std::string> prefixes = {
      "authorization:", "authorization=", "code=", "state=", "desktopverifier=", "desktop_verifier=",
      "desktop-verifier=", "verifier=", "token=", "refreshtoken=", "refresh_token=", "refresh-token=",
      "accesstoken=", "access_token=", "access-token=", "idtoken=", "id_token=", "id-token=",
      "providertoken=", "provider_token=", "provider-token=", "sessionsecret=", "session_secret=",
      "session-secret=", "vantorsession=", "vantor_session=", "vantor-session=", "password=", "secret=",
      "sse_ticket=", "sse-ticket=", "apikey=", "api_key=", "api-key=", "signature=", "x-amz-"};
  ASSERT_EQ(prefixes.size(), 36u);
  for (const auto& p : prefixes) {
    std::string upper = p;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(sanitize_log_text("x " + p + "Value1"), "x [redacted]") << p;
    EXPECT_EQ(sanitize_log_text(upper + "v"), "[redacted]") << upper;
    // The key alone without its separator is not a credential.
    const std::string bare = p.substr(0, p.size() - 1);
    if (bare != "x-amz") {
      EXPECT_EQ(sanitize_log_text(bare), bare);
    }
  }
}

TEST(SanitizeLogText, RedactedTextPassesThroughAgainUnchanged) {
  for (const std::string& text : {"Token=abc https://a/b?c " + kJwt, std::string("plain words")}) {
    const std::string once = sanitize_log_text(text);
    EXPECT_EQ(sanitize_log_text(once), once);
  }
}

// Every form a careless page or feature logs a secret in, checked in the file the log
// writes, through both ways in (the shell's entries and the page's). `secret` must appear
// nowhere in the file; ordinary prose (no secret) must come out unchanged.
struct FileCase {
  std::string input;
  std::string expected;
  std::string secret;  // empty: nothing to hide, the text must stay as it is
};

const std::string kShortJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJxNyJ9.c2lnbmVkX3E3";
const std::string kLongJwt =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IlE3In0."
    "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";

const std::vector<FileCase> kFileCases = {
    // The rules the log always had.
    {"Token=q7secret", "[redacted]", "q7secret"},
    {"X-Amz-Signature=q7secret", "[redacted]", "q7secret"},
    {"HTTPS://Example.COM/Path?Q=q7secret#frag", "HTTPS://Example.COM/Path?[redacted]", "q7secret"},
    {kJwt, "[jwt-redacted]", kJwt.substr(20, 20)},
    {"mytoken=abc tokens=abc", "mytoken=abc tokens=abc", ""},
    {"https://example.com/path#frag", "https://example.com/path#frag", ""},
    // Headers.
    {"Authorization: Bearer q7secret", "[redacted] Bearer [redacted]", "q7secret"},
    {"authorization: bearer q7secret", "[redacted] bearer [redacted]", "q7secret"},
    {"AUTHORIZATION:Bearer q7secret", "[redacted] [redacted]", "q7secret"},
    {"Authorization: Basic cTc6c2VjcmV0", "[redacted] Basic [redacted]", "cTc6c2VjcmV0"},
    {"Authorization = Bearer q7secret", "Authorization = Bearer [redacted]", "q7secret"},
    {"Authorization: q7secret", "[redacted] [redacted]", "q7secret"},
    {"sent Bearer q7secretq7secret01", "sent Bearer [redacted]", "q7secret"},
    {"Cookie: session=q7secret; theme=dark", "[redacted] [redacted] [redacted]", "q7secret"},
    {"X-Api-Key: q7secret", "[redacted] [redacted]", "q7secret"},
    {"x-api-key=q7secret", "[redacted]", "q7secret"},
    // Key and value in their common spellings.
    {R"({"password":"q7secret","user":"ann"})", R"({"password":"[redacted]","user":"ann"})", "q7secret"},
    {R"(body {"password": "q7 secret words"})", R"(body {"password": "[redacted]"})", "secret words"},
    {R"({"code":"q7secret","state":"q7state"})", R"({"code":"[redacted]","state":"[redacted]"})", "q7s"},
    {"password: q7secret", "[redacted] [redacted]", "q7secret"},
    {"password = q7secret", "password = [redacted]", "q7secret"},
    {"password= q7secret", "[redacted] [redacted]", "q7secret"},
    {"password = 'q7 secret'", "password = '[redacted]'", "q7"},
    {"client_secret=q7secret", "[redacted]", "q7secret"},
    {"passwd=q7secret", "[redacted]", "q7secret"},
    {"pwd=q7secret", "[redacted]", "q7secret"},
    {"config.token=q7secret", "config.[redacted]", "q7secret"},
    // URLs: inside a token, other schemes, fragments, passwords, bare queries.
    {"fetch failed (https://api.example.com/cb?code=q7secret)", "fetch failed (https://api.example.com/cb?[redacted]",
     "q7secret"},
    {R"(<img url="https://cdn.example.com/a.png?sig=q7secret">)", R"(<img url="https://cdn.example.com/a.png?[redacted])",
     "q7secret"},
    {"wss://push.example.com/socket?ticket=q7secret", "wss://push.example.com/socket?[redacted]", "q7secret"},
    {"ftp://files.example.com/f?auth=q7secret", "ftp://files.example.com/f?[redacted]", "q7secret"},
    {"https://app.example.com/done#access_token=q7secret&expires_in=3600", "https://app.example.com/done#[redacted]",
     "q7secret"},
    {"https://app.example.com/#/done?access_token=q7secret", "https://app.example.com/#[redacted]", "q7secret"},
    {"https://ann:q7secret@db.example.com/x", "https://ann:[redacted]@db.example.com/x", "q7secret"},
    {"redirected to ?access_token=q7secret", "redirected to ?[redacted]", "q7secret"},
    {"GET /callback?code=q7secret 200", "GET /callback?[redacted] 200", "q7secret"},
    {"GET /auth/callback?provider=x&code=q7secret", "GET /auth/callback?provider=x&[redacted]", "q7secret"},
    {"fragment #access_token=q7secret", "fragment #[redacted]", "q7secret"},
    // JWTs of any length, wherever they stand.
    {kShortJwt, "[jwt-redacted]", "c2lnbmVkX3E3"},
    {"token was " + kLongJwt + ", retrying", "token was [jwt-redacted], retrying", "SflKxwRJ"},
    {"(" + kShortJwt + ")", "([jwt-redacted])", "c2lnbmVkX3E3"},
    {"eyJhbGciOiJub25lIn0.eyJzdWIiOiJxNyJ9.", "[jwt-redacted]", "eyJzdWIiOiJxNyJ9"},
    // Control characters are no hiding place, and still part words.
    {"token\x01=q7secret", "[redacted]", "q7secret"},
    {"pass\x7Fword=q7secret", "[redacted]", "q7secret"},
    {"x\x01token=q7secret", "x [redacted]", "q7secret"},
    {"Authorization: Bearer q7\x02secret", "[redacted] Bearer [redacted]", "secret"},
    {"a\x07" "b", "a b", ""},
    // Prose stays as it was.
    {"Token refresh failed after 3 attempts", "Token refresh failed after 3 attempts", ""},
    {"Password reset email sent to the user", "Password reset email sent to the user", ""},
    {"Authorization failed for workspace 42", "Authorization failed for workspace 42", ""},
    {"error code: 500 (state: ready)", "error code: 500 (state: ready)", ""},
    {"sync state = idle, code = 3", "sync state = idle, code = 3", ""},
    {"a bearer of bad news", "a bearer of bad news", ""},
    {"Opened https://example.com/docs/page#section-2 (v1.2.3)", "Opened https://example.com/docs/page#section-2 (v1.2.3)",
     ""},
    {"see docs/guide.md, ann@example.com and eyJ.notes", "see docs/guide.md, ann@example.com and eyJ.notes", ""},
    {"secretary=Ann tokenizer: ready", "secretary=Ann tokenizer: ready", ""},
};

TEST(NativeLogRedaction, EveryFormIsRedactedInTheFile) {
  TempDir dir;
  test::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  const auto path = native_log_path();
  ASSERT_TRUE(path);
  for (const auto& c : kFileCases) {
    append_native_log("info", "test", c.input, c.input);
    append_frontend_native_log("info", "test", c.input, c.input);
  }
  std::vector<std::string> lines;
  std::istringstream file(read_file(*path));
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  const auto entries = read_native_log_entries(*path);
  ASSERT_EQ(lines.size(), 2 * kFileCases.size());
  ASSERT_EQ(entries.size(), 2 * kFileCases.size());
  for (size_t i = 0; i < kFileCases.size(); ++i) {
    const auto& c = kFileCases[i];
    SCOPED_TRACE(c.input);
    const bool has_control =
        std::any_of(c.input.begin(), c.input.end(), [](char ch) { return ch == 0x7F || (ch >= 0 && ch < 0x20); });
    if (c.secret.empty() && !has_control) {
      EXPECT_EQ(c.expected, c.input);  // prose must not change
    }
    for (size_t k : {2 * i, 2 * i + 1}) {
      if (!c.secret.empty()) {
        EXPECT_EQ(lines[k].find(c.secret), std::string::npos) << lines[k];
      }
      EXPECT_EQ(entries[k].message, c.expected);
      EXPECT_EQ(entries[k].detail, c.expected);
    }
  }
  // What was written once passes through again unchanged.
  for (const auto& c : kFileCases) EXPECT_EQ(sanitize_log_text(c.expected), c.expected) << c.input;
}

TEST(NativeLogRedaction, LinkUrlsAreRedactedWhole) {
  const std::vector<Case> cases = {
      {"  https://app.example.com/cb?code=q7 secret#x  ", "https://app.example.com/cb?[redacted]"},
      {"https://ann:q7secret@example.com/a b", "https://ann:[redacted]@example.com/a b"},
      {"ht\ttps://example.com/?co\nde=q7secret", "https://example.com/?[redacted]"},
      {"zoommtg://zoom.us/join?confno=1&pwd=q7 secret", "zoommtg://zoom.us/join?[redacted]"},
      {"mailto:ann@example.com?subject=Hi&body=q7 secret", "mailto:ann@example.com?[redacted]"},
      {"slack:open?team=q7", "slack:open?[redacted]"},
      {"https://example.com/docs#intro", "https://example.com/docs#intro"},
      {"TEL:+1 555 0100", "TEL:+1 555 0100"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_log_url(c.input), c.expected) << c.input;
}

// Text that holds no trigger of any rule takes a shortcut; it must give what the
// whole redaction gives, for text near a trigger as much as for the triggers themselves.
TEST(NativeLogRedaction, TheShortcutForPlainTextAgreesWithTheWholeRedaction) {
  std::vector<std::string> inputs = {
      "",
      "   ",
      "Folder watcher event for workspace ws1",
      "action=upsert kind=object path=/home/ann/ws/objects/Nest0/Deep/12.json object_id=- "
      "relative_path=Nest0/Deep/12.json",
      "action=remove kind=object path=/home/ann/ws/objects/0f8e2a4c-1b3d-4e5f-9a7b-c6d8e0f1a2b3.json "
      "object_id=0f8e2a4c-1b3d-4e5f-9a7b-c6d8e0f1a2b3 relative_path=0f8e2a4c-1b3d-4e5f-9a7b-c6d8e0f1a2b3.json",
      "action=upsert kind=markdown path=/home/ann/code/ws/markdown/Day0/3.md",  // "code" below a folder
      "  lead \t and \n trail  ",
      "a\u00A0b\u3000c\u2028d\u205Fe",
      "Gr\u00FC\u00DFe aus K\u00F6ln, \u65E5\u672C\u8A9E \uFEFF",
      "t\u043Eken=q7 passw\u043Erd=q7",  // Cyrillic letters: no key
      // Triggers in other letter cases, alone and as keys.
      "TOKEN=q7", "ToKeN: q7", "PassWord = q7", "BEARER q7secretq7secret01", "X-AMZ-Date=1",
      "EYJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJxNyJ9.c2lnbmVk", "eYj.x", "HTTP://A/b?c=1", "a://b",
      // Triggers split by white space or hidden by controls.
      "to ken=q7", "pass word=q7", "x-am z-q7", "http :// x", "ey J",
      "tok\x01" "en=q7", "a\x7F" "b", "a\u0085b", "a\u0080b", "x\u009F",
      // Near a URL, a key or a JWT.
      "a:/b", "a//b", "1a://b", "http:/x", "key=value k:v", "\"user\": \"ann\" 'a b'", "(x) {y} [z]",
      "[redacted] [jwt-redacted] \"[redacted]\",",
      // Whole-token JWTs hold no trigger at all.
      kJwt, "x " + kJwt + " y", "\u3000" + kJwt + "\u00A0", kJwt.substr(0, 79), kJwt + ".", kJwt + ".x",
      "(" + kJwt + ")", repeat("a", 40) + "." + repeat("b", 40) + ".",
      // Invalid UTF-8, around a trigger and without one.
      "a\xFF" "b", "\xC3\x28 token=q7", "\xE2\x82",
  };
  for (const auto& c : kFileCases) inputs.push_back(c.input);

  // Random text from pieces: plain ones only; plain ones mixed with triggers, separators
  // and characters the redaction looks at; and the pieces of long tokens with dots.
  const std::vector<std::string> plain = {
      "a", "Z9", "-", "_", ".", "/", "=", ":", "\"", "'", "(", "{", ",", ";", "?", "#", "&", "@", " ", "  ",
      "\t", "\n", "\u00A0", "\u3000", "\u00E9", "\u65E5", "aaaaaaaaaaaaaaaaaaaa", "B1_-B1_-B1_-B1_-",
      "[redacted]", "ws", "objects", "Nest0", ".json"};
  std::vector<std::string> mixed_pieces = plain;
  for (const char* piece : {"tok", "en", "token", "TOKEN", "Bearer", "code", "state", "api", "key", "pass",
                            "word", "x-amz-", "://", "http", "eyJ", "EYJ", "cookie", "Authorization",
                            "\x01", "\x7F", "\xFF", "\xC2\x85"}) {
    mixed_pieces.push_back(piece);
  }
  const std::vector<std::string>& mixed = mixed_pieces;
  const std::vector<std::string> long_tokens = {"aaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaa", "B1_-B1_-B1_-B1_-",
                                                ".", "Z9", " ", "+", "eyJ"};
  std::mt19937 rng(20240611);
  for (const auto* pieces : {&plain, &mixed, &long_tokens}) {
    std::uniform_int_distribution<size_t> count(1, 16), pick(0, pieces->size() - 1);
    for (int n = 0; n < 2000; ++n) {
      std::string text;
      for (size_t k = count(rng); k > 0; --k) text += (*pieces)[pick(rng)];
      inputs.push_back(std::move(text));
    }
  }

  size_t jwts = 0;
  for (const auto& text : inputs) {
    const std::string full = sanitize_log_text_in_full(text);
    ASSERT_EQ(sanitize_log_text(text), full) << testing::PrintToString(text);
    jwts += full.find("[jwt-redacted]") != std::string::npos;
  }
  EXPECT_GT(jwts, 30u);  // the JWT rules were met, not only plain words
}

TEST(CleanLogText, ReplacesControlsCollapsesAndCuts) {
  const std::string e_acute = "\u00E9";
  const std::vector<std::tuple<std::string, size_t, std::string>> cases = {
      {"a\x07" "b", 240, "a b"},
      {"a\u0085\u009F" "b\x7F" "c", 240, "a b c"},
      {"  a \n b  ", 240, "a b"},
      {repeat("x", 240), 240, repeat("x", 240)},
      {repeat("x", 241), 240, repeat("x", 237) + "..."},
      {repeat(e_acute, 241), 240, repeat(e_acute, 237) + "..."},  // counts characters, not bytes
      {repeat(e_acute, 240), 240, repeat(e_acute, 240)},
      {repeat("d", 2001), 2000, repeat("d", 1997) + "..."},
  };
  for (const auto& [input, max, expected] : cases) EXPECT_EQ(clean_log_text(input, max), expected) << input;
}

}  // namespace
}  // namespace vantor
