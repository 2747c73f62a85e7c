// The updater's state from the configuration and the recorded package kind, and
// download_and_install, which chains the download, the signature check, the version
// check and the install for the package kind.
#include "framework/updater.hpp"

#include <cstdlib>

#include "framework/updater_parts.hpp"

// The packaging step writes the package kind after the marker (NUL padded, 32 bytes
// in all) with scripts/record-bundle-kind.sh; an unpackaged build keeps it empty.
extern "C" {
__attribute__((used, section(".vantor_bundle_kind"))) volatile const char vantor_bundle_kind[32] =
    "VANTOR_BUNDLE_KIND=";
}

namespace vantor::fw::updater {
namespace {

constexpr std::string_view kBundleMarker = "VANTOR_BUNDLE_KIND=";

}  // namespace

std::string_view bundle_kind_name(BundleKind kind) {
  switch (kind) {
    case BundleKind::AppImage: return "appimage";
    case BundleKind::Deb: return "deb";
    case BundleKind::Rpm: return "rpm";
  }
  return "";
}

std::optional<BundleKind> parse_recorded_bundle_kind(std::string_view section) {
  if (!section.starts_with(kBundleMarker)) return std::nullopt;
  section.remove_prefix(kBundleMarker.size());
  section = section.substr(0, section.find('\0'));
  if (section == "appimage") return BundleKind::AppImage;
  if (section == "deb") return BundleKind::Deb;
  if (section == "rpm") return BundleKind::Rpm;
  return std::nullopt;
}

std::optional<BundleKind> recorded_bundle_kind() {
  char copy[sizeof vantor_bundle_kind];
  for (size_t i = 0; i < sizeof copy; ++i) copy[i] = vantor_bundle_kind[i];
  return parse_recorded_bundle_kind(std::string_view(copy, sizeof copy));
}

Result<UpdaterState> state_from_config(const Json& plugins) {
  if (!plugins.is_object() || !plugins.contains("updater") || !plugins["updater"].is_object()) {
    return err("This build has no updater configuration.");
  }
  const Json& u = plugins["updater"];
  UpdaterState s;
  if (!u.contains("pubkey") || !u["pubkey"].is_string()) return err("The updater public key is missing.");
  s.pubkey = u["pubkey"].get<std::string>();
  if (u.contains("endpoints")) {
    if (!u["endpoints"].is_array()) return err("The updater feed list is not a list.");
    for (const auto& e : u["endpoints"]) {
      if (!e.is_string()) return err("The updater feed list holds a value that is not a URL.");
      s.endpoints.push_back(e.get<std::string>());
    }
  }
  s.current_version = context::make_package_metadata().version;
  s.bundle_kind = recorded_bundle_kind();
  if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && appimage[0] != '\0') {
    s.appimage = std::filesystem::path(appimage);
  }
  s.request.user_agent = "vantor-updater/" + context::to_string(s.current_version);
  return s;
}

Result<UpdaterState> state_from_config(const context::ShellConfig& config) {
  auto s = state_from_config(config.plugins);
  if (s) s->product_name = config.product_name;
  return s;
}

Status install_package(const UpdaterState& s, const SealedPackage& package) {
  if (!s.bundle_kind) {
    return err("This build does not record how it was packaged, so it cannot install updates.");
  }
  switch (*s.bundle_kind) {
    case BundleKind::AppImage: return detail::install_appimage(s, package);
    case BundleKind::Deb: return detail::install_system_package(s, "dpkg", "-i", package);
    case BundleKind::Rpm: return detail::install_system_package(s, "rpm", "-U", package);
  }
  return err("Unknown package kind.");
}

Status download_and_install(const PendingUpdate& update, const ChunkCallback& on_chunk,
                            const FinishedCallback& on_finished) {
  const UpdaterState& s = update.settings;
  // A signature that cannot verify costs no download.
  if (auto st = check_signature_before_download(s, update.signature, update.version); !st) return st;
  auto downloaded = detail::download_package(update, on_chunk);
  if (!downloaded) return std::move(downloaded).take_error();
  on_finished();
  // Any process of the user can replace the file on disk; from here on only the sealed
  // copy is read, so what is verified is what root installs.
  auto package = SealedPackage::copy_of(downloaded->file, downloaded->size);
  if (!package) return std::move(package).take_error();
  // Nothing is installed unless the signature checks out; it also vouches for the
  // trusted comment whose version was matched before the download.
  if (auto st = verify_package(s.pubkey, update.signature, *package); !st) return st;
  if (auto st = detail::check_package_version(s, update.version, *package); !st) return st;
  return install_package(s, *package);
}

}  // namespace vantor::fw::updater
