// Request URI -> path, then content type and the policy with nonces and hashes.
#include <string>

#include "framework/asset_protocol.hpp"
#include "fuzz_support.hpp"
#include "src/utf8_text.hpp"

using namespace vantor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input becomes three texts: a URI, a policy and a body. For any URI, request_path must
  // yield valid UTF-8.
  const auto parts = fuzz::split(fuzz::text(data, size), 3);  // uri, csp, body
  const std::string path = fw::request_path(parts[0], fw::kAppOrigin);
  FUZZ_CHECK(utf8::is_valid(path));
  (void)fw::content_type(path, parts[2]);
  (void)fw::sniff_type(parts[2]);

  const std::vector<context::CspHashSource> hashes = {
      {context::HashKind::Script, "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='"},
      {context::HashKind::Style, "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='"},
  };
  // The body is copied because augment_csp takes it by reference. Afterwards, no script or style
  // nonce placeholder may be left in it, whatever the policy text.
  std::string body(parts[2]);
  const std::string csp = fw::augment_csp(parts[1], hashes, body);
  FUZZ_CHECK(body.find(fw::kScriptNoncePlaceholder) == std::string::npos);
  FUZZ_CHECK(body.find(fw::kStyleNoncePlaceholder) == std::string::npos);
  (void)csp;
  return 0;
}
