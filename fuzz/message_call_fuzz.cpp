// A call message as the page's bridge sends it: key, name as a JSON string, body.
// What is taken apart puts the text back together, and the name is the one a JSON
// reader gives for the quoted part.
#include <nlohmann/json.hpp>

#include "framework/bridge.hpp"
#include "framework/call_args.hpp"
#include "framework/json_parse.hpp"
#include "fuzz_support.hpp"
#include "src/utf8_text.hpp"

using namespace vantor;
using Json = nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t key_size = data[0] % 48;  // the run's keys are of one length; any length is judged alike
  const std::string expanded = fuzz::expand(fuzz::text(data + 1, size - 1));
  const std::string_view text = expanded;
  const fuzz::CpuTimer timer;
  const auto call = fw::parse_message_call(text, key_size);
  if (!call) return 0;
  // The body as the message handler reads it, however deep or large: refused past the depth
  // limit, else read, in time proportional to it.
  for (const bool pack : {true, false}) {
    const auto args = fw::parse_call_args(call->body, pack);
    if (fuzz::json_depth(call->body) > fw::kJsonDepthLimit) FUZZ_CHECK(!args.has_value());
    if (args) FUZZ_CHECK(args->dump(-1, ' ', false, Json::error_handler_t::replace).size() > 0);
  }
  FUZZ_CHECK(timer.seconds() < 2 * fuzz::linear_budget(text.size()));

  FUZZ_CHECK(call->key == text.substr(0, key_size));
  FUZZ_CHECK(call->body.size() + key_size + 2 <= text.size());
  FUZZ_CHECK(call->body.data() + call->body.size() == text.data() + text.size());
  const std::string_view quoted = text.substr(key_size, text.size() - key_size - call->body.size());
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');

  const auto json = nlohmann::json::parse(quoted, nullptr, false);
  if (json.is_string()) FUZZ_CHECK(json.get<std::string>() == call->name);
  // An escape is read by the JSON rules only.
  if (quoted.find('\\') != std::string_view::npos) FUZZ_CHECK(json.is_string());

  if (utf8::is_valid(call->name)) {
    // The bridge's own encoding of the name reads back as the name.
    const std::string again = call->key + nlohmann::json(call->name).dump() + std::string(call->body);
    const auto back = fw::parse_message_call(again, key_size);
    FUZZ_CHECK(back && back->name == call->name && back->body == call->body && back->key == call->key);
  }
  return 0;
}
