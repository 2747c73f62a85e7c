#pragma once
// The compiled-in configuration of the shell.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantor::context {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kProductName = "Vantor";
inline constexpr std::string_view kVersion = "0.13.1";
inline constexpr std::string_view kIdentifier = "com.vantor.docs";
inline constexpr std::string_view kCsp =
    "default-src 'self' asset: data: blob:; img-src 'self' asset: data: blob: https: "
    "http://localhost:* http://127.0.0.1:*; media-src 'self' asset: data: blob: "
    "http://localhost:* http://127.0.0.1:*; font-src 'self' data:; style-src 'self' "
    "'unsafe-inline'; script-src 'self'; connect-src 'self' ipc: https: http://localhost:* "
    "http://127.0.0.1:* ws://localhost:* ws://127.0.0.1:* data: blob:; worker-src 'self' blob:; "
    "frame-src 'none'; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors "
    "'none'";

struct WindowDefinition {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  bool drag_drop_enabled = false;
  bool center = false;
  double width = 1280.0, height = 800.0;
  double min_width = 800.0, min_height = 600.0;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true, focusable = true;
  bool transparent = true;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  std::string title_bar_style = "Overlay";
  bool shadow = true;
  bool zoom_hotkeys_enabled = false;
  bool allow_link_preview = true;
  std::string scroll_bar_style = "default";
};

struct SecurityPolicy {
  std::string csp;
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  std::string pattern = "brownfield";
};

struct UpdaterFeedSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDefinition> windows;
  SecurityPolicy security;
  bool macos_private_api = true;
  bool enable_gtk_app_id = false;
  bool with_global_script = false;
  std::string dev_url;  // parsed and normalised
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  Json plugins;  // plugin name -> settings; only "updater"
};

struct SemVer {
  unsigned long major = 0, minor = 0, patch = 0;
  std::string pre, build;
};
// Semantic version 2.0.0 text; false when it is not one.
bool parse_semver(std::string_view text, SemVer& out);
// <0, 0, >0 by semantic-version precedence (build metadata ignored).
int compare_semver(const SemVer& a, const SemVer& b);
// Precedence, then build metadata as the last key (none ranks lowest), so versions
// that differ only in build metadata are not equal.
int compare_semver_with_build(const SemVer& a, const SemVer& b);
// The canonical text: major.minor.patch[-pre][+build].
std::string to_string(const SemVer& v);

struct PackageMetadata {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The serialised camelCase form.
Json to_json(const WindowDefinition& w);
Json to_json(const ShellConfig& c);

ShellConfig make_shell_config();
PackageMetadata make_package_metadata();

}  // namespace vantor::context
