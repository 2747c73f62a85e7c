#pragma once
// The asset table on its own, in this process: lookup and decode rates, against
// reading the same files from disk as the floor does.
#include <filesystem>

namespace vantor::bench {

struct TableFigures {
  double find_ns = 0;              // the perfect-hash lookup alone
  double shell_small_us = 0;       // serving one small asset (lookup, decode, headers, policy)
  double floor_small_us = 0;       // reading it from disk
  double shell_ms_per_mib = 0;     // decoding the large assets
  double floor_ms_per_mib = 0;     // reading them from disk
  double small_count = 0, large_mib = 0;
};

TableFigures bench_table(const std::filesystem::path& page_dir);

}  // namespace vantor::bench
