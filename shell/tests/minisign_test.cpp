// Minisign verification against keys and signatures made by the minisign tool.
#include "framework/minisign.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "context/build_settings.hpp"
#include "support/update_fixtures.hpp"

namespace vantor::fw::minisign {
namespace {

using test::base64;
using test::MinisignKey;

// A view over the string's own bytes, not a copy; it is valid only while s lives unchanged.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Splits on '\n' and drops the empty piece after a final newline: "a\nb\n" gives {"a","b"},
// "a\n\nb" gives {"a","","b"}, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Ends every line with '\n', so join_lines(lines_of(t)) == t for any t that ends in a newline.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// The two key pairs are created once for the whole suite in SetUpTestSuite and deleted in
// TearDownTestSuite, so every test signs and verifies with the same keys.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new MinisignKey();
    other_ = new MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  // Verifies the way the updater does: both inputs in their Base64 form.
  static Status check(const std::string& pub_b64, const std::string& sig_b64, const std::string& data) {
    // A decoding failure returns its error before verify is reached, so callers see the first
    // failing stage.
    auto key = decode_public_key(pub_b64);
    if (!key) return std::move(key).take_error();
    auto sig = decode_signature(sig_b64);
    if (!sig) return std::move(sig).take_error();
    return verify(*key, *sig, bytes_of(data));
  }
  static MinisignKey* key_;
  static MinisignKey* other_;
};
MinisignKey* MinisignTest::key_ = nullptr;
MinisignKey* MinisignTest::other_ = nullptr;

// The explicit length 33 keeps the embedded NUL; construction from the pointer alone would stop at
// it. The 5000 'x' bytes make sure index 100, which the tamper cases flip, exists.
const std::string kPackage = std::string("package bytes\0with a NUL and more", 33) + std::string(5000, 'x');

// legacy=false must produce a prehashed signature and legacy=true a non-prehashed one. The parsed
// flag is checked against that before verifying, and an empty package must verify too.
TEST_F(MinisignTest, AcceptsPrehashedAndLegacySignaturesOfTheTool) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string sig = key_->sign(kPackage, legacy);
    auto parsed = parse_signature(sig);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_TRUE(check(key_->pub_base64(), base64(sig), kPackage).ok());
  }
  EXPECT_TRUE(check(key_->pub_base64(), key_->sign_base64(""), "").ok()) << "empty package";
}

TEST_F(MinisignTest, KeyIdComesFromTheKeyFile) {
  auto key = parse_public_key(key_->pub_file());
  ASSERT_TRUE(key) << key.error();
  // The comment line ends with the id as a hex number, most significant byte first and
  // without leading zeros.
  const std::string comment = lines_of(key_->pub_file())[0];
  // Reads the hex text after the last space of the key file's first line.
  const uint64_t named = std::stoull(comment.substr(comment.rfind(' ') + 1), nullptr, 16);
  uint64_t id = 0;
  // key_id[7] goes in first and ends up most significant, so the stored bytes are least
  // significant first; for example {0x01,0,0,0,0,0,0,0} gives id 1.
  for (int i = 7; i >= 0; --i) id = (id << 8) | key->key_id[i];
  EXPECT_EQ(named, id) << comment;
}

// apply edits the data or the signature lines after signing. A null error means verification must
// still succeed.
struct Tamper {
  const char* name;
  bool legacy;
  std::function<void(std::string& data, std::vector<std::string>& sig_lines)> apply;
  const char* error;
};

// Signature lines are, in order, the untrusted comment, the signature, the trusted comment and the
// global signature. Content changes and trusted-comment edits fail with different messages.
// Editing the untrusted comment, which nothing signs, must still verify.
TEST_F(MinisignTest, RejectsEveryTamperedPart) {
  const std::vector<Tamper> cases = {
      {"changed byte, prehashed", false, [](std::string& d, auto&) { d[100] ^= 1; },
       "The update package signature does not match its content."},
      {"changed byte, legacy", true, [](std::string& d, auto&) { d[100] ^= 1; },
       "The update package signature does not match its content."},
      {"appended byte", false, [](std::string& d, auto&) { d += 'x'; },
       "The update package signature does not match its content."},
      {"trusted comment edited", false, [](std::string&, auto& l) { l[2] += " channel:stable"; },
       "The trusted comment of the update signature is not authentic."},
      {"trusted comment edited, legacy", true, [](std::string&, auto& l) { l[2] = "trusted comment: x"; },
       "The trusted comment of the update signature is not authentic."},
      {"untrusted comment edited", false, [](std::string&, auto& l) { l[0] = "untrusted comment: anything"; },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = kPackage;
    auto lines = lines_of(key_->sign(kPackage, c.legacy));
    c.apply(data, lines);
    const Status st = check(key_->pub_base64(), base64(join_lines(lines)), data);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), c.error);
    }
  }
}

// A key-id mismatch is reported first, with its own message.
TEST_F(MinisignTest, RejectsASignatureOfAnotherKey) {
  const std::string sig = other_->sign(kPackage);
  Status st = check(key_->pub_base64(), base64(sig), kPackage);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "The update was signed with a different key than this build trusts.");

  // The same key id in front of another key still fails: the id is not the trust.
  auto forged = parse_signature(sig);
  auto key = parse_public_key(key_->pub_file());
  ASSERT_TRUE(forged && key);
  // Copying the trusted key's id into the forged signature gets past the id check, but verify then
  // fails on the signature bytes, so acceptance rests on the key itself.
  forged->key_id = key->key_id;
  st = verify(*key, *forged, bytes_of(kPackage));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "The update package signature does not match its content.");
}

// Each case must fail somewhere in check: when decoding the outer Base64 or the key, when parsing
// the signature text, or in verify. Shortened lines, a missing trusted-comment prefix, a missing
// global signature, empty inputs and a signature given as the key are all covered.
TEST_F(MinisignTest, RejectsTruncatedOrMalformedInputs) {
  const std::string sig = key_->sign(kPackage);
  const auto lines = lines_of(sig);
  const std::string pub = key_->pub_file();
  const auto pub_lines = lines_of(pub);

  struct Case {
    const char* name;
    std::string pub_b64, sig_b64;
  };
  const std::vector<Case> cases = {
      {"signature without global signature", base64(pub), base64(join_lines({lines[0], lines[1], lines[2]}))},
      {"signature line cut", base64(pub),
       base64(join_lines({lines[0], lines[1].substr(0, lines[1].size() - 4), lines[2], lines[3]}))},
      {"global signature cut", base64(pub),
       base64(join_lines({lines[0], lines[1], lines[2], lines[3].substr(0, 40)}))},
      {"trusted comment prefix missing", base64(pub),
       base64(join_lines({lines[0], lines[1], "timestamp:1", lines[3]}))},
      {"outer Base64 cut", base64(pub), base64(sig).substr(0, base64(sig).size() - 8)},
      {"outer text not Base64", base64(pub), "not base64 at all!"},
      {"empty signature", base64(pub), ""},
      {"key line cut", base64(join_lines({pub_lines[0], pub_lines[1].substr(0, 40)})), base64(sig)},
      {"key without comment", base64(join_lines({pub_lines[1]})), base64(sig)},
      {"empty key", "", base64(sig)},
      {"key given as the signature", base64(sig), base64(sig)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(check(c.pub_b64, c.sig_b64, kPackage).ok());
  }
}

// parse_signature must reject the changed identifier itself, with its own message, before any
// verify.
TEST_F(MinisignTest, RejectsUnknownAlgorithms) {
  auto lines = lines_of(key_->sign(kPackage));
  // "ED" -> "EE" in the raw signature bytes.
  g_autofree guchar* raw = nullptr;
  gsize len = 0;
  raw = g_base64_decode(lines[1].c_str(), &len);
  raw[1] = 'E';
  g_autofree char* again = g_base64_encode(raw, len);
  lines[1] = again;
  auto sig = parse_signature(join_lines(lines));
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error(), "The update signature uses an unsupported algorithm.");
}

// The key built into the program must be 152 characters of Base64 text that decode_public_key
// accepts.
TEST(MinisignBuildKey, TheConfiguredKeyIsAMinisignPublicKey) {
  const std::string configured = context::build::kUpdaterPubkey;
  EXPECT_EQ(configured.size(), 152u);
  auto key = decode_public_key(configured);
  EXPECT_TRUE(key) << key.error();
}

}  // namespace
}  // namespace vantor::fw::minisign
