/*
 * Computes the per-user data, config and cache directories by the XDG rule, each ending in the
 * application identifier. It also locates the web-process extension folder relative to the
 * executable.
 */
#include "framework/paths.hpp"

#include <cstdlib>

#include "context/config.hpp"
#include "framework/app.hpp"
#include "framework/web_process/bytes_message.hpp"

namespace vantor::fw {

// Example: XDG_DATA_HOME=data (relative, so ignored) and HOME=/home/u give
// /home/u/.local/share/<identifier>. When neither is absolute, there is no directory.
std::optional<std::filesystem::path> xdg_dir(const char* xdg_value, const char* home,
                                             std::string_view home_relative,
                                             std::string_view identifier) {
  std::filesystem::path base;
  if (xdg_value != nullptr && xdg_value[0] == '/') {
    base = xdg_value;
  } else if (home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / home_relative;
  } else {
    return std::nullopt;
  }
  return base / identifier;
}

const std::string& app_identifier() {
  if (const App* app = App::current()) return app->context().config.identifier;
  // Built once on first call, so the returned reference stays valid for the program's lifetime.
  static const std::string compiled_in = context::make_shell_config().identifier;
  return compiled_in;
}

std::optional<std::filesystem::path> app_data_dir() {
  return xdg_dir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), ".local/share", app_identifier());
}

std::optional<std::filesystem::path> app_config_dir() {
  return xdg_dir(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"), ".config", app_identifier());
}

std::optional<std::filesystem::path> app_cache_dir() {
  return xdg_dir(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"), ".cache", app_identifier());
}

std::optional<std::filesystem::path> web_extension_dir(const std::filesystem::path& exe) {
  if (exe.empty()) return std::nullopt;
  const std::filesystem::path folder = exe.parent_path();
  for (const auto& candidate : {folder / kWebExtensionFolder, folder.parent_path() / kInstalledWebExtensionFolder}) {
    // The error_code overload keeps a missing or unreadable candidate from throwing; the
    // build-tree folder wins when both exist.
    if (std::error_code ec; std::filesystem::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace vantor::fw
