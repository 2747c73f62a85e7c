/*
 * Decides whether a page is the application's own, then dispatches each page call to a plugin or
 * to the application's command handler. Otherwise it rejects the call through the call's
 * responder.
 */
#include "framework/router.hpp"

#include "framework/asset_protocol.hpp"
#include "framework/text.hpp"

namespace vantor::fw {

context::Origin origin_of_page(std::string_view page_url) {
  const std::string_view prefix = kAppOrigin;
  // The prefix must end there or be followed by '/', '?' or '#', so a longer host that merely
  // begins with the same text is not local.
  if (page_url.substr(0, prefix.size()) == prefix &&
      (page_url.size() == prefix.size() || page_url[prefix.size()] == '/' || page_url[prefix.size()] == '?' ||
       page_url[prefix.size()] == '#')) {
    return {true, {}};
  }
  return {false, std::string(page_url)};
}

void route_call(App& app, const context::AccessAuthority& authority, const App::CommandHandler& handler,
                Invocation& call, const context::Origin& origin) {
  const std::string& name = call.name;
  const auto refused = [&name] { return "Command " + name + " not allowed by ACL"; };
  // Pages of any other origin reach nothing, the program's own commands included.
  if (!origin.local) {
    call.responder.reject(refused());
    return;
  }
  if (starts_with(name, "plugin:")) {
    if (!authority.allows_command(name, call.window_label, call.webview_label, origin)) {
      call.responder.reject(refused());
      return;
    }
    // Names look like plugin:NAME|COMMAND; 7 is the length of "plugin:".
    const size_t bar = name.find('|');
    const std::string plugin_name = name.substr(7, bar - 7);
    const std::string command = name.substr(bar + 1);
    Plugin* plugin = app.plugin(plugin_name);
    if (plugin == nullptr) {
      call.responder.reject("plugin " + plugin_name + " not found");
      return;
    }
    if (!plugin->invoke(app, command, call)) call.responder.reject("Command " + command + " not found");
    return;
  }
  // A handler returning false means it does not know the command.
  if (!handler || !handler(app, call)) call.responder.reject("Command " + name + " not found");
}

}  // namespace vantor::fw
