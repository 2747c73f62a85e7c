/*
 * Builds the shell's compiled-in configuration and its camelCase JSON form, and parses, compares
 * and prints semantic versions. make_shell_config fills a ShellConfig from the header constants
 * and build settings, and to_json(ShellConfig) serialises it, calling to_json(WindowDefinition)
 * for each window; several keys in both outputs are fixed literals with no field behind them.
 * parse_semver cuts off build metadata, then the pre-release, before reading the three numbers,
 * and the comparisons rank by the numbers first and by identifier lists after.
 * make_package_metadata throws unless kVersion parses.
 */
#include "context/config.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "context/build_settings.hpp"

namespace vantor::context {

Json to_json(const WindowDefinition& w) {
  Json j;
  j["label"] = w.label;
  j["create"] = w.create;
  j["url"] = w.url;
  j["dragDropEnabled"] = w.drag_drop_enabled;
  j["center"] = w.center;
  j["width"] = w.width;
  j["height"] = w.height;
  j["minWidth"] = w.min_width;
  j["minHeight"] = w.min_height;
  j["resizable"] = w.resizable;
  j["maximizable"] = w.maximizable;
  j["minimizable"] = w.minimizable;
  j["closable"] = w.closable;
  j["title"] = w.title;
  j["fullscreen"] = w.fullscreen;
  j["focus"] = w.focus;
  j["focusable"] = w.focusable;
  j["transparent"] = w.transparent;
  j["maximized"] = w.maximized;
  j["visible"] = w.visible;
  j["decorations"] = w.decorations;
  j["titleBarStyle"] = w.title_bar_style;
  j["shadow"] = w.shadow;
  j["zoomHotkeysEnabled"] = w.zoom_hotkeys_enabled;
  j["allowLinkPreview"] = w.allow_link_preview;
  j["scrollBarStyle"] = w.scroll_bar_style;
  // These window flags have no field in WindowDefinition and are always written as false, after
  // the fields, so the ordered Json keeps them last.
  for (const char* k : {"alwaysOnBottom", "alwaysOnTop", "visibleOnAllWorkspaces", "contentProtected",
                        "skipTaskbar", "hiddenTitle", "acceptFirstMouse", "incognito",
                        "browserExtensionsEnabled", "useHttpsScheme", "javascriptDisabled",
                        "disableInputAccessoryView"}) {
    j[k] = false;
  }
  return j;
}

Json to_json(const ShellConfig& c) {
  Json windows = Json::array();
  for (const auto& w : c.windows) windows.push_back(to_json(w));
  Json security;
  security["csp"] = c.security.csp;
  security["freezePrototype"] = c.security.freeze_prototype;
  security["dangerousDisableAssetCspModification"] = c.security.dangerous_disable_asset_csp_modification;
  // The asset protocol is written as disabled with an empty scope, and the pattern is the policy's
  // string wrapped as {"use": ...}.
  security["assetProtocol"] = {{"enable", false}, {"scope", Json::array()}};
  security["pattern"] = {{"use", c.security.pattern}};
  security["capabilities"] = Json::array();

  Json j;
  j["productName"] = c.product_name;
  j["version"] = c.version;
  j["identifier"] = c.identifier;
  // The field with_global_script is written under the key "withGlobalBridge".
  j["app"] = {{"windows", windows},
              {"security", security},
              {"macOSPrivateApi", c.macos_private_api},
              {"withGlobalBridge", c.with_global_script},
              {"enableGTKAppId", c.enable_gtk_app_id}};
  j["build"] = {{"devUrl", c.dev_url},
                {"frontendDist", c.frontend_dist},
                {"removeUnusedCommands", false},
                {"additionalWatchFolders", Json::array()}};
  j["bundle"] = {{"active", true},
                 {"targets", "all"},
                 {"createUpdaterArtifacts", false},
                 {"icon", c.bundle_icons},
                 {"useLocalToolsDir", false}};
  j["plugins"] = c.plugins;
  return j;
}

ShellConfig make_shell_config() {
  ShellConfig c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.windows.push_back(WindowDefinition{});
  c.security.csp = kCsp;
  c.dev_url = "http://localhost:5173/";
  c.frontend_dist = "../../web/dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.png", "icons/icon.icns", "icons/icon.ico"};
  c.plugins = Json::object();
  c.plugins["updater"] = {{"endpoints", Json::array({build::kUpdaterEndpoint})},
                          {"pubkey", build::kUpdaterPubkey}};
  return c;
}

namespace {

// Accepts only a non-empty run of digits with no leading zero except "0" itself: "0" and "12"
// pass, "012", "" and "1a" fail, the last because from_chars stops before the end; a value too
// large for unsigned long also fails.
bool parse_number(std::string_view s, unsigned long& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Each dot-separated identifier must be non-empty and use only ASCII letters, digits and '-'; with
// the rule on, an all-digit identifier longer than one character may not start with '0'. "rc.1"
// passes, "rc..1" fails, "01" fails only with the rule on.
bool valid_identifiers(std::string_view s, bool numeric_leading_zero_rule) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    bool numeric = true;
    for (char ch : id) {
      const bool alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
      if (!alnum && ch != '-') return false;
      if (!(ch >= '0' && ch <= '9')) numeric = false;
    }
    if (numeric_leading_zero_rule && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

// Build metadata is cut at the first '+' before the pre-release is cut at the first '-', so a
// hyphen inside build metadata stays there. "1.2.3-rc.1+b5" gives 1, 2, 3, pre "rc.1" and build
// "b5". A fourth number fails because its '.' stops parse_number. out is written only on success.
bool parse_semver(std::string_view text, SemVer& out) {
  SemVer v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return false;
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return false;
    core = core.substr(0, dash);
  }
  const size_t d1 = core.find('.');
  if (d1 == std::string_view::npos) return false;
  const size_t d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return false;
  if (!parse_number(core.substr(0, d1), v.major) || !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch)) {
    return false;
  }
  out = std::move(v);
  return true;
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Dot-separated identifiers: numeric ones by value (of any length), others in ASCII
// order, numeric before alphanumeric, and a list that is a prefix of the other first.
int compare_identifiers(std::string_view x, std::string_view y) {
  while (true) {
    const size_t dx = x.find('.'), dy = y.find('.');
    const std::string_view ix = x.substr(0, dx), iy = y.substr(0, dy);
    const bool numx = all_digits(ix), numy = all_digits(iy);
    if (numx && numy) {
      // Leading zeros are stripped, then digit strings compare by length and then by text, so "9"
      // ranks below "10" without overflow at any length. For "000", find_first_not_of gives npos,
      // which min clamps, so the stripped string is empty.
      const std::string_view sx = ix.substr(std::min(ix.find_first_not_of('0'), ix.size()));
      const std::string_view sy = iy.substr(std::min(iy.find_first_not_of('0'), iy.size()));
      if (sx.size() != sy.size()) return sx.size() < sy.size() ? -1 : 1;
      if (int c = sx.compare(sy); c != 0) return c < 0 ? -1 : 1;
      // Only build metadata may carry leading zeros: "1" before "01".
      if (ix.size() != iy.size()) return ix.size() < iy.size() ? -1 : 1;
    } else if (numx != numy) {
      return numx ? -1 : 1;
    } else if (int c = ix.compare(iy); c != 0) {
      return c < 0 ? -1 : 1;
    }
    // When either list ends at this identifier, the shorter list ranks first ("alpha" below
    // "alpha.1"), and both ending together means equal.
    if (dx == std::string_view::npos || dy == std::string_view::npos) {
      if (dx == dy) return 0;
      return dx == std::string_view::npos ? -1 : 1;
    }
    x = x.substr(dx + 1);
    y = y.substr(dy + 1);
  }
}

}  // namespace

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release ranks below the release of the same number.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  // Reached only when both versions have a pre-release: "1.0.0-alpha" < "1.0.0-alpha.1" <
  // "1.0.0-beta", all below "1.0.0".
  return compare_identifiers(a.pre, b.pre);
}

int compare_semver_with_build(const SemVer& a, const SemVer& b) {
  if (int c = compare_semver(a, b); c != 0) return c;
  if (a.build.empty() || b.build.empty()) {
    return a.build.empty() == b.build.empty() ? 0 : (a.build.empty() ? -1 : 1);
  }
  // Build identifiers that are not all digits compare in ASCII order, so "1.0.0+b10" ranks below
  // "1.0.0+b2".
  return compare_identifiers(a.build, b.build);
}

// Every text that parse_semver accepts comes back unchanged here, because leading zeros are
// refused and empty pre-release or build parts fail to parse.
std::string to_string(const SemVer& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) s += "-" + v.pre;
  if (!v.build.empty()) s += "+" + v.build;
  return s;
}

PackageMetadata make_package_metadata() {
  PackageMetadata m;
  m.name = kProductName;
  // kVersion "0.13.1" parses to 0, 13 and 1.
  if (!parse_semver(kVersion, m.version)) throw std::logic_error("package version does not parse");
  m.authors = "Pellum Labs";
  m.description = "Vantor desktop app";
  m.package_name = "vantor-docs";
  return m;
}

}  // namespace vantor::context
