#pragma once
// The application's directories, derived from the environment and the configuration's identifier.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::fw {

// The identifier of the running application's configuration; before run(), and in programs
// that start none, the compiled-in configuration's.
const std::string& app_identifier();

// XDG_DATA_HOME when absolute, else $HOME/.local/share; joined with the identifier.
std::optional<std::filesystem::path> app_data_dir();
// XDG_CONFIG_HOME when absolute, else $HOME/.config; joined with the identifier.
std::optional<std::filesystem::path> app_config_dir();
// XDG_CACHE_HOME when absolute, else $HOME/.cache; joined with the identifier.
std::optional<std::filesystem::path> app_cache_dir();

// The folder WebKit loads the web-process extension from, for the executable at `exe`:
// "web-extensions" beside it (a build tree), else the installed extension folder under the
// folder above its own (installed in bin/). None when neither is a folder.
std::optional<std::filesystem::path> web_extension_dir(const std::filesystem::path& exe);

// The rule itself, for tests: xdg_value may be null (unset), home may be null.
std::optional<std::filesystem::path> xdg_dir(const char* xdg_value, const char* home,
                                             std::string_view home_relative,
                                             std::string_view identifier);

}  // namespace vantor::fw
