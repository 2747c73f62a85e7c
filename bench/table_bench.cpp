/*
 * Times the embedded asset table inside this process against reading the same files from disk.
 * bench_table walks every asset once, decoding each to check it and sorting keys into small (16
 * KiB or less decoded) and large. It then times four things with ns_per_pass: lookup of every key,
 * serving each small asset through serve_asset against a whole-file disk read, and decoding the
 * large assets against reading them. The results are scaled to per lookup, per small asset and per
 * MiB. page_dir must hold each asset at its key minus the first character.
 */
#include "table_bench.hpp"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "context/asset_table.hpp"
#include "context/config.hpp"
#include "framework/asset_protocol.hpp"

extern const vantor::context::EmbeddedAssetData kBenchAssets;

namespace vantor::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Median over five rounds of the mean time of one pass, in ns; each round lasts at least 100 ms.
double ns_per_pass(const std::function<void()>& pass) {
  // Each round repeats the pass until 100 ms have gone by, so a round runs at least once. A 2 ms
  // pass, for example, runs about 50 times per round. The five round means are sorted, and
  // rounds[2] is their median.
  std::vector<double> rounds;
  for (int r = 0; r < 5; ++r) {
    long n = 0;
    const auto t0 = Clock::now();
    auto t = t0;
    do {
      pass();
      ++n;
      t = Clock::now();
    } while (t - t0 < std::chrono::milliseconds(100));
    rounds.push_back(std::chrono::duration<double, std::nano>(t - t0).count() / double(n));
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[2];
}

// Reads the whole file into a buffer, frees it and returns only the size. The disk figure
// therefore covers the read and the allocation. A failed read throws.
size_t read_from_disk(const std::string& file) {
  gchar* bytes = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(file.c_str(), &bytes, &size, nullptr)) throw std::runtime_error("cannot read " + file);
  g_free(bytes);
  return size;
}

}  // namespace

TableFigures bench_table(const std::filesystem::path& page_dir) {
  const context::EmbeddedAssetTable table(kBenchAssets);
  std::vector<std::string> keys, small, large;
  for (const auto& [key, stream] : table.list_assets()) {
    keys.emplace_back(key);
    const auto decoded = table.get_asset(key);
    if (!decoded) throw std::runtime_error("broken asset " + std::string(key));
    (decoded->size() <= 16 * 1024 ? small : large).emplace_back(key);
  }
  TableFigures f;
  f.small_count = double(small.size());
  size_t large_bytes = 0;
  for (const auto& k : large) large_bytes += table.get_asset(k)->size();
  f.large_mib = double(large_bytes) / (1 << 20);

  // Every pass adds into a volatile, so the compiler cannot drop lookups or reads whose results
  // would otherwise go unused.
  volatile size_t sink = 0;
  f.find_ns = ns_per_pass([&] {
                for (const auto& k : keys) sink = sink + (table.find(k) != nullptr);
              }) / double(keys.size());

  const std::string csp(context::kCsp);
  // The full URL is built from the app origin plus the key, so request parsing is part of the
  // served time. Dividing by the count and by 1000 gives µs per asset.
  f.shell_small_us = ns_per_pass([&] {
                       for (const auto& k : small) {
                         sink = sink + fw::serve_asset(table, csp, std::string(fw::kAppOrigin) + k).body.size();
                       }
                     }) / double(small.size()) / 1000.0;
  f.floor_small_us = ns_per_pass([&] {
                       // substr(1) drops the key's first character, so the rest joins page_dir as
                       // a relative path.
                       for (const auto& k : small) sink = sink + read_from_disk((page_dir / k.substr(1)).string());
                     }) / double(small.size()) / 1000.0;

  // Nanoseconds divided by 1e6 give ms per pass, and dividing by large_mib gives ms per MiB. For
  // example, 6 ms over 3 MiB is 2 ms per MiB.
  f.shell_ms_per_mib = ns_per_pass([&] {
                         for (const auto& k : large) sink = sink + table.get_asset(k)->size();
                       }) / 1e6 / f.large_mib;
  f.floor_ms_per_mib = ns_per_pass([&] {
                         for (const auto& k : large) sink = sink + read_from_disk((page_dir / k.substr(1)).string());
                       }) / 1e6 / f.large_mib;
  return f;
}

}  // namespace vantor::bench
