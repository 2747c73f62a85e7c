/*
 * Builds the description of the running desktop shell that the web page asks for: app version,
 * platform, processor architecture, whether the secure store works, and whether the updater
 * settings are complete. desktop_runtime_info serialises the configuration, checks its updater
 * section and calls the caller's secure-store probe. to_json then turns the result into an ordered
 * JSON object with camel-case keys. The updater check stops at the first failing test and carries
 * that test's message as the reason.
 */
#include "src/runtime_info.hpp"

#include "src/url.hpp"
#include "src/utf8_text.hpp"

namespace vantor {
using Json = nlohmann::ordered_json;

namespace {

// Chosen at compile time from the compiler's target macros; a 32-bit RISC-V target or any target
// not listed gives "unknown".
constexpr const char* kArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

UpdaterConfigCheck fail(std::string reason) { return {false, std::move(reason)}; }

}  // namespace

Json to_json(const DesktopRuntimeInfo& info) {
  Json j;
  j["appVersion"] = info.app_version;
  j["platform"] = info.platform;
  j["arch"] = info.arch;
  j["secureStoreSupported"] = info.secure_store_supported;
  j["updaterConfigured"] = info.updater_configured;
  // A missing reason becomes JSON null, so the updaterReason key is present even when the updater
  // is configured.
  j["updaterReason"] = info.updater_reason ? Json(*info.updater_reason) : Json(nullptr);
  return j;
}

UpdaterConfigCheck check_updater_config(const Json& config) {
  // A configuration that is not an object is treated like one without plugins, because find is
  // only called on objects.
  const auto plugins = config.is_object() ? config.find("plugins") : config.end();
  if (plugins == config.end() || !plugins->is_object() || !plugins->contains("updater")) {
    return fail("This desktop build does not include updater configuration.");
  }
  const Json& updater = (*plugins)["updater"];
  const auto pubkey = updater.is_object() ? updater.find("pubkey") : updater.end();
  // The key is passed through utf8::to_valid and trimmed first, so a key made only of spaces
  // counts as missing.
  if (pubkey == updater.end() || !pubkey->is_string() ||
      utf8::trim(utf8::to_valid(pubkey->get_ref<const std::string&>())).empty()) {
    return fail("Updater signing verification is missing in this desktop build.");
  }
  const auto endpoints = updater.find("endpoints");
  if (endpoints == updater.end() || !endpoints->is_array() || endpoints->empty()) {
    return fail("Updater feed endpoints are missing in this desktop build.");
  }
  // Each endpoint must be a string that url::parse_with_reason accepts; the first bad one ends the
  // check, with the parser's message appended to the reason.
  for (const Json& endpoint : *endpoints) {
    if (!endpoint.is_string()) return fail("Updater feed configuration contains a non-string endpoint.");
    const auto& text = endpoint.get_ref<const std::string&>();
    if (auto parsed = url::parse_with_reason(text); !parsed) {
      return fail("Updater feed URL is invalid for this build: " + parsed.error());
    }
  }
  return {true, std::nullopt};
}

UpdaterConfigCheck check_updater_config(const context::ShellConfig& config) {
  try {
    return check_updater_config(context::to_json(config));
  } catch (const std::exception& e) {
    return fail(std::string("Vantor couldn't inspect the desktop updater configuration: ") + e.what());
  }
}

DesktopRuntimeInfo desktop_runtime_info(const context::ShellConfig& config,
                                        const std::function<bool()>& secure_store_probe) {
  const UpdaterConfigCheck updater = check_updater_config(config);
  DesktopRuntimeInfo info;
  info.app_version = std::string(context::kVersion);
  info.platform = "linux";
  info.arch = kArch;
  // An empty probe function counts as unsupported instead of being called.
  info.secure_store_supported = secure_store_probe && secure_store_probe();
  info.updater_configured = updater.configured;
  info.updater_reason = updater.reason;
  return info;
}

}  // namespace vantor
