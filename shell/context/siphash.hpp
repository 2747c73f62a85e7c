#pragma once
#include <cstdint>
#include <string_view>

namespace vantor::context {

struct Hash128 {
  uint64_t h1;
  uint64_t h2;
};

// SipHash-1-3 with 128-bit output.
Hash128 siphash13_128(uint64_t k0, uint64_t k1, std::string_view data);

// Where a key lands in a hash-and-displace map of the given shape.
struct PhfHashes {
  uint32_t g, f1, f2;
};
PhfHashes phf_hash(uint64_t map_key, std::string_view text);
inline uint32_t phf_index(const PhfHashes& h, uint32_t d1, uint32_t d2, uint32_t entries) {
  return (d2 + h.f1 * d1 + h.f2) % entries;  // unsigned arithmetic wraps modulo 2^32
}

}  // namespace vantor::context
