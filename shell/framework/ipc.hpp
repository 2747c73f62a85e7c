#pragma once
// The two IPC paths, both carrying the run's invoke key: the script-message
// handler kIpcMessageHandler (JSON calls; the answer comes back as the
// message's reply) and the scheme POST ipc://localhost/<command> (raw bodies,
// large argument bodies, extra headers).
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/asset_protocol.hpp"

namespace vantor::fw {

// The call's JSON arguments, or nothing when the body is not JSON. With pack_byte_arrays, a
// non-empty array of integers 0..255 that is the value of a top-level key is kept as one binary
// value: a 16 MiB file then costs 16 MiB, not sixteen million JSON values.
std::optional<Json> parse_call_args(std::string_view body, bool pack_byte_arrays);

void ipc_configure(App& app, std::string invoke_key, const App::CommandHandler* handler);
void ipc_handle_request(WebKitURISchemeRequest* request, gpointer user_data);
// The "script-message-with-reply-received" handler of one webview (user_data).
gboolean ipc_handle_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer webview);
// Answers a scheme request (event-loop thread); the body is moved, not copied.
void ipc_finish_request(WebKitURISchemeRequest* request, HttpResponse&& response);

}  // namespace vantor::fw
