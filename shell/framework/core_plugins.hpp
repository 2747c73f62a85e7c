#pragma once
#include <memory>
#include <string>

#include "framework/app.hpp"

namespace vantor::fw {

inline constexpr const char* kFrameworkVersion = "1.0.0";

// event, window, app, path, webview, and the granted groups this shell does not provide.
void add_core_plugins(App& app);
// A plugin whose every command answers that this shell does not provide it.
std::unique_ptr<Plugin> make_unprovided_plugin(std::string name);

}  // namespace vantor::fw
