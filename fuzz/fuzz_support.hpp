#pragma once
// Small helpers shared by the fuzz targets.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/cpu_timer.hpp"

namespace vantor::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes into at most `parts` pieces (the last keeps the rest).
inline std::vector<std::string_view> split(std::string_view in, size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    const auto nul = in.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  out.push_back(in);
  out.resize(parts);
  return out;
}

// Inputs are capped at a few KiB; a body may be nested far deeper or be far larger. An input
// "\x02" n1 n2 then head NUL open NUL middle NUL close NUL tail (NUL-separated) stands for
//   head + open * n + middle + close * n + tail,   n = (n1 + 256 * n2) * 8
// cut at kMostExpanded bytes, each "\x04" in open or close written as the repeat's number (so
// that keys differ); any other input stands for itself.
inline constexpr size_t kMostExpanded = 1u << 20;

inline std::string expand(std::string_view in) {
  if (in.size() < 3 || in[0] != '\x02') return std::string(in);
  const size_t n = (size_t(uint8_t(in[1])) + 256 * size_t(uint8_t(in[2]))) * 8;
  const auto parts = split(in.substr(3), 5);
  std::string out(parts[0]);
  const auto repeat = [&](std::string_view unit) {
    for (size_t i = 0; i < n && !unit.empty() && out.size() + unit.size() <= kMostExpanded; ++i) {
      for (const char c : unit) {
        if (c == '\x04') {
          out += std::to_string(i);
        } else {
          out += c;
        }
      }
    }
  };
  repeat(parts[1]);
  out += parts[2];
  repeat(parts[3]);
  out += parts[4];
  if (out.size() > kMostExpanded) out.resize(kMostExpanded);
  return out;
}

// How deep a JSON text's objects and arrays nest, strings skipped (an estimate for text that
// is not JSON, exact for text that is).
inline size_t json_depth(std::string_view text) {
  size_t depth = 0, most = 0;
  bool in_string = false, escape = false;
  for (const char c : text) {
    if (in_string) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      most = std::max(most, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return most;
}

using test::CpuTimer;

// The CPU time a read of n bytes may take: in proportion to its size, with room for a
// sanitizer build. A read that scans what it read before for each new part (a quadratic
// one) takes tens of seconds for a few MiB.
inline double linear_budget(size_t n) { return 2.0 + double(n) * 2e-6; }

// A property broken: say which, then abort so the fuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace vantor::fuzz

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::vantor::fuzz::fail(#cond); \
  } while (0)
