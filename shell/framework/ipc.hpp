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
#include "framework/call_args.hpp"

namespace vantor::fw {

void ipc_configure(App& app, std::string invoke_key, const App::CommandHandler* handler);
void ipc_handle_request(WebKitURISchemeRequest* request, gpointer user_data);
// The "script-message-with-reply-received" handler of one webview (user_data).
gboolean ipc_handle_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer webview);
// Answers a scheme request (event-loop thread); the body is moved, not copied.
void ipc_finish_request(WebKitURISchemeRequest* request, HttpResponse&& response);

}  // namespace vantor::fw
