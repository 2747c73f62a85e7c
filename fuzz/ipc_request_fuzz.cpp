// A scheme call as any page can make it: method, invoke-key header, Origin, content
// type and URI, and the page of the webview it came from. Only a POST with the run's
// key is taken; the command is what the path spells; a foreign page or Origin is never
// the app's own; the body of a taken call is read within the bounds of depth and time.
#include <string>

#include "framework/asset_protocol.hpp"
#include "framework/call_args.hpp"
#include "framework/json_parse.hpp"
#include "framework/ipc_request.hpp"
#include "fuzz_support.hpp"

using namespace vantor;

namespace {

const char* or_null(const std::string& s) { return s == "-" ? nullptr : s.c_str(); }

std::string percent_encode_all(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The body of a call that was taken, read as its kind says: a JSON body through the reader of
// the POST path in WebKit's pieces, a packed one as a frame. However deep or large, it is
// refused past the depth limit, else read, in time proportional to it.
void check_body(const fw::IpcVerdict& v, const std::string& body) {
  if (v.body == fw::IpcBodyKind::Raw) return;  // never read
  const bool pack = !v.command.starts_with("plugin:");
  const fuzz::CpuTimer timer;
  std::optional<fw::Json> args;
  if (v.body == fw::IpcBodyKind::Packed) {
    args = fw::read_packed_call(fw::body_in_memory(body, 1 << 16), pack);
  } else {
    fw::CallArgsReader reader(pack);
    for (size_t at = 0; at < body.size(); at += 1 << 16) reader.feed(std::string_view(body).substr(at, 1 << 16));
    args = reader.finish();
    if (fuzz::json_depth(body) > fw::kJsonDepthLimit) FUZZ_CHECK(!args.has_value());
  }
  if (args) FUZZ_CHECK(!args->dump(-1, ' ', false, fw::Json::error_handler_t::replace).empty());
  FUZZ_CHECK(timer.seconds() < fuzz::linear_budget(body.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::split(fuzz::text(data, size), 8);
  // A field "-" stands for a header the request does not carry.
  const std::string method(parts[0]), key(parts[1]), origin(parts[2]), type(parts[3]), uri(parts[4]),
      page(parts[5]), run_key(parts[6]);
  fw::IpcRequestHead head{or_null(method), or_null(key), or_null(origin), or_null(type), or_null(uri)};
  const fw::IpcVerdict v = fw::judge_ipc_request(head, run_key);

  FUZZ_CHECK(v.allow_origin == (head.origin ? origin : std::string(fw::kAppOrigin)));
  const bool post = head.method && method == "POST";
  const bool keyed = head.invoke_key && !run_key.empty() && key == run_key;
  if (!post) {
    FUZZ_CHECK(v.refusal_status == 405);
  } else if (!keyed) {
    FUZZ_CHECK(v.refusal_status == 403 && v.refusal_body == fw::kInvalidKeyAnswer);
  } else {
    FUZZ_CHECK(v.refusal_status == 0);
    // The same command however its path is spelled: every byte escaped, a query and a fragment after.
    fw::IpcRequestHead spelled = head;
    const std::string escaped = "ipc://localhost/" + percent_encode_all(v.command) + "?q=1#f";
    spelled.uri = escaped.c_str();
    const fw::IpcVerdict again = fw::judge_ipc_request(spelled, run_key);
    FUZZ_CHECK(again.refusal_status == 0 && again.command == v.command && again.body == v.body);
    if (!uri.starts_with("ipc://localhost/")) FUZZ_CHECK(v.command.empty());
    check_body(v, fuzz::expand(parts[7]));
  }

  const context::Origin caller = fw::caller_origin(or_null(page), head.origin);
  if (caller.local) {
    FUZZ_CHECK(!head.origin || origin == fw::kAppOrigin);
    FUZZ_CHECK(page.starts_with(fw::kAppOrigin));
  } else {
    FUZZ_CHECK(caller.url == (head.origin && origin != fw::kAppOrigin ? origin : (page == "-" ? "" : page)));
  }
  return 0;
}
