// The command argument readers on any JSON value, and the call body readers on any bytes.
#include <nlohmann/json.hpp>


#include "framework/call_args.hpp"
#include "framework/json_parse.hpp"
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
  // The reader moves packed bytes out: it reads a call of its own, with only that key.
  fw::Invocation taken{call.name, Json::object(), call.raw_body, "", "", {}};
  if (!call.args.is_object()) {
    taken.args = call.args;
  } else if (const auto it = call.args.find(key); it != call.args.end()) {
    taken.args[key] = *it;
  }
  if (auto b = args::bytes(taken, key)) {
    // A byte array read back from its own serialisation gives the same bytes.
    fw::Invocation again{call.name, Json::object(), false, "", "", {}};
    again.args[key] = Json::parse(vantor::fw::bytes_to_json(*b));
    auto b2 = args::bytes(again, key);
    FUZZ_CHECK(b2 && *b2 == *b);
  }
}

// The body read with byte arrays packed, whole and in two pieces, says what the plain
// parse says, value for value.
void check_packing(std::string_view body) {
  const fuzz::CpuTimer timer;
  const auto plain = fw::parse_call_args(body, false);
  const auto packed = fw::parse_call_args(body, true);
  // However deep or large: refused or read, in time proportional to the body.
  FUZZ_CHECK(timer.seconds() < 2 * fuzz::linear_budget(body.size()));
  FUZZ_CHECK(plain.has_value() == packed.has_value());
  const bool too_deep = fuzz::json_depth(body) > fw::kJsonDepthLimit;
  if (too_deep) FUZZ_CHECK(!plain.has_value());
  // The readers take every body the strict parse takes, as the same value, and more only
  // where a lone surrogate became U+FFFD: what they give is always valid UTF-8. (The strict
  // parse scans an object's keys for each new one: only small bodies are held against it.)
  if (body.size() <= 64 * 1024 && !too_deep) {
    const Json strict = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!strict.is_discarded()) FUZZ_CHECK(plain.has_value() && *plain == strict);
  }
  if (plain) {
    bool valid_text = true;
    try {
      (void)plain->dump();
    } catch (const Json::exception&) {
      valid_text = false;
    }
    FUZZ_CHECK(valid_text);
  }
  if (!packed) return;
  Json unpacked = *packed;
  if (unpacked.is_object()) {
    for (auto& [key, v] : unpacked.items()) {
      if (v.is_binary()) v = Json(std::vector<uint8_t>(v.get_binary()));
    }
  }
  FUZZ_CHECK(unpacked == *plain);
  fw::CallArgsReader reader(true);
  reader.feed(body.substr(0, body.size() / 2));
  reader.feed(body.substr(body.size() / 2));
  const auto pieces = reader.finish();
  FUZZ_CHECK(pieces.has_value() && *pieces == *packed);
}

std::optional<Json> read_frame(std::string_view body, bool pack, size_t piece) {
  return fw::read_packed_call(fw::body_in_memory(body, piece), pack);
}

// The body read as a packed call: with arrays packed or not, whole or a byte at a time, the
// same arguments.
void check_frame(std::string_view body) {
  const fuzz::CpuTimer timer;
  const auto packed = read_frame(body, true, body.size() + 1);
  const auto plain = read_frame(body, false, body.size() + 1);
  FUZZ_CHECK(timer.seconds() < 2 * fuzz::linear_budget(body.size()));
  FUZZ_CHECK(packed.has_value() == plain.has_value());
  if (!packed) return;
  FUZZ_CHECK(packed->is_object());
  Json unpacked = *packed;
  for (auto& [key, v] : unpacked.items()) {
    if (v.is_binary()) v = Json(std::vector<uint8_t>(v.get_binary()));
  }
  FUZZ_CHECK(unpacked == *plain);
  const auto bytewise = read_frame(body, true, 1);
  FUZZ_CHECK(bytewise.has_value() && *bytewise == *packed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzz::text(data, size);
  const bool raw = !input.empty() && input[0] == '\x01';
  if (raw) input.remove_prefix(1);
  const std::string body = fuzz::expand(input);
  const std::string_view in = body;
  check_packing(in);
  check_frame(in);
  // What the readers are handed comes from the bounded parse: a value the shell copies,
  // compares and prints whole.
  auto value = fw::parse_json(in);
  if (!value) return 0;
  fw::Invocation call{"fuzz_command", std::move(*value), raw, "main", "main", {}};
  read_all(call, "value");
  read_all(call, "");
  if (call.args.is_object()) {
    // Each reading copies the call: the first keys stand for the rest.
    size_t n = 0;
    for (const auto& [key, v] : call.args.items()) {
      if (++n > 16) break;
      read_all(call, key.c_str());
    }
  }
  return 0;
}
