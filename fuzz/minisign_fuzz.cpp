// Minisign key and signature files, as text and in their Base64 form.
#include <array>

#include "framework/minisign.hpp"
#include "fuzz_support.hpp"

using namespace vantor;
namespace ms = fw::minisign;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  const auto parts = fuzz::split(in, 2);  // key file, signature file
  auto key = ms::parse_public_key(parts[0]);
  auto sig = ms::parse_signature(parts[1]);
  (void)ms::decode_public_key(in);
  (void)ms::decode_signature(in);
  (void)ms::parse_public_key(in);
  (void)ms::parse_signature(in);
  if (key && sig) {
    const std::array<uint8_t, 3> message{'a', 'b', 'c'};
    (void)ms::verify(*key, *sig, message);
  }
  return 0;
}
