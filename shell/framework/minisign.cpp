/*
 * Reads minisign public-key and signature files, given as text or as Base64 of that text, and
 * checks a signature with libsodium. Each parser splits the text into lines and checks their
 * prefixes. It then decodes the Base64 blob into a two-byte algorithm id, an eight-byte key id and
 * the key or signature. verify compares key ids, then checks the signature over the data, or over
 * its 64-byte BLAKE2b digest when prehashed. Last it checks the global signature over that
 * signature plus the trusted comment.
 */
#include "framework/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace vantor::fw::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  // Initialised once; a failed init stays failed for the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim_ascii(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Standard Base64 with padding, the whole text and nothing else.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // Every 4 characters hold at most 3 bytes, plus slack. A 56-character key line gets 45 bytes,
  // and len reports the 42 actually decoded.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // With no characters to ignore, end must reach the text's end, so trailing or embedded junk is
  // refused.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Splits into lines, dropping a final line feed and any carriage return before one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A text ending in a line feed yields no extra empty line, since the loop stops once text is
  // empty.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // Blank lines after the last content line are tolerated.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view file_text) {
  const auto lines = split_lines(file_text);
  // Exactly a comment line and a Base64 line; a key file has no trusted comment.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return err("The updater public key is not a minisign public key.");
  }
  const auto raw = base64_decode(lines[1]);
  // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key.
  if (!raw || raw->size() != 2 + 8 + 32) return err("The updater public key is not a minisign public key.");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return err("The updater public key uses an unsupported algorithm.");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<PublicKey> decode_public_key(std::string_view base64_of_file) {
  const auto text = base64_decode(trim_ascii(base64_of_file));
  if (!text) return err("The updater public key is not valid Base64.");
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

Result<Signature> parse_signature(std::string_view file_text) {
  const auto lines = split_lines(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return err("The update signature is not a minisign signature.");
  }
  const auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 2 + 8 + 64) return err("The update signature is not a minisign signature.");
  Signature sig;
  // "ED" marks a signature over the data's digest, not the data itself.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else {
    return err("The update signature uses an unsupported algorithm.");
  }
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  // Kept as written after the prefix; split_lines removed only a carriage return. verify signs
  // these exact bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return err("The update signature is not a minisign signature.");
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

Result<Signature> decode_signature(std::string_view base64_of_file) {
  const auto text = base64_decode(trim_ascii(base64_of_file));
  if (!text) return err("The update signature is not valid Base64.");
  return parse_signature(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

Status check_key_id(const PublicKey& key, const Signature& sig) {
  if (sig.key_id != key.key_id) return err("The update was signed with a different key than this build trusts.");
  return {};
}

Status verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> data) {
  if (!sodium_ready()) return err("The signature library could not be initialised.");
  // A key mismatch is reported before any cryptographic check.
  if (auto st = check_key_id(key, sig); !st) return st;

  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
  static_assert(crypto_generichash_BYTES_MAX == 64);
  const uint8_t* message = data.data();
  size_t message_len = data.size();
  if (sig.prehashed) {
    // Unkeyed, with the full 64-byte output, matching the digest the prehashed signature covers.
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    message = digest.data();
    message_len = digest.size();
  }
  if (crypto_sign_verify_detached(sig.signature.data(), message, message_len, key.key.data()) != 0) {
    return err("The update package signature does not match its content.");
  }

  // The signed message is the 64 signature bytes followed directly by the comment bytes, in that
  // order.
  std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) !=
      0) {
    return err("The trusted comment of the update signature is not authentic.");
  }
  return {};
}

}  // namespace vantor::fw::minisign
