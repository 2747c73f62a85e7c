// The embedded asset table: every stored file finds itself and decodes to its bytes.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <sodium.h>

#include <filesystem>
#include <map>

#include "context/asset_table.hpp"
#include "support/test_support.hpp"

// The built web application (web/dist) and the test fixture folder, matched to their folders in
// the instantiation below.
extern const vantor::context::EmbeddedAssetData kWebAssets;
extern const vantor::context::EmbeddedAssetData kFixtureAssets;

namespace vantor::context {
namespace {

namespace fs = std::filesystem;

// Keys are "/" plus the path relative to the root with forward slashes, the same form the tables
// use.
std::map<std::string, fs::path> files_of(const fs::path& root) {
  std::map<std::string, fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out["/" + fs::relative(e.path(), root).generic_string()] = e.path();
  }
  return out;
}

// Builds a CSP hash source from the SHA-256 of the bytes in padded standard base64. The 32-byte
// digest encodes to 44 characters, and "'sha256-" plus the closing quote add 9, giving the 53
// checked below.
std::string hash_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

struct TableCase {
  const char* name;
  const EmbeddedAssetData* data;
  const char* folder;
};

class EveryTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(EveryTable, EveryKeyFindsItsOwnEntryAndDecodesToTheFile) {
  const EmbeddedAssetTable table(*GetParam().data);
  const auto files = files_of(fs::path(VANTOR_SOURCE_DIR) / GetParam().folder);
  // Equal counts, with every file found below, mean the table holds no key that lacks a file.
  ASSERT_EQ(table.list_assets().size(), files.size());
  for (const auto& [key, path] : files) {
    SCOPED_TRACE(key);
    const EmbeddedAssetEntry* e = table.find(key);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key, key);
    EXPECT_EQ(table.get_asset(key), vantor::test::read_file(path));
  }
}

// Flipping the low bit of any one byte, appending a character, or dropping the last one must all
// miss. The lookup must therefore compare the whole stored key, not only land on a slot.
TEST_P(EveryTable, AKeyThatDiffersInOneByteFindsNothing) {
  const EmbeddedAssetTable table(*GetParam().data);
  for (const auto& [key, _] : table.list_assets()) {
    std::string k(key);
    for (size_t i = 0; i < k.size(); ++i) {
      std::string changed = k;
      changed[i] = char(changed[i] ^ 0x01);
      EXPECT_FALSE(table.get_asset(changed)) << changed;
    }
    EXPECT_FALSE(table.get_asset(k + "x"));
    EXPECT_FALSE(table.get_asset(k.substr(0, k.size() - 1)));
  }
}

TEST_P(EveryTable, EachScriptHasTheHashOfItsBytes) {
  const EmbeddedAssetTable table(*GetParam().data);
  const auto files = files_of(fs::path(VANTOR_SOURCE_DIR) / GetParam().folder);
  std::multiset<std::string> expected;
  for (const auto& [key, path] : files) {
    if (key.ends_with(".js") || key.ends_with(".mjs")) expected.insert(hash_source(vantor::test::read_file(path)));
  }
  std::multiset<std::string> got;
  for (const auto& h : table.csp_hashes("/no-such-page.html")) {
    EXPECT_EQ(h.kind, HashKind::Script);
    EXPECT_EQ(h.text.size(), 53u);
    got.insert(std::string(h.text));
  }
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Tables, EveryTable,
                         ::testing::Values(TableCase{"web", &kWebAssets, "web/dist"},
                                           TableCase{"fixture", &kFixtureAssets, "shell/tests/fixtures/web"}),
                         [](const auto& info) { return std::string(info.param.name); });

std::string compress(const std::string& s) {
  // Output buffer of the worst-case size plus slack. `n` goes in as the capacity and comes back as
  // the length written, which the resize keeps.
  size_t n = BrotliEncoderMaxCompressedSize(s.size()) + 16;
  std::string out(n, '\0');
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, s.size(), reinterpret_cast<const uint8_t*>(s.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// Only one complete stream decodes: a truncated stream, trailing bytes after the end, or bytes
// that are no stream are all refused. A compressed empty string decodes to the empty string.
TEST(BrotliDecode, RejectsStreamsThatAreNotOneCompleteStream) {
  const std::string good = compress("hello, table");
  EXPECT_EQ(brotli_decode(good), "hello, table");
  EXPECT_FALSE(brotli_decode(good.substr(0, good.size() - 1)));  // cut short
  EXPECT_FALSE(brotli_decode(good + "trailing"));
  EXPECT_FALSE(brotli_decode("\xff\xff\xff\xff"));
  EXPECT_EQ(brotli_decode(compress("")), "");
}

TEST(BrotliDecode, ARecordedLengthMustBeTheStreamsOwn) {
  // 3 << 20 is 3,145,728 bytes, with every seventh byte replaced, so the text is not one repeated
  // letter.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 23);
  for (const std::string& text : {std::string("hello, table"), big}) {
    const std::string good = compress(text);
    EXPECT_EQ(brotli_decode(good, text.size()), text);
    // A recorded length of 0 means none was recorded, so the stream decodes to whatever length it
    // carries.
    EXPECT_EQ(brotli_decode(good, 0), text);  // not recorded: decoded as it comes
    // With a recorded length, decoding succeeds only when the output is exactly that long; one
    // byte short or one byte over both fail.
    EXPECT_FALSE(brotli_decode(good, text.size() - 1));
    EXPECT_FALSE(brotli_decode(good, text.size() + 1));
    EXPECT_FALSE(brotli_decode(good + "trailing", text.size()));
    EXPECT_FALSE(brotli_decode(good.substr(0, good.size() - 1), text.size()));
  }
}

// The table-wide script hashes come first, then the page's own hashes. A page with no hashes of
// its own gets only the single table-wide one.
TEST(PageHashes, ComeAfterTheScriptHashesForAPageWithInlineBlocks) {
  // A hand-made table: one page with one inline script hash of its own.
  static const unsigned char kData[] = {0};
  static const CspHashSource kScripts[] = {{HashKind::Script, "'sha256-a'"}};
  static const CspHashSource kInline[] = {{HashKind::Style, "'sha256-b'"}};
  static const PageHashes kPages[] = {{"/index.html", kInline, 1}};
  static const uint32_t kDisps[][2] = {{0, 0}};
  // The stored stream is zero bytes long, so it cannot decode and get_asset returns nothing, as
  // for a missing key.
  static const EmbeddedAssetEntry kEntries[] = {{"/index.html", kData, 0}};
  const EmbeddedAssetData data{{0, kDisps, 1, kEntries, 1}, kScripts, 1, {0, kDisps, 1, kPages, 1}};
  const EmbeddedAssetTable table(data);
  const auto hashes = table.csp_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0].text, "'sha256-a'");
  EXPECT_EQ(hashes[1].text, "'sha256-b'");
  EXPECT_EQ(table.csp_hashes("/other.html").size(), 1u);
  // A stream that does not decode gives nothing, like a missing key.
  EXPECT_FALSE(table.get_asset("/index.html"));
}

}  // namespace
}  // namespace vantor::context
