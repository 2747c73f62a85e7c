// Build-time generator: walks a folder and writes a C++ source holding every
// file as one brotli stream, indexed by a hash-and-displace perfect-hash map,
// with the SHA-256 hash source of every script and of every inline script or
// style of each HTML page.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <sodium.h>

#include "context/siphash.hpp"

namespace fs = std::filesystem;
using vantor::context::phf_hash;
using vantor::context::phf_index;
using vantor::context::PhfHashes;

namespace {

struct Phf {
  uint64_t key = 0;
  std::vector<std::pair<uint32_t, uint32_t>> displacements;
  std::vector<size_t> order;  // order[slot] = index into the input keys
};

bool try_phf(const std::vector<std::string>& keys, uint64_t key, Phf& out) {
  const size_t n = keys.size();
  const size_t buckets_n = (n + 4) / 5;
  std::vector<PhfHashes> hashes;
  hashes.reserve(n);
  for (const auto& k : keys) hashes.push_back(phf_hash(key, k));
  std::vector<std::vector<size_t>> buckets(buckets_n);
  for (size_t i = 0; i < n; ++i) buckets[hashes[i].g % buckets_n].push_back(i);
  std::vector<size_t> bucket_order(buckets_n);
  for (size_t i = 0; i < buckets_n; ++i) bucket_order[i] = i;
  std::stable_sort(bucket_order.begin(), bucket_order.end(),
                   [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });

  std::vector<std::pair<uint32_t, uint32_t>> disps(buckets_n, {0, 0});
  std::vector<long> slots(n, -1);
  std::vector<uint64_t> generation(n, 0);
  uint64_t gen = 0;
  for (size_t b : bucket_order) {
    const auto& members = buckets[b];
    bool placed = false;
    for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++gen;
        bool ok = true;
        for (size_t m : members) {
          const uint32_t idx = phf_index(hashes[m], d1, d2, uint32_t(n));
          if (slots[idx] != -1 || generation[idx] == gen) {
            ok = false;
            break;
          }
          generation[idx] = gen;
        }
        if (!ok) continue;
        for (size_t m : members) slots[phf_index(hashes[m], d1, d2, uint32_t(n))] = long(m);
        disps[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return false;
  }
  out.key = key;
  out.displacements = std::move(disps);
  out.order.assign(slots.begin(), slots.end());
  return true;
}

Phf build_phf(const std::vector<std::string>& keys) {
  Phf phf;
  if (keys.empty()) return phf;
  std::mt19937_64 rng(0x56414e544f52ULL);  // fixed seed: reproducible builds
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (try_phf(keys, rng(), phf)) return phf;
  }
  std::cerr << "gen-assets: no perfect hash found\n";
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string brotli(const std::string& data) {
  size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
  if (out_size == 0) out_size = data.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "gen-assets: brotli failed\n";
    std::exit(1);
  }
  out.resize(out_size);
  return out;
}

std::string hash_source(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Inline <script> (without src) and <style> bodies of an HTML page.
std::vector<std::pair<bool, std::string>> inline_blocks(const std::string& html) {
  std::vector<std::pair<bool, std::string>> out;
  const std::string low = lower(html);
  for (const auto& [tag, is_script] : {std::pair{std::string("script"), true}, {"style", false}}) {
    size_t pos = 0;
    while ((pos = low.find("<" + tag, pos)) != std::string::npos) {
      const size_t open_end = low.find('>', pos);
      if (open_end == std::string::npos) break;
      const std::string open = low.substr(pos, open_end - pos);
      const size_t close = low.find("</" + tag, open_end);
      if (close == std::string::npos) break;
      if (!(is_script && open.find(" src") != std::string::npos)) {
        std::string body = html.substr(open_end + 1, close - open_end - 1);
        if (!body.empty()) out.emplace_back(is_script, body);
      }
      pos = close;
    }
  }
  return out;
}

void emit_bytes(std::ostream& o, const std::string& name, const std::string& bytes) {
  o << "alignas(8) const unsigned char " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) o << "\n";
    o << unsigned(static_cast<unsigned char>(bytes[i])) << ",";
  }
  if (bytes.empty()) o << "0";
  o << "};\n";
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

void emit_displacements(std::ostream& o, const std::string& name, const Phf& phf) {
  o << "const uint32_t " << name << "[][2] = {";
  for (auto [d1, d2] : phf.displacements) o << "{" << d1 << "u," << d2 << "u},";
  if (phf.displacements.empty()) o << "{0u,0u}";
  o << "};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: vantor-gen-assets <folder> <symbol> <out.cpp>\n";
    return 2;
  }
  if (sodium_init() < 0) return 1;
  const fs::path root = argv[1];
  const std::string symbol = argv[2];

  std::vector<std::string> keys;
  std::map<std::string, fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string key = "/" + fs::relative(e.path(), root).generic_string();
    files[key] = e.path();
  }
  for (const auto& [k, _] : files) keys.push_back(k);

  std::ostringstream o;
  o << "// Generated by vantor-gen-assets. Do not edit.\n"
    << "#include \"context/asset_data.hpp\"\n\nnamespace {\nusing namespace vantor::context;\n";

  std::vector<std::string> script_hashes;
  std::vector<std::string> pages;
  std::vector<std::vector<std::pair<bool, std::string>>> page_hashes;
  std::vector<size_t> decoded_sizes;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string bytes = read_file(files[keys[i]]);
    decoded_sizes.push_back(bytes.size());
    emit_bytes(o, "a" + std::to_string(i), brotli(bytes));
    if (ends_with(keys[i], ".js") || ends_with(keys[i], ".mjs")) {
      script_hashes.push_back(hash_source(bytes));
    }
    if (ends_with(keys[i], ".html")) {
      pages.push_back(keys[i]);
      std::vector<std::pair<bool, std::string>> hs;
      for (const auto& [is_script, body] : inline_blocks(bytes)) hs.emplace_back(is_script, hash_source(body));
      page_hashes.push_back(std::move(hs));
    }
  }

  const Phf phf = build_phf(keys);
  emit_displacements(o, "kDisps", phf);
  o << "const EmbeddedAssetEntry kEntries[] = {\n";
  for (size_t slot : phf.order) {
    o << "{" << cpp_string(keys[slot]) << ", a" << slot << ", sizeof a" << slot << ", " << decoded_sizes[slot]
      << "},\n";
  }
  if (keys.empty()) o << "{\"\", nullptr, 0}";
  o << "};\n";

  o << "const CspHashSource kScriptHashes[] = {\n";
  for (const auto& h : script_hashes) o << "{HashKind::Script, " << cpp_string(h) << "},\n";
  if (script_hashes.empty()) o << "{HashKind::Script, \"\"}";
  o << "};\n";

  for (size_t p = 0; p < pages.size(); ++p) {
    o << "const CspHashSource kPage" << p << "[] = {";
    for (const auto& [is_script, h] : page_hashes[p]) {
      o << "{HashKind::" << (is_script ? "Script" : "Style") << ", " << cpp_string(h) << "},";
    }
    if (page_hashes[p].empty()) o << "{HashKind::Script, \"\"}";
    o << "};\n";
  }
  const Phf page_phf = build_phf(pages);
  emit_displacements(o, "kPageDisps", page_phf);
  o << "const PageHashes kPages[] = {\n";
  for (size_t slot : page_phf.order) {
    o << "{" << cpp_string(pages[slot]) << ", kPage" << slot << ", " << page_hashes[slot].size()
      << "},\n";
  }
  if (pages.empty()) o << "{\"\", nullptr, 0}";
  o << "};\n}  // namespace\n\n";

  o << "extern const EmbeddedAssetData " << symbol << ";\n"
    << "const EmbeddedAssetData " << symbol << " = {\n"
    << "  {" << phf.key << "ULL, kDisps, " << phf.displacements.size() << ", kEntries, " << keys.size()
    << "},\n"
    << "  kScriptHashes, " << script_hashes.size() << ",\n"
    << "  {" << page_phf.key << "ULL, kPageDisps, " << page_phf.displacements.size() << ", kPages, "
    << pages.size() << "},\n};\n";

  const std::string out_path = argv[3];
  const std::string tmp = out_path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << o.str();
    if (!out) return 1;
  }
  fs::rename(tmp, out_path);
  return 0;
}
