#pragma once
// Where one call from a page goes: the access check, a plugin, or the program's commands.
#include "context/access_table.hpp"
#include "framework/app.hpp"

namespace vantor::fw {

// Answers the call (now or later, through its responder).
void route_call(App& app, const context::AccessAuthority& authority, const App::CommandHandler& handler,
                Invocation& call, const context::Origin& origin);

// The origin of a page URL: local for our own scheme and host.
context::Origin origin_of_page(std::string_view page_url);

// Registers a page listener for a window; gives its id.
uint64_t listen_from_page(App& app, const std::string& window, const std::string& event, const Json& target);
// Removes a listener of that window's page only; with an event name, only that event's.
bool unlisten_from_page(App& app, const std::string& window, uint64_t id, const std::optional<std::string>& event);

void record_argv(App& app, int argc, char** argv);

}  // namespace vantor::fw
