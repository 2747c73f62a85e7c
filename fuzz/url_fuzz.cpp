// URL parsing: the serialisation is a fixed point, and query parsing yields UTF-8.
#include "fuzz_support.hpp"
#include "src/url.hpp"
#include "src/utf8_text.hpp"

using namespace vantor;

namespace {

// Serialising, reparsing and serialising again must give the same text, so every href produced is
// a fixed point of parse.
void check_round_trip(const url::Url& u) {
  const std::string href = u.href();
  auto again = url::parse(href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == href);
  (void)u.pathname();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  const auto parts = fuzz::split(in, 2);  // base, relative

  if (auto u = url::parse(in)) check_round_trip(*u);
  if (auto base = url::parse(parts[0])) {
    // The second part is parsed relative to the first, but only when the first parses alone as a
    // URL.
    if (auto u = url::parse(parts[1], &*base)) check_round_trip(*u);
  }
  auto reasoned = url::parse_with_reason(in);
  // The parser that gives reasons must accept exactly the inputs the plain parser accepts.
  FUZZ_CHECK(reasoned.ok() == url::parse(in).has_value());

  for (const auto& [name, value] : url::parse_form_urlencoded(in)) {
    FUZZ_CHECK(utf8::is_valid(name));
    FUZZ_CHECK(utf8::is_valid(value));
  }
  // Repair must turn any input text into valid UTF-8.
  FUZZ_CHECK(utf8::is_valid(url::utf8_repair(in)));
  (void)url::percent_decode(in);
  return 0;
}
