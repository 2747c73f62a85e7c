/*
 * Looks up embedded assets in constant perfect-hash tables and decodes their brotli streams.
 * phf_find hashes a key with the table's key, picks a displacement pair and, through it, one
 * entry, then confirms that entry's stored key. get_asset decodes straight into a buffer of the
 * recorded length when the entry has one, and otherwise through a growing buffer. csp_hashes joins
 * the global script hashes with any recorded for one page.
 */
#include "context/asset_table.hpp"

#include <brotli/decode.h>

#include "context/siphash.hpp"
#include "context/large_memory.hpp"

namespace vantor::context {
namespace {

template <class Entry>
const Entry* phf_find(const PerfectHashMap<Entry>& map, std::string_view key) {
  // An empty table would make both the modulo and the index bound zero.
  if (map.entry_count == 0 || map.displacement_count == 0) return nullptr;
  const PhfHashes h = phf_hash(map.key, key);
  const auto& d = map.displacements[h.g % map.displacement_count];
  const Entry& e = map.entries[phf_index(h, d[0], d[1], uint32_t(map.entry_count))];
  // A perfect hash also sends an absent key to some slot, so only a matching stored key counts as
  // found.
  return e.key == key ? &e : nullptr;
}

}  // namespace

std::optional<std::string> brotli_decode(std::string_view stream) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  out.reserve(stream.size());
  size_t avail_in = stream.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(stream.data());
  BrotliDecoderResult r;
  uint8_t buf[65536];
  // Each round decodes into the 64 KiB buffer and appends what it produced; the loop goes on only
  // while the decoder wants more room, so truncated input ends with NEEDS_MORE_INPUT and fails
  // below.
  do {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Trailing bytes after the stream mean it was not one complete stream.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<std::string> brotli_decode(std::string_view stream, size_t decoded_size) {
  if (decoded_size == 0) return brotli_decode(stream);
  // Straight into an answer of the recorded length: no staging buffer, no growth.
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  reserve_large(out, decoded_size + 1);
  // With decoded_size 100 the buffer holds 101 bytes: an exact stream leaves avail_out at 1, a
  // longer one uses up the spare byte or asks for more output, and a shorter one leaves more than
  // 1.
  out.resize(decoded_size + 1);  // one spare byte shows a stream that runs longer
  size_t avail_in = stream.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(stream.data());
  size_t avail_out = out.size();
  auto* next_out = reinterpret_cast<uint8_t*>(out.data());
  const BrotliDecoderResult r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
  BrotliDecoderDestroyInstance(st);
  // A stream longer or shorter than recorded, or with bytes after its end, is broken.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || avail_out != 1) return std::nullopt;
  out.resize(decoded_size);
  return out;
}

const EmbeddedAssetEntry* EmbeddedAssetTable::find(std::string_view key) const {
  return phf_find(data_->assets, key);
}

std::optional<std::string> EmbeddedAssetTable::get_asset(std::string_view key) const {
  const EmbeddedAssetEntry* e = find(key);
  if (e == nullptr) return std::nullopt;
  return brotli_decode({reinterpret_cast<const char*>(e->data), e->size}, e->decoded_size);
}

// The views point at the still-compressed bytes in the constant table, in table order, not at
// decoded content.
std::vector<std::pair<std::string_view, std::string_view>> EmbeddedAssetTable::list_assets() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(data_->assets.entry_count);
  for (size_t i = 0; i < data_->assets.entry_count; ++i) {
    const auto& e = data_->assets.entries[i];
    out.emplace_back(e.key, std::string_view(reinterpret_cast<const char*>(e.data), e.size));
  }
  return out;
}

// Global script hashes come first, then the page's own, and an unknown page key yields only the
// global ones.
std::vector<CspHashSource> EmbeddedAssetTable::csp_hashes(std::string_view page_key) const {
  std::vector<CspHashSource> out(data_->script_hashes, data_->script_hashes + data_->script_hash_count);
  if (const PageHashes* p = phf_find(data_->pages, page_key)) {
    out.insert(out.end(), p->sources, p->sources + p->count);
  }
  return out;
}

}  // namespace vantor::context
