/*
 * Decides from a scheme request's head alone whether the call is refused and how its body is read,
 * and names the caller. judge_ipc_request checks the method before the key, so a GET without a key
 * gets 405 rather than 403. Only then does it take the command from the URI and the body kind from
 * the content type. caller_origin starts from the sending webview's page and lets only a foreign
 * Origin header override it.
 */
#include "framework/ipc_request.hpp"

#include "framework/asset_protocol.hpp"
#include "framework/bridge.hpp"
#include "framework/router.hpp"
#include "framework/text.hpp"

namespace vantor::fw {

IpcVerdict judge_ipc_request(const IpcRequestHead& head, std::string_view run_key) {
  IpcVerdict v;
  // Set before either refusal, so refused answers carry the header too.
  v.allow_origin = head.origin ? head.origin : std::string(kAppOrigin);
  if (head.method == nullptr || std::string_view(head.method) != "POST") {
    v.refusal_status = 405;
    v.refusal_body = "\"IPC calls must be POST requests\"";
    return v;
  }
  // An empty run key refuses every request, whatever the header holds.
  if (head.invoke_key == nullptr || run_key.empty() || head.invoke_key != run_key) {
    v.refusal_status = 403;
    v.refusal_body = std::string(kInvalidKeyAnswer);
    return v;
  }
  std::string_view rest = head.uri ? head.uri : "";
  const std::string prefix = std::string(kIpcOrigin) + "/";
  // A URI outside the IPC origin gives an empty command rather than a refusal. For example,
  // ".../save%20file?x=1" becomes "save file".
  rest = starts_with(rest, prefix) ? rest.substr(prefix.size()) : std::string_view();
  rest = rest.substr(0, rest.find_first_of("?#"));
  v.command = percent_decode_bytes(rest);
  const std::string_view type = head.content_type ? head.content_type : "";
  // Any other type, a missing one included, keeps the Json default.
  if (type == "application/octet-stream") {
    v.body = IpcBodyKind::Raw;
  } else if (type == kPackedCallType) {
    v.body = IpcBodyKind::Packed;
  }
  return v;
}

context::Origin caller_origin(const char* page_uri, const char* origin_header) {
  // Who is calling comes from the webview that sent the call, never from the page.
  context::Origin origin = origin_of_page(page_uri ? page_uri : "");
  // A header equal to the app's own origin keeps the page's origin; any other value replaces it as
  // {false, header}.
  if (origin_header != nullptr && std::string_view(origin_header) != kAppOrigin) {
    origin = {false, origin_header};
  }
  return origin;
}

}  // namespace vantor::fw
