// Whole native-log files as found on disk: read back, compacted at start-up, and
// appended to. Compaction keeps what a read gives and leaves a file of entries only;
// an append is read back last and keeps the file within its bound.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fuzz_support.hpp"
#include "src/native_log.hpp"
#include "src/utf8_text.hpp"

using namespace vantor;
namespace fs = std::filesystem;

namespace {

const fs::path& log_file() {
  static const fs::path path = [] {
    const fs::path shm("/dev/shm");
    const fs::path base = fs::is_directory(shm) ? shm : fs::temp_directory_path();
    const fs::path dir = base / ("vantor-fuzz-native-log-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir / "desktop-runtime.jsonl";
  }();
  return path;
}

void lay(std::string_view bytes) {
  std::ofstream out(log_file(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string bytes_of_file() {
  std::ifstream in(log_file(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t lines_of(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n + (!text.empty() && text.back() != '\n');
}

// Lines that are not entries are stamped when read: only their time may differ.
bool same_entry(const DesktopNativeLogEntry& a, const DesktopNativeLogEntry& b) {
  const bool legacy = a.area == "legacy" && a.level == "info" && !a.detail;
  return (legacy || a.ts_ms == b.ts_ms) && a.level == b.level && a.area == b.area && a.message == b.message &&
         a.detail == b.detail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  const bool readable = utf8::is_valid(in);

  lay(in);
  const auto before = read_native_log_entries(log_file());
  FUZZ_CHECK(before.size() <= 200);
  FUZZ_CHECK(readable || before.empty());

  compact_native_log(log_file());
  const std::string compacted = bytes_of_file();
  const auto after = read_native_log_entries(log_file());
  FUZZ_CHECK(after.size() == before.size());
  std::string expected;
  for (size_t i = 0; i < after.size(); ++i) {
    FUZZ_CHECK(same_entry(before[i], after[i]));
    expected += serialize_native_log_entry(after[i]) + "\n";
  }
  FUZZ_CHECK(compacted == expected);
  compact_native_log(log_file());
  FUZZ_CHECK(bytes_of_file() == compacted);

  // An append to the file as it was: read back last, and the file cut once it grows too long.
  lay(in);
  const DesktopNativeLogEntry entry{42, "info", "fuzz", "appended", std::string("detail")};
  append_native_log_line(log_file(), entry);
  const std::string appended = bytes_of_file();
  if (readable) FUZZ_CHECK(lines_of(appended) <= 400);
  if (readable && (in.empty() || in.back() == '\n')) {
    const auto read = read_native_log_entries(log_file());
    FUZZ_CHECK(!read.empty() && read.back() == entry);
  }
  return 0;
}
