// The command argument readers on any JSON value.
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "src/commands.hpp"

using namespace vantor;

namespace {

void read_all(const fw::Invocation& call, const char* key) {
  (void)args::string(call, key);
  (void)args::opt_string(call, key);
  (void)args::boolean(call, key);
  (void)args::opt_boolean(call, key);
  (void)args::labels(call, key);
  if (auto b = args::bytes(call, key)) {
    // A byte array read back from its own serialisation gives the same bytes.
    fw::Invocation again{call.name, Json::object(), false, "", "", {}};
    again.args[key] = Json::parse(bytes_to_json(*b));
    auto b2 = args::bytes(again, key);
    FUZZ_CHECK(b2 && *b2 == *b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::text(data, size);
  const bool raw = !in.empty() && in[0] == '\x01';
  if (raw) in.remove_prefix(1);
  Json value = Json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  fw::Invocation call{"fuzz_command", std::move(value), raw, "main", "main", {}};
  read_all(call, "value");
  read_all(call, "");
  if (call.args.is_object()) {
    for (const auto& [key, v] : call.args.items()) read_all(call, key.c_str());
  }
  return 0;
}
