// File bytes between the real page and the shell: large arrays travel by other encodings than
// JSON numbers, and the page and the disk must see exactly what they would with JSON.
#include <gtest/gtest.h>

#include <sodium.h>

#include <filesystem>

#include "support/gui_session.hpp"

namespace vantor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The page's pattern (bytes.mjs).
std::string pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = char(((i * 131) + (i >> 9)) & 255);
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

const size_t kReadSizes[] = {0, 1, 2, 3, 65535, 65536, 65537, 65538, 3 << 20};
const size_t kWriteSizes[] = {65535, 65536, 65537, 200001, 3 << 20};

class BytesPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shell_ = new ShellProcess(VANTOR_FIXTURE_BINARY, {}, {}, [](const fs::path& home) {
      const fs::path root = home / "root";
      fs::create_directories(root);
      for (const size_t n : kReadSizes) write_file(root / ("r-" + std::to_string(n) + ".bin"), pattern(n));
      const fs::path data = home / "data" / "com.vantor.docs";
      fs::create_directories(data / "diagnostics");
      write_file(data / "allowed-folder-roots.json", json({{"migrated", true}, {"roots", {root.string()}}}).dump(2));
      write_file(data / "diagnostics" / "desktop-runtime.jsonl",
                 json({{"tsMs", 1}, {"level", "info"}, {"area", "fixture-setup"}, {"message", "bytes"},
                       {"detail", root.string()}}).dump() + "\n");
    });
    auto done = shell_->wait_for_entry([](const json& e) {
      return e.value("area", "") == "fixture" && (e.value("message", "") == "bytes-done" || e.value("message", "") == "failed");
    }, std::chrono::seconds(90));
    if (!done) ADD_FAILURE() << "the page did not finish; shell output:\n" << shell_->output();
    for (const auto& e : shell_->log_entries()) {
      if (e.value("area", "") != "fixture" || !e["detail"].is_string()) continue;
      reports_[e.value("message", "")] = json::parse(e["detail"].get<std::string>(), nullptr, false);
    }
  }
  static void TearDownTestSuite() {
    delete shell_;
    shell_ = nullptr;
  }
  static fs::path root() { return shell_->home() / "root"; }
  static const json& report(const std::string& name) { return reports_[name]; }

  static ShellProcess* shell_;
  static std::map<std::string, json> reports_;
};

ShellProcess* BytesPage::shell_ = nullptr;
std::map<std::string, json> BytesPage::reports_;

TEST_F(BytesPage, LargeArraysAreWrittenByteForByte) {
  for (const size_t n : kWriteSizes) {
    const std::string key = std::to_string(n);
    EXPECT_EQ(report("bytes-writes")[key], nullptr) << n;
    const fs::path file = root() / ("w-" + key + ".bin");
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(read_file(file) == pattern(n)) << n;
  }
}

TEST_F(BytesPage, LargeArraysWithAValueThatIsNotAByteAreRefusedAsSmallOnesAre) {
  const json& rows = report("bytes-refusals");
  ASSERT_EQ(rows.size(), 6u);
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& row = rows[i];
    EXPECT_NE(row["small"], "written") << row;
    EXPECT_EQ(row["large"], row["small"]) << row;
    EXPECT_NE(row["large"].get<std::string>().find("`bytes`"), std::string::npos) << row;
    EXPECT_FALSE(fs::exists(root() / ("bad-large-" + std::to_string(i) + ".bin")));
  }
}

TEST_F(BytesPage, FilesReadBackAsArraysOfTheirBytes) {
  for (const size_t n : kReadSizes) {
    const json& got = report("bytes-reads")[std::to_string(n)];
    EXPECT_EQ(got, json({{"isArray", true}, {"length", n}, {"allBytes", true}, {"sha256", sha256_hex(pattern(n))}}))
        << n;
  }
}

TEST_F(BytesPage, FrameworkCommandsSeeLargeArraysAsThePageGaveThem) {
  EXPECT_EQ(report("bytes-event"), json({{"isArray", true}, {"same", true}}));
}

}  // namespace
}  // namespace vantor::test
