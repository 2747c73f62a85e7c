#pragma once
// The embedded web application: lookup by key, decoded on every call.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/asset_data.hpp"

namespace vantor::context {

class EmbeddedAssetTable {
 public:
  explicit EmbeddedAssetTable(const EmbeddedAssetData& data) : data_(&data) {}

  // Decoded bytes of the asset, or nothing when the key is absent or its stream is broken.
  std::optional<std::string> get_asset(std::string_view key) const;
  // Every entry, undecoded, in entry order.
  std::vector<std::pair<std::string_view, std::string_view>> list_assets() const;
  // Every script hash, then the page's own inline hashes.
  std::vector<CspHashSource> csp_hashes(std::string_view page_key) const;
  void setup_assets() const {}

  // The stored entry for a key: one keyed hash and at most one key comparison.
  const EmbeddedAssetEntry* find(std::string_view key) const;

 private:
  const EmbeddedAssetData* data_;
};

// Decodes one complete brotli stream; nothing when it is not one.
std::optional<std::string> brotli_decode(std::string_view stream);
// The same for a stream whose decoded length is known (0: not known); a stream of another
// length is not the one expected.
std::optional<std::string> brotli_decode(std::string_view stream, size_t decoded_size);

}  // namespace vantor::context
