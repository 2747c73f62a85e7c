#pragma once
// Helpers shared by the tests: temporary directories and environment overrides.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::test {

// A fresh directory under the system's temporary folder, removed at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// The sanitizer build: unoptimised, several times slower at every byte.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

// `s`, `n` times over.
std::string repeat(std::string_view s, size_t n);
// A packed call's body as the bridge builds it: the JSON, then each array as key and bytes.
std::string packed_frame(const std::string& json, const std::vector<std::pair<std::string, std::string>>& arrays);
// The lines of `text` that are not empty.
std::vector<std::string> lines(const std::string& text);

// The names file tests use unqualified: `using namespace test::files;`.
namespace files {
namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;
}  // namespace files

}  // namespace vantor::test
