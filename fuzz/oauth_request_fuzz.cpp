// The browser's request line at the loopback listener, and the start arguments.
#include "fuzz_support.hpp"
#include "src/oauth.hpp"
#include "src/utf8_text.hpp"

using namespace vantor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);
  if (auto p = oauth::judge_request_line(in, "/auth/oauth/github/callback", "github")) {
    for (const auto* v : {&p->state, &p->code, &p->error, &p->error_description}) {
      FUZZ_CHECK(!*v || utf8::is_valid(**v));
    }
    (void)p->to_json().dump();
  }

  const auto parts = fuzz::split(in, 3);  // provider, flow, token
  if (auto t = oauth::resolve_callback_target(std::string(parts[0]), std::string(parts[1]),
                                              std::string(parts[2]))) {
    // A path we hand out must be one the listener recognises.
    const std::string line = "GET " + t->path + "?code=c HTTP/1.1";
    auto p = oauth::judge_request_line(line, t->path, t->provider);
    FUZZ_CHECK(p && p->code == "c");
  }
  (void)oauth::is_valid_callback_token(in);
  return 0;
}
