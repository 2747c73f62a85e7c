#pragma once
// The IPC scheme: POST ipc://localhost/<command> with the invoke key and a JSON body.
#include <webkit2/webkit2.h>

#include <string>

#include "framework/app.hpp"
#include "framework/asset_protocol.hpp"

namespace vantor::fw {

void ipc_configure(App& app, std::string invoke_key, const App::CommandHandler* handler);
void ipc_handle_request(WebKitURISchemeRequest* request, gpointer user_data);
// Answers a scheme request (event-loop thread).
void ipc_finish_request(WebKitURISchemeRequest* request, const HttpResponse& response);

}  // namespace vantor::fw
