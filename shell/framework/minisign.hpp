#pragma once
// Minisign public keys and signatures, verified with libsodium (Ed25519).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace vantor::fw::minisign {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signed message is BLAKE2b-512 of the data; "Ed": the data
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<uint8_t, 64> global_signature{};  // over signature || trusted_comment
};

// The text of a public-key file: an untrusted comment line, then the Base64 key line.
Result<PublicKey> parse_public_key(std::string_view file_text);
// The Base64 form of that text, as the build configuration holds it.
Result<PublicKey> decode_public_key(std::string_view base64_of_file);

// The text of a signature file: untrusted comment, signature, trusted comment, global signature.
Result<Signature> parse_signature(std::string_view file_text);
// The Base64 form of that text, as update feeds carry it.
Result<Signature> decode_signature(std::string_view base64_of_file);

// Whether `sig` was made with `key`: its key id, which needs none of the signed data.
Status check_key_id(const PublicKey& key, const Signature& sig);

// Checks the key id, the signature over the data and the global signature over the
// trusted comment. Succeeds only when all three pass.
Status verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> data);

}  // namespace vantor::fw::minisign
