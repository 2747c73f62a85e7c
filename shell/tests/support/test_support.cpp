/*
 * Implements the shared test helpers. A temporary directory is made by mkdtemp and removed with
 * its contents on destruction, and an environment override is undone on destruction. Whole-file
 * reads and writes throw on failure, and small builders make repeated strings, non-empty lines and
 * packed frames.
 */
#include "support/test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vantor::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantor-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Adding owner permissions first lets remove_all delete a tree a test made read-only; errors go
  // into ec, so the destructor never throws.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The earlier value is saved before any change, so the destructor restores it, or unsets the
  // variable if it had none.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string packed_frame(const std::string& json, const std::vector<std::pair<std::string, std::string>>& arrays) {
  // Each length takes four bytes, least significant first: a 5-byte JSON is preceded by 05 00 00
  // 00, and each array adds its key length, key, byte count and bytes.
  const auto count = [](std::string& out, size_t n) {
    for (int i = 0; i < 4; ++i) out += char((n >> (8 * i)) & 255);
  };
  std::string out;
  count(out, json.size());
  out += json;
  for (const auto& [key, bytes] : arrays) {
    count(out, key.size());
    out += key;
    count(out, bytes.size());
    out += bytes;
  }
  return out;
}

}  // namespace vantor::test
