/*
 * Builds the permission data for the framework's own commands and answers, per call, whether a
 * command may run for a given window, webview and origin. manifest_specs lists each manifest's
 * commands and its default members, and permission_manifests turns every command into an allow-
 * and a deny- permission and keeps the default group. resolve_capability walks a capability's
 * references, following default groups recursively, into grant lists keyed by command key, while
 * resolved_access_table returns a fixed table for the shipped capability. AccessAuthority holds
 * manifests and a table behind a mutex and refuses a key with any deny entry before it looks at
 * allowed grants.
 */
#include "context/access_table.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

namespace vantor::context {
namespace {

// One manifest before expansion: key is the name capabilities reference it by (such as
// "core:window"), each command becomes an allow/deny pair, and default_members are the references
// in its default group.
struct ManifestSpec {
  const char* key;
  std::vector<std::string> commands;
  std::vector<std::string> default_members;
};

// Maps command names to their allow- identifiers and hyphenates the whole identifier, so
// "remove_at" becomes "allow-remove-at", the spelling permission_manifests uses as the permission
// key.
std::vector<std::string> all_allow(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) {
    std::string id = "allow-" + c;
    for (auto& ch : id) ch = ch == '_' ? '-' : ch;
    out.push_back(id);
  }
  return out;
}

// The longer default lists are named vectors that go through all_allow; the manifest keys here are
// what resolve_capability splits out of references.
std::vector<ManifestSpec> manifest_specs() {
  const std::vector<std::string> menu_default = {
      "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
      "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
      "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
      "is_checked", "set_checked", "set_icon"};
  const std::vector<std::string> path_default = {"resolve_directory", "resolve", "normalize", "join",
                                                 "dirname", "extname", "basename", "is_absolute"};
  const std::vector<std::string> tray_default = {
      "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
      "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"};
  const std::vector<std::string> window_default = {
      "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
      "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
      "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
      "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
      "cursor_position", "theme", "is_always_on_top", "internal_toggle_maximize"};
  const std::vector<std::string> notification_default = {
      "is_permission_granted", "request_permission", "notify", "register_action_types",
      "register_listener", "cancel", "get_pending", "remove_active", "get_active",
      "check_permissions", "show", "batch", "list_channels", "delete_channel", "create_channel",
      "permission_state"};
  // A default group either names allow- identifiers, which are looked up in the same manifest, or,
  // for "core", references other manifests' default groups in manifest:identifier form.
  return {
      {"autostart", {"disable", "enable", "is_enabled"}, all_allow({"enable", "disable", "is_enabled"})},
      {"core", {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
        "framework_version", "identifier", "name", "register_listener", "remove_data_store",
        "remove_listener", "set_app_theme", "set_dock_visibility", "version"},
       all_allow({"version", "name", "framework_version", "identifier", "bundle_type",
                  "register_listener", "remove_listener"})},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"},
       all_allow({"listen", "unlisten", "emit", "emit_to"})},
      {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"},
       all_allow({"new", "from_bytes", "from_path", "rgba", "size"})},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"},
       all_allow(menu_default)},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       all_allow(path_default)},
      {"core:resources", {"close"}, all_allow({"close"})},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       all_allow(tray_default)},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
        "webview_show", "webview_size"},
       all_allow({"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"})},
      {"core:window",
       {"available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
        "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
        "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
        "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
        "is_minimized", "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point",
        "outer_position", "outer_size", "primary_monitor", "request_user_attention", "scale_factor",
        "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
        "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
        "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
        "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
        "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
        "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable",
        "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints",
        "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
        "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme",
        "title", "toggle_maximize", "unmaximize", "unminimize"},
       all_allow(window_default)},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "request_permission", "show"},
       all_allow(notification_default)},
      {"updater", {"check", "download", "download_and_install", "install"},
       all_allow({"check", "download", "install", "download_and_install"})},
      {"window-state", {"filename", "restore_state", "save_window_state"},
       all_allow({"filename", "restore_state", "save_window_state"})},
  };
}

// Applies the same underscore-to-hyphen rule as all_allow, to a bare command name.
std::string hyphenate(std::string s) {
  for (auto& ch : s) ch = ch == '_' ? '-' : ch;
  return s;
}

}  // namespace

// Only a leading "core:" is stripped, so ("core:window", "close") gives "plugin:window|close" and
// ("window-state", "filename") gives "plugin:window-state|filename"; substr copes with keys
// shorter than five characters.
std::string command_key(std::string_view manifest, std::string_view command) {
  std::string_view plugin = manifest;
  if (plugin.substr(0, 5) == "core:") plugin.remove_prefix(5);
  return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

// Each command gets an allow- permission listing it as allowed and a deny- permission listing it
// as denied, and each manifest keeps its default group under the identifier "default"; emplace
// keeps the first manifest if a key repeats.
std::map<std::string, PermissionManifest> permission_manifests() {
  std::map<std::string, PermissionManifest> out;
  for (auto& spec : manifest_specs()) {
    PermissionManifest m;
    m.default_group = {"default", "", spec.default_members};
    for (const auto& c : spec.commands) {
      m.permissions["allow-" + hyphenate(c)] = {"allow-" + hyphenate(c), {c}, {}};
      m.permissions["deny-" + hyphenate(c)] = {"deny-" + hyphenate(c), {}, {c}};
    }
    out.emplace(spec.key, std::move(m));
  }
  return out;
}

// Holds the one capability: windows "main" and "capture", and references of the form
// manifest:identifier, where the manifest part may itself contain a colon, as in
// "core:window:allow-close".
WindowCapability window_capability() {
  return {{"main", "capture"},
          {"core:default", "core:window:allow-close", "core:window:allow-start-dragging",
           "core:window:allow-unminimize", "core:window:allow-show",
           "core:window:allow-request-user-attention", "core:window:allow-set-focus",
           "notification:default", "updater:default", "window-state:default"}};
}

// Each resolved permission appends grants to table.allowed or table.denied under its command key,
// and every grant is the same local grant carrying the capability's windows. An unknown manifest
// or permission throws std::logic_error, and then no table is returned.
ResolvedAccessTable resolve_capability(const std::map<std::string, PermissionManifest>& manifests,
                                       const WindowCapability& capability) {
  ResolvedAccessTable table;
  std::vector<std::string> windows = capability.windows;
  // Sorting makes the grant independent of the capability's window order: {"main", "capture"}
  // becomes {"capture", "main"}, the list resolved_access_table also uses.
  std::sort(windows.begin(), windows.end());
  // Local origin, no remote pattern, the window labels as patterns, and no webview patterns.
  const CommandGrant grant{true, "", windows, {}};
  // Records the pairs already expanded. This stops cycles between default groups and keeps a
  // permission reached twice from adding a second grant to the same key.
  std::set<std::pair<std::string, std::string>> seen;

  // A std::function is used so the lambda can call itself through the captured reference.
  std::function<void(const std::string&, const std::string&)> expand =
      [&](const std::string& manifest_key, const std::string& identifier) {
        if (!seen.insert({manifest_key, identifier}).second) return;
        const auto mit = manifests.find(manifest_key);
        if (mit == manifests.end()) throw std::logic_error("unknown manifest " + manifest_key);
        const PermissionManifest& m = mit->second;
        // A "default" reference expands its group's members instead of looking up a permission; in
        // manifests from permission_manifests, "default" is never a key of permissions.
        if (identifier == "default") {
          for (const auto& member : m.default_group.members) {
            // The last colon splits a member: "core:path:default" gives manifest "core:path" and
            // identifier "default", while a member without a colon stays in the current manifest.
            const size_t colon = member.rfind(':');
            if (colon == std::string::npos) {
              expand(manifest_key, member);
            } else {
              expand(member.substr(0, colon), member.substr(colon + 1));
            }
          }
          return;
        }
        const auto pit = m.permissions.find(identifier);
        if (pit == m.permissions.end()) throw std::logic_error("unknown permission " + identifier);
        // Each command of the permission gets the shared grant appended under its key, so one key
        // can collect grants from several permissions.
        for (const auto& c : pit->second.commands_allowed) {
          table.allowed[command_key(manifest_key, c)].push_back(grant);
        }
        // Deny permissions fill the denied map, which the authority treats as an outright refusal
        // of the key.
        for (const auto& c : pit->second.commands_denied) {
          table.denied[command_key(manifest_key, c)].push_back(grant);
        }
      };
  // Top-level references split at their last colon like group members do; "core:default" expands
  // the core group and, through it, each default that group lists.
  for (const auto& ref : capability.permissions) {
    const size_t colon = ref.rfind(':');
    expand(ref.substr(0, colon), ref.substr(colon + 1));
  }
  return table;
}

// Returns precomputed data instead of calling resolve_capability at start-up: every listed key
// gets one local grant for windows "capture" and "main", and the denied map stays empty.
ResolvedAccessTable resolved_access_table() {
  // The grants of the one capability, as constant data: resolving happens only in tests.
  static const char* const kGranted[] = {
      "plugin:app|bundle_type", "plugin:app|framework_version", "plugin:app|identifier",
      "plugin:app|name", "plugin:app|register_listener", "plugin:app|remove_listener",
      "plugin:app|version", "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
      "plugin:event|unlisten", "plugin:image|from_bytes", "plugin:image|from_path",
      "plugin:image|new", "plugin:image|rgba", "plugin:image|size", "plugin:menu|append",
      "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
      "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
      "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
      "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu",
      "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
      "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
      "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
      "plugin:notification|batch", "plugin:notification|cancel",
      "plugin:notification|check_permissions", "plugin:notification|create_channel",
      "plugin:notification|delete_channel", "plugin:notification|get_active",
      "plugin:notification|get_pending", "plugin:notification|is_permission_granted",
      "plugin:notification|list_channels", "plugin:notification|notify",
      "plugin:notification|permission_state", "plugin:notification|register_action_types",
      "plugin:notification|register_listener", "plugin:notification|remove_active",
      "plugin:notification|request_permission", "plugin:notification|show",
      "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname",
      "plugin:path|is_absolute", "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve",
      "plugin:path|resolve_directory", "plugin:resources|close", "plugin:tray|get_by_id",
      "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
      "plugin:tray|set_icon_as_template", "plugin:tray|set_menu",
      "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path",
      "plugin:tray|set_title", "plugin:tray|set_tooltip", "plugin:tray|set_visible",
      "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
      "plugin:updater|install", "plugin:webview|get_all_webviews",
      "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
      "plugin:webview|webview_size", "plugin:window|available_monitors", "plugin:window|close",
      "plugin:window|current_monitor", "plugin:window|cursor_position",
      "plugin:window|get_all_windows", "plugin:window|inner_position", "plugin:window|inner_size",
      "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
      "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
      "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
      "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
      "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
      "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
      "plugin:window|request_user_attention", "plugin:window|scale_factor",
      "plugin:window|set_focus", "plugin:window|show", "plugin:window|start_dragging",
      "plugin:window|theme", "plugin:window|title", "plugin:window|unminimize",
      "plugin:window-state|filename", "plugin:window-state|restore_state",
      "plugin:window-state|save_window_state"};
  ResolvedAccessTable table;
  const CommandGrant grant{true, "", {"capture", "main"}, {}};
  for (const char* key : kGranted) table.allowed[key].push_back(grant);
  return table;
}

// Without metacharacters the comparison is exact and case-sensitive, and an empty pattern matches
// only an empty label.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Labels are matched on every call: a plain pattern needs no copies and no fnmatch.
  if (pattern.find_first_of("*?[\\") == std::string_view::npos) return pattern == label;
  // fnmatch needs NUL-terminated strings, hence the copies; with flags 0, '*' and '?' also match
  // '/' and a leading '.', and a backslash escapes the next character.
  return fnmatch(std::string(pattern).c_str(), std::string(label).c_str(), 0) == 0;
}

namespace {

// A grant applies when its origin rule fits and either one of its webview patterns matches the
// webview label or one of its window patterns matches the window label.
bool grant_matches(const CommandGrant& g, const std::string& window, const std::string& webview,
                   const Origin& origin) {
  // A local origin needs a local grant, and a remote origin needs a non-local grant whose
  // remote_pattern matches the origin URL, so a local grant never serves a remote origin.
  const bool origin_ok = origin.local ? g.local : (!g.local && label_matches(g.remote_pattern, origin.url));
  if (!origin_ok) return false;
  const auto matches = [](const std::vector<std::string>& patterns, const std::string& label) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return label_matches(p, label); });
  };
  // Grants from resolve_capability carry no webview patterns, so only the window label decides for
  // them: "main" matches, "other" does not.
  return matches(g.webview_patterns, webview) || matches(g.window_patterns, window);
}

}  // namespace

// The mutex is held for the whole lookup, and the returned grants are copies, so they stay valid
// after the lock is released.
std::optional<std::vector<CommandGrant>> AccessAuthority::check_command_access(
    const std::string& key, const std::string& window, const std::string& webview,
    const Origin& origin) const {
  std::lock_guard lock(mutex_);
  // Any entry in denied refuses the key for every window, webview and origin, before the allowed
  // grants or the denied grants' own patterns are checked.
  if (table_.denied.count(key) != 0) return std::nullopt;
  const auto it = table_.allowed.find(key);
  if (it == table_.allowed.end()) return std::nullopt;
  std::vector<CommandGrant> out;
  for (const auto& g : it->second) {
    if (grant_matches(g, window, webview, origin)) out.push_back(g);
  }
  // A key that is present but has no grant matching this window, webview and origin is refused
  // like an unknown key, so callers never receive an empty list.
  if (out.empty()) return std::nullopt;
  return out;
}

// Gives the same answer as check_command_access having a value, but it stops at the first matching
// grant and copies nothing.
bool AccessAuthority::allows_command(const std::string& key, const std::string& window,
                                     const std::string& webview, const Origin& origin) const {
  std::lock_guard lock(mutex_);
  if (table_.denied.count(key) != 0) return false;
  const auto it = table_.allowed.find(key);
  if (it == table_.allowed.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const CommandGrant& g) { return grant_matches(g, window, webview, origin); });
}

}  // namespace vantor::context
