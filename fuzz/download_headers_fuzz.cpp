// A package download's response header lines, as the transfer hands them over one
// at a time (redirects included): the announced length is the last Content-Length
// of the last response, read as the decimal number it spells, or nothing.
#include <charconv>
#include <optional>
#include <vector>

#include "framework/updater.hpp"
#include "fuzz_support.hpp"

using namespace vantor;

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::vector<std::string_view> lines;
  while (!in.empty()) {
    const size_t lf = in.find('\n');
    const size_t n = lf == std::string_view::npos ? in.size() : lf + 1;
    lines.push_back(in.substr(0, n));
    in.remove_prefix(n);
  }

  std::optional<uint64_t> length = 1234;  // whatever came before the first line
  std::optional<std::string_view> last_value;
  bool status_seen = false;
  for (const auto line : lines) {
    fw::updater::read_download_header(line, length);
    if (line.starts_with("HTTP/")) {
      status_seen = true;
      last_value.reset();
    } else if (line.size() > 15 && starts_with_nocase(line, "content-length:")) {
      last_value = line.substr(15);
    }
  }
  if (!last_value) {
    FUZZ_CHECK(status_seen ? !length.has_value() : length == 1234u);
    return 0;
  }
  std::string_view v = *last_value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  uint64_t expected = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), expected);
  const bool number = !v.empty() && ec == std::errc() && end == v.data() + v.size() && v.front() != '-' &&
                      v.front() != '+';
  if (length) {
    // Whatever is announced is the number the value spells, never a wrapped one.
    FUZZ_CHECK(number);
    FUZZ_CHECK(*length == expected);
  } else {
    // Refused: not a number, or one longer than the 19 digits that always fit.
    FUZZ_CHECK(!number || v.size() > 19);
  }
  return 0;
}
