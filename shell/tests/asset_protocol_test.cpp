// Serving the embedded application: which asset answers a request, and with which headers.
#include <gtest/gtest.h>

#include "context/config.hpp"
#include "context/siphash.hpp"
#include "framework/asset_protocol.hpp"
#include "support/test_support.hpp"

// Compressed entries of the files under shell/tests/fixtures/web; fixture() reads the same files
// back raw for comparison.
extern const vantor::context::EmbeddedAssetData kFixtureAssets;

namespace vantor::fw {
namespace {

// A function-local static: it is built once, on first use, and shared by every test in this file.
const context::EmbeddedAssetTable& table() {
  static const context::EmbeddedAssetTable t(kFixtureAssets);
  return t;
}

std::string fixture(const std::string& rel) {
  // Reads the uncompressed source file that the response body must equal.
  return test::read_file(std::string(VANTOR_SOURCE_DIR) + "/shell/tests/fixtures/web/" + rel);
}

// Returns the space-separated sources of the script-src directive, or nothing when there is no CSP
// header. With "default-src 'self'; script-src 'self' 'sha256-a'", `at` finds "script-src ", whose
// 11 characters are skipped. The text up to the ';' or the end is split into {"'self'",
// "'sha256-a'"}.
std::vector<std::string> script_src(const HttpResponse& r) {
  const std::string* csp = r.header("Content-Security-Policy");
  if (!csp) return {};
  const size_t at = csp->find("script-src ");
  const size_t end = csp->find(';', at);
  std::vector<std::string> out;
  std::string d = csp->substr(at + 11, end == std::string::npos ? std::string::npos : end - at - 11);
  size_t start = 0;
  while (start < d.size()) {
    size_t sp = d.find(' ', start);
    // On the last source `sp` is npos, so substr takes the rest of the directive and the loop then
    // breaks.
    out.push_back(d.substr(start, sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  return out;
}

struct ServeCase {
  const char* uri;
  const char* body_of;  // fixture file expected as the body
  const char* type;
  // True when the response must carry a Content-Security-Policy; only HTML answers do.
  bool html;
};

class Serving : public ::testing::TestWithParam<ServeCase> {};

TEST_P(Serving, AnswersTheExpectedAssetAndHeaders) {
  const ServeCase& c = GetParam();
  const HttpResponse r = serve_asset(table(), context::kCsp, c.uri);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, fixture(c.body_of));
  ASSERT_NE(r.header("Content-Type"), nullptr);
  EXPECT_EQ(*r.header("Content-Type"), c.type);
  ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr);
  EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "app://localhost");
  EXPECT_EQ(r.header("Content-Security-Policy") != nullptr, c.html);
  if (c.html) {
    const auto src = script_src(r);
    ASSERT_FALSE(src.empty());
    EXPECT_EQ(src.front(), "'self'");
    // The directive must be 'self' followed by exactly the hashes the table lists for
    // "/index.html", so no other source is expected in it.
    EXPECT_EQ(src.size(), 1 + table().csp_hashes("/index.html").size());
  }
}

// The bare origin, a slash, a query, a fragment and unknown routes all fall back to index.html. A
// percent-escaped "%2E" is decoded to "." before lookup. Fonts, images, JSON and scripts answer
// with their own types and no CSP.
INSTANTIATE_TEST_SUITE_P(
    Requests, Serving,
    ::testing::Values(
        ServeCase{"app://localhost", "index.html", "text/html", true},
        ServeCase{"app://localhost/", "index.html", "text/html", true},
        ServeCase{"app://localhost/index.html", "index.html", "text/html", true},
        ServeCase{"app://localhost/capture?type=inbox-note", "index.html", "text/html", true},
        ServeCase{"app://localhost/settings?tab=desktop", "index.html", "text/html", true},
        ServeCase{"app://localhost/object/abc#section", "index.html", "text/html", true},
        ServeCase{"app://localhost/assets/driver.js", "assets/driver.js", "text/javascript", false},
        ServeCase{"app://localhost/assets/chunk-9f8e7d6c.mjs", "assets/chunk-9f8e7d6c.mjs", "text/javascript", false},
        ServeCase{"app://localhost/assets/app-1a2b3c4d.css", "assets/app-1a2b3c4d.css", "text/css", false},
        ServeCase{"app://localhost/assets/math-0a1b2c3d.woff2", "assets/math-0a1b2c3d.woff2", "application/font-woff", false},
        ServeCase{"app://localhost/assets/math-4e5f6a7b.ttf", "assets/math-4e5f6a7b.ttf", "application/font-sfnt", false},
        ServeCase{"app://localhost/icons/mark.png", "icons/mark.png", "image/png", false},
        ServeCase{"app://localhost/vantor-presets/vantor-dusk%2Esvg", "vantor-presets/vantor-dusk.svg", "image/svg+xml", false},
        ServeCase{"app://localhost/manifest.json", "manifest.json", "application/json", false},
        // A script that is not in the table gets the page, as HTML, with its policy.
        ServeCase{"app://localhost/assets/missing-00000000.js", "index.html", "text/html", true},
        // The ".html" and "/index.html" candidates.
        ServeCase{"app://localhost/about", "about.html", "text/html", true},
        ServeCase{"app://localhost/docs/", "docs/index.html", "text/html", true},
        // Another origin's text does not start with ours: the path is empty.
        ServeCase{"app://otherhost/assets/driver.js", "index.html", "text/html", true}));

// request_path accepts only text that starts with the given origin and otherwise gives "". It cuts
// at '?' and '#', percent-decodes, and trims one slash at each end, so "//x" keeps "/x". An escape
// that is not valid UTF-8 becomes the UTF-8 replacement character, and an incomplete escape such
// as "%2" stays literal.
TEST(RequestPath, CutsDecodesAndTrims) {
  const struct {
    const char* uri;
    const char* path;
  } cases[] = {
      {"app://localhost", ""},
      {"app://localhost/", ""},
      {"app://localhost/a/b/", "a/b"},
      {"app://localhost/a%20b?x=1#y", "a b"},
      {"app://localhost/%E2%82%AC", "\xE2\x82\xAC"},
      {"app://localhost/%FF", "\xEF\xBF\xBD"},
      {"app://localhost//x", "/x"},
      {"app://localhost/%2", "%2"},
      {"other://localhost/a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(request_path(c.uri, kAppOrigin), c.path) << c.uri;
}

// A recognised body signature comes first: PNG bytes win over ".js", and an HTML doctype wins over
// ".txt". ".svg" still wins over a doctype. Unknown or missing extensions fall back to text/html,
// while ".bin" gives application/octet-stream.
TEST(ContentType, SignatureFirstThenTheRequestedExtension) {
  const struct {
    const char* path;
    std::string body;
    const char* type;
  } cases[] = {
      {"a.txt", "<!DOCTYPE html><p>", "text/html"},
      {"a.svg", "<!DOCTYPE html><p>", "image/svg+xml"},
      {"a.js", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"a.bin", "plain", "application/octet-stream"},
      {"a.less", "x", "text/css"},
      {"a.csv", "x", "text/csv"},
      {"a.ico", "x", "image/vnd.microsoft.icon"},
      {"a.jsonld", "x", "application/ld+json"},
      {"a.mp4", "x", "video/mp4"},
      {"a.rtf", "x", "application/rtf"},
      {"a.txt", "x", "text/plain"},
      {"a.unknown", "x", "text/html"},
      {"noextension", "x", "text/html"},
      {"font.woff", "wOFFdata", "application/font-woff"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type(c.path, c.body), c.type) << c.path;
}

// The existing script-src gains 'self', then a fresh nonce that replaces the placeholder in the
// body, then the script hashes in their listed order. Style hashes go to a new style-src led by
// 'self'.
TEST(AugmentCsp, AddsSelfNoncesThenHashesToTheirDirectives) {
  const std::vector<context::CspHashSource> hashes = {{context::HashKind::Script, "'sha256-s1'"},
                                                      {context::HashKind::Style, "'sha256-t1'"},
                                                      {context::HashKind::Script, "'sha256-s2'"}};
  std::string body = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) + "\"></script>";
  const std::string csp = augment_csp("default-src 'self'; script-src https://x", hashes, body);
  EXPECT_EQ(body.find(kScriptNoncePlaceholder), std::string::npos);
  const size_t q1 = body.find('"') + 1;
  // The nonce is read back from between the first pair of quotes in the rewritten body.
  const std::string nonce = body.substr(q1, body.find('"', q1) - q1);
  EXPECT_FALSE(nonce.empty());
  EXPECT_EQ(csp, "default-src 'self'; script-src https://x 'self' 'nonce-" + nonce +
                     "' 'sha256-s1' 'sha256-s2'; style-src 'self' 'sha256-t1'");
  std::string plain = "<p>";
  // With no hashes and no placeholder in the body, the policy is returned unchanged.
  EXPECT_EQ(augment_csp("script-src 'self'", {}, plain), "script-src 'self'");
}

TEST(Serving, AnswersStatus500WhenThePageItselfCannotBeDecoded) {
  // Three bytes that no brotli stream starts with, so "/index.html" cannot be decoded.
  static const unsigned char kBroken[] = {0xff, 0xff, 0xff};
  static const uint32_t kDisps[][2] = {{0, 0}};
  static const context::EmbeddedAssetEntry kEntries[] = {{"/index.html", kBroken, sizeof kBroken}};
  // One displacement pair and a single entry; the null pointer with 0 gives no script hashes, and
  // the page table is empty.
  const context::EmbeddedAssetData data{{0, kDisps, 1, kEntries, 1}, nullptr, 0, {0, nullptr, 0, nullptr, 0}};
  const context::EmbeddedAssetTable broken(data);
  // "/x" is not stored, so the server falls back to "/index.html". That fails to decode too,
  // leaving no page to serve, so the answer is 500 in plain text, still with the allowed origin.
  const HttpResponse r = serve_asset(broken, context::kCsp, "app://localhost/x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(*r.header("Content-Type"), "text/plain");
  EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "app://localhost");
}

// The fixture's own entry for a key: a complete stream of that file.
const context::EmbeddedAssetEntry& fixture_entry(std::string_view key) {
  // A linear scan by key. On a miss it records a failure and returns the first entry so the caller
  // can go on.
  for (size_t i = 0; i < kFixtureAssets.assets.entry_count; ++i) {
    if (kFixtureAssets.assets.entries[i].key == key) return kFixtureAssets.assets.entries[i];
  }
  ADD_FAILURE() << "no fixture entry " << key;
  return kFixtureAssets.assets.entries[0];
}

// A two-entry table: `broken` holds bytes that are no brotli stream, `good` the fixture's
// stream of `good_from`. The hash key and displacement are searched as the generator would.
struct TwoEntryTable {
  // Searches hash keys 0 to 999 and displacement pairs with d1 below 4 and d2 below 2. It stops at
  // the first choice that puts the two keys in different slots of a two-slot table, then stores
  // each entry in its slot.
  TwoEntryTable(std::string b, std::string g, std::string_view good_from) : broken(std::move(b)), good(std::move(g)) {
    const auto& from = fixture_entry(good_from);
    const context::EmbeddedAssetEntry a{broken, kBroken, sizeof kBroken, 0};
    // The good entry reuses the fixture's compressed stream and its recorded decoded size, under a
    // different key.
    const context::EmbeddedAssetEntry c{good, from.data, from.size, from.decoded_size};
    uint64_t key = 0;
    for (; key < 1000 && !found; ++key) {
      const auto ha = context::phf_hash(key, broken), hc = context::phf_hash(key, good);
      for (uint32_t d1 = 0; d1 < 4 && !found; ++d1) {
        for (uint32_t d2 = 0; d2 < 2 && !found; ++d2) {
          const uint32_t ia = context::phf_index(ha, d1, d2, 2), ic = context::phf_index(hc, d1, d2, 2);
          if (ia == ic) continue;
          disps[0][0] = d1;
          disps[0][1] = d2;
          entries[ia] = a;
          entries[ic] = c;
          found = true;
        }
      }
    }
    // The for loop increments `key` once more after `found` is set, so the key that worked is key
    // - 1. For example, success at 5 leaves `key` at 6, and 5 is stored.
    data = {{key - 1, disps, 1, entries, 2}, nullptr, 0, {0, nullptr, 0, nullptr, 0}};
  }
  static constexpr unsigned char kBroken[] = {0xff, 0xff, 0xff};
  std::string broken, good;
  bool found = false;
  // `data` points into `disps` and `entries` of this object, so it must not be copied or moved
  // while a table built from `data` is in use.
  uint32_t disps[1][2] = {{0, 0}};
  context::EmbeddedAssetEntry entries[2] = {};
  context::EmbeddedAssetData data{};
};

// Candidates are tried in order: the path itself, the path plus ".html", the path plus
// "/index.html", and finally "/index.html". A candidate that is present but fails to decode is
// skipped rather than answered.
TEST(Serving, FallsThroughPastAnAssetWhoseStreamIsBroken) {
  const struct {
    const char* uri;
    const char* broken;  // the first candidate found, undecodable
    const char* good;    // a later candidate
    const char* body_of;
  } cases[] = {
      {"app://localhost/about", "/about", "/about.html", "about.html"},
      {"app://localhost/docs", "/docs.html", "/docs/index.html", "index.html"},
      {"app://localhost/nowhere", "/nowhere/index.html", "/index.html", "index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    TwoEntryTable t(c.broken, c.good, std::string("/") + c.body_of);
    ASSERT_TRUE(t.found);
    const context::EmbeddedAssetTable table(t.data);
    // find locates the broken key, yet get_asset returns nothing for it; the fall-through depends
    // on exactly that difference.
    ASSERT_TRUE(table.find(c.broken) != nullptr);  // present, only its stream is broken
    ASSERT_FALSE(table.get_asset(c.broken));
    const HttpResponse r = serve_asset(table, context::kCsp, c.uri);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, fixture(c.body_of));
    EXPECT_EQ(*r.header("Content-Type"), "text/html");
  }
}

}  // namespace
}  // namespace vantor::fw
