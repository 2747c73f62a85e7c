#pragma once
// The constant form of an embedded asset table, as the generator emits it.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantor::context {

struct EmbeddedAssetEntry {
  std::string_view key;  // "/" + path below the build output folder
  const unsigned char* data;  // one complete brotli stream
  size_t size;
  size_t decoded_size = 0;  // the stream's decoded length; 0 in tables that do not record it
};

enum class HashKind { Script, Style };

struct CspHashSource {
  HashKind kind;
  std::string_view text;  // "'sha256-<base64>'"
};

struct PageHashes {
  std::string_view key;
  const CspHashSource* sources;
  size_t count;
};

template <class Entry>
struct PerfectHashMap {
  uint64_t key;
  const uint32_t (*displacements)[2];
  size_t displacement_count;
  const Entry* entries;
  size_t entry_count;
};

struct EmbeddedAssetData {
  PerfectHashMap<EmbeddedAssetEntry> assets;
  const CspHashSource* script_hashes;
  size_t script_hash_count;
  PerfectHashMap<PageHashes> pages;
};

}  // namespace vantor::context
