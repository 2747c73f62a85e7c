#pragma once
// Our updater: reads update feeds in order, downloads a package over https,
// verifies its minisign signature and installs it (AppImage, deb or rpm).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/config.hpp"
#include "framework/fd.hpp"
#include "framework/result.hpp"

namespace vantor::fw::updater {

using Json = nlohmann::ordered_json;
using context::SemVer;

enum class BundleKind { AppImage, Deb, Rpm };
std::string_view bundle_kind_name(BundleKind kind);  // "appimage", "deb", "rpm"

// The package kind the packaging step recorded in the executable, if any
// (see scripts/record-bundle-kind.sh).
std::optional<BundleKind> recorded_bundle_kind();
// Reads a recorded value: the marker, then the kind name, NUL padded.
std::optional<BundleKind> parse_recorded_bundle_kind(std::string_view section);

// Request settings every updater made from the plugin state uses.
struct RequestDefaults {
  std::string user_agent;
  long connect_timeout_s = 30;
  // A transfer slower than this many bytes per second for this long is given up.
  long low_speed_limit_bytes = 16;
  long low_speed_time_s = 60;
  long max_redirects = 5;
  long feed_timeout_s = 60;  // a whole feed request
  // A whole package download, and the slowest it may go for how long.
  long download_timeout_s = 30 * 60;
  long download_low_speed_limit_bytes = 1024;
  long download_low_speed_time_s = 60;
  // The largest package taken in, whatever its Content-Length says.
  uint64_t max_download_bytes = uint64_t{512} << 20;
  // Extra trust anchors for https, set only by tests that serve a self-signed
  // certificate; the package signature is checked whatever the TLS trust.
  std::optional<std::string> ca_file;
};

// The folders the install takes its programs from (dpkg, rpm, pkexec, sudo, zenity,
// kdialog and the version readers): the system's own, never PATH, which anything running
// as the user can change, and dpkg or rpm runs as administrator.
std::vector<std::filesystem::path> system_program_folders();
// The first of `folders` holding an executable file `name`.
std::optional<std::filesystem::path> find_program(const std::vector<std::filesystem::path>& folders,
                                                  std::string_view name);

// What the plugin holds from registration on.
struct UpdaterState {
  std::vector<std::string> endpoints;  // the configured feeds
  std::string pubkey;                  // Base64 of a minisign public-key file
  SemVer current_version;
  std::optional<BundleKind> bundle_kind;
  std::optional<std::filesystem::path> appimage;  // APPIMAGE at start-up
  std::string target = "linux";
  std::string arch = "x86_64";
  RequestDefaults request;
  // The application as the administrator prompt names it; empty, the prompt names none.
  std::string product_name;
  // Where the install's programs are found; set otherwise only by tests that start
  // stand-ins, never from the environment.
  std::vector<std::filesystem::path> program_folders = system_program_folders();
};

// The state from the configuration's "plugins" map and the running process
// (package version, recorded kind, APPIMAGE).
Result<UpdaterState> state_from_config(const Json& plugins);
// The same from the application's configuration, with its product name.
Result<UpdaterState> state_from_config(const context::ShellConfig& config);

// An RFC 3339 date-time as published, offset kept.
struct PubDate {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint32_t nanosecond = 0;
  int offset_seconds = 0;
};
std::optional<PubDate> parse_rfc3339(std::string_view text);

struct Manifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<PubDate> pub_date;
  struct Package {
    std::string url;
    std::string signature;
  };
  // Platform key -> package; a flat manifest has one entry under the key "".
  std::vector<std::pair<std::string, Package>> platforms;
  bool flat = false;
};
// Errors are texts naming what is wrong.
Result<Manifest> parse_manifest(std::string_view body);

// The platform keys tried in order: with the kind first when it is known.
std::vector<std::string> platform_keys(const UpdaterState& state);

// A found update, kept whole until it is installed.
struct PendingUpdate {
  SemVer current_version;
  SemVer version;
  std::optional<PubDate> date;
  std::optional<std::string> body;
  std::string download_url;
  std::string signature;
  UpdaterState settings;  // key, kind, target and request settings of the updater that found it
};

// Called for every received chunk, with its length and the announced length.
using ChunkCallback = std::function<void(uint64_t chunk_length, std::optional<uint64_t> content_length)>;
using FinishedCallback = std::function<void()>;

class Updater {
 public:
  static Result<Updater> make(const UpdaterState& state);

  // Replaces the feed list; refuses an empty list and any URL that is not https.
  Status set_endpoints(std::vector<std::string> urls);
  const std::vector<std::string>& endpoints() const { return state_.endpoints; }

  // No update (nullopt), a pending update, or the error of the feeds.
  Result<std::optional<PendingUpdate>> check() const;

 private:
  explicit Updater(UpdaterState state) : state_(std::move(state)) {}
  UpdaterState state_;
};

// One header line of a download's response as the transfer hands it over, CRLF
// included: a status line starts a new response (after a redirect only the last
// one's length counts), a Content-Length line gives the announced length, or
// nothing when its value is not a decimal number.
void read_download_header(std::string_view line, std::optional<uint64_t>& content_length);

// Checks the signature first (check_signature_before_download), then downloads the
// package into a private temporary folder, seals a copy of it in memory, and from that
// copy verifies it, checks that a deb or rpm holds the announced version, installs it.
// `on_chunk` runs per chunk (its bytes are then on disk), `on_finished` once the whole
// package is in.
Status download_and_install(const PendingUpdate& update, const ChunkCallback& on_chunk,
                            const FinishedCallback& on_finished);

// Removes the download folders that earlier runs left in the temporary folder
// (a process killed mid-download cleans nothing up). Folders in use are kept.
void sweep_stale_update_folders();

// What can be known of a signature before the package is fetched: it is a minisign
// signature made with the configured key, and for an AppImage every version its
// trusted comment names ("version:0.14.0" among its words) is the announced one.
// The check and the install's start both ask; the bytes are verified afterwards.
Status check_signature_before_download(const UpdaterState& settings, const std::string& signature_base64,
                                       const SemVer& announced);
// The texts after "version:" among the words of a trusted comment.
std::vector<std::string_view> trusted_comment_versions(std::string_view trusted_comment);

// A deb or rpm version: epoch, upstream version and release (a deb's revision).
struct PackageVersion {
  std::string epoch;                   // digits, empty when the text has none (read as 0)
  std::string version;
  std::optional<std::string> release;  // none when the text has none
};
// "[epoch:]version[-release]", split at the first ":" and the last "-" as dpkg and
// rpm write it; none when a part is empty or the epoch is not a number.
std::optional<PackageVersion> parse_package_version(std::string_view text);
std::string to_string(const PackageVersion& v);
// The version the packaging step gives a release: no epoch, no release, and "~"
// before a pre-release so that it sorts below the release itself.
PackageVersion package_version_of(const SemVer& v);
// <0, 0, >0 as dpkg orders versions: epoch, upstream, revision (none is "0").
int compare_deb_versions(const PackageVersion& a, const PackageVersion& b);
// <0, 0, >0 as rpm matches a version: epoch (none is 0), version, and the release
// only when both carry one, as a dependency on "= 0.14.0" matches any release.
int compare_rpm_versions(const PackageVersion& a, const PackageVersion& b);
// One part (epoch, version or release) by each tool's own order.
int compare_deb_version_part(std::string_view a, std::string_view b);
int compare_rpm_version_part(std::string_view a, std::string_view b);

// A package held in memory and sealed against writing, shrinking and growing, from the
// end of its download to the end of its install: the bytes whose signature is verified
// are those whose version is read and those the installer is handed, whatever happens
// to the download on disk meanwhile.
class SealedPackage {
 public:
  // A sealed copy of the file's first `size` bytes (all of them when none is given);
  // fails when the file is shorter.
  static Result<SealedPackage> copy_of(const std::filesystem::path& file, std::optional<uint64_t> size = {});
  int fd() const { return fd_.get(); }
  uint64_t size() const { return size_; }
  // The name other processes open it by, the installer running as administrator
  // included; valid while this object lives.
  std::filesystem::path path() const;

 private:
  SealedPackage(Fd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
  Fd fd_;
  uint64_t size_ = 0;
};

// The steps, for tests.
Status verify_package(const std::string& pubkey_base64, const std::string& signature_base64,
                      const SealedPackage& package);
Status install_package(const UpdaterState& settings, const SealedPackage& package);

}  // namespace vantor::fw::updater
