#include "framework/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "framework/fd.hpp"
#include "framework/minisign.hpp"
#include "framework/process.hpp"

// The packaging step writes the package kind after the marker (NUL padded, 32 bytes
// in all) with scripts/record-bundle-kind.sh; an unpackaged build keeps it empty.
extern "C" {
__attribute__((used, section(".vantor_bundle_kind"))) volatile const char vantor_bundle_kind[32] =
    "VANTOR_BUNDLE_KIND=";
}

namespace vantor::fw::updater {
namespace {

constexpr std::string_view kBundleMarker = "VANTOR_BUNDLE_KIND=";
constexpr size_t kFeedBodyLimit = 4 * 1024 * 1024;

std::string errno_text(int e) { return std::strerror(e); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---- Curl plumbing.

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
struct CurluDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// https only, also on every redirect, with bounded redirects and stall limits.
void apply_request_settings(CURL* h, const RequestDefaults& r, const std::string& url, curl_slist* headers,
                            char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, r.max_redirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, r.connect_timeout_s);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, r.low_speed_limit_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, r.low_speed_time_s);
  curl_easy_setopt(h, CURLOPT_USERAGENT, r.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (r.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, r.ca_file->c_str());
}

std::string curl_failure(std::string_view what, CURLcode rc, const char* errbuf) {
  std::string text(what);
  text += ": ";
  text += (errbuf != nullptr && errbuf[0] != '\0') ? errbuf : curl_easy_strerror(rc);
  return text;
}

bool https_url(const std::string& url) {
  std::unique_ptr<CURLU, CurluDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  const bool https = std::string_view(scheme) == "https";
  curl_free(scheme);
  return https;
}

struct FeedAnswer {
  long status = 0;
  std::string body;
};

size_t collect_feed(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t len = size * n;
  if (body->size() + len > kFeedBodyLimit) return 0;
  body->append(data, len);
  return len;
}

Result<FeedAnswer> get_feed(const std::string& url, const RequestDefaults& r) {
  CurlHandle h(curl_easy_init());
  if (!h) return err("Update feed request failed: could not start a transfer");
  Slist headers(curl_slist_append(nullptr, "Accept: application/json"));
  char errbuf[CURL_ERROR_SIZE] = {0};
  FeedAnswer answer;
  apply_request_settings(h.get(), r, url, headers.get(), errbuf);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, r.feed_timeout_s);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect_feed);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer.body);
  const CURLcode rc = curl_easy_perform(h.get());
  if (rc == CURLE_WRITE_ERROR) return err("Update feed request failed: the answer is too large");
  if (rc != CURLE_OK) return err(curl_failure("Update feed request failed", rc, errbuf));
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

std::string fill_placeholders(std::string url, const UpdaterState& s) {
  replace_all(url, "{{current_version}}", context::to_string(s.current_version));
  replace_all(url, "{{target}}", s.target);
  replace_all(url, "{{arch}}", s.arch);
  replace_all(url, "{{bundle_type}}", s.bundle_kind ? bundle_kind_name(*s.bundle_kind) : "");
  return url;
}

// ---- RFC 3339.

bool take_digits(std::string_view& s, size_t n, int& out) {
  if (s.size() < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!is_digit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

bool take_char(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A tool run to its end, its output read back. A failure to start it or to talk to
// it keeps the texts the updater has always reported.
Result<process::Output> run_tool(const std::vector<std::string>& argv, std::optional<std::string_view> input) {
  auto child =
      process::Child::start(argv, input ? process::Streams::CapturedWithInput : process::Streams::Captured);
  if (!child) {
    return err(argv[0] + " could not be started: Failed to execute child process \u201C" + argv[0] + "\u201D (" +
               child.error() + ")");
  }
  auto output = child->communicate(input);
  if (!output) return err(argv[0] + " failed: " + output.error());
  return output;
}

std::optional<std::string> find_program(const char* name) {
  g_autofree char* path = g_find_program_in_path(name);
  if (path == nullptr) return std::nullopt;
  return std::string(path);
}

std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const size_t nl = text.find_last_of('\n');
  if (nl != std::string_view::npos) text.remove_prefix(nl + 1);
  return std::string(text);
}

Status install_failure(const std::string& program, const process::Output& r) {
  std::string text = program + " failed to install the update (exit status " + std::to_string(r.exit_status) + ")";
  if (const std::string tail = last_line(r.err); !tail.empty()) text += ": " + tail;
  return err(text);
}

// The password from a zenity or kdialog prompt, or the reason there is none.
Result<std::string> prompt_password() {
  std::vector<std::string> argv;
  if (auto zenity = find_program("zenity")) {
    argv = {*zenity, "--password", "--title=Vantor update"};
  } else if (auto kdialog = find_program("kdialog")) {
    argv = {*kdialog, "--title", "Vantor update", "--password",
            "Vantor needs administrator rights to install the update."};
  } else {
    return err("Administrator rights are needed to install the update, but neither pkexec, zenity nor kdialog "
               "is available.");
  }
  auto r = run_tool(argv, std::nullopt);
  if (!r) return std::move(r).take_error();
  std::string password = std::move(r->out);
  if (r->exit_status != 0) {
    sodium_memzero(password.data(), password.size());
    return err("Administrator authentication was cancelled.");
  }
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return password;
}

// Runs `command` (absolute program first) as administrator.
Status run_privileged(const std::vector<std::string>& command) {
  if (auto pkexec = find_program("pkexec")) {
    std::vector<std::string> argv = {*pkexec};
    argv.insert(argv.end(), command.begin(), command.end());
    auto r = run_tool(argv, std::nullopt);
    if (!r) return std::move(r).take_error();
    // pkexec: 126 when the dialog was dismissed, 127 when not authorised.
    if (r->exit_status == 126 || r->exit_status == 127) {
      return err("Administrator authentication was refused or cancelled.");
    }
    if (r->exit_status != 0) return install_failure(command[0], *r);
    return {};
  }
  auto password = prompt_password();
  if (!password) return std::move(password).take_error();
  auto sudo = find_program("sudo");
  if (!sudo) {
    sodium_memzero(password->data(), password->size());
    return err("Administrator rights are needed to install the update, but sudo is not available.");
  }
  // The password goes to sudo on its standard input only; -k ignores cached credentials.
  std::vector<std::string> argv = {*sudo, "-S", "-k", "-p", ""};
  argv.insert(argv.end(), command.begin(), command.end());
  std::string input = *password + "\n";
  sodium_memzero(password->data(), password->size());
  auto r = run_tool(argv, input);
  sodium_memzero(input.data(), input.size());
  if (!r) return std::move(r).take_error();
  if (r->exit_status != 0) return install_failure(command[0], *r);
  return {};
}

// A private folder, removed with everything in it when the owner goes. It is
// locked for its whole life, so a sweep can tell a folder in use from one a
// killed process left behind: the kernel drops the lock with the process.
class TempFolder {
 public:
  static Result<TempFolder> make(const std::filesystem::path& parent, std::string_view prefix) {
    std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return err(errno_text(errno));  // mode 0700
    TempFolder folder{std::filesystem::path(tmpl)};
    folder.lock_.reset(::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.lock_.valid() || ::flock(folder.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      return err(errno_text(errno));
    }
    return folder;
  }
  TempFolder(TempFolder&& o) noexcept : path_(std::exchange(o.path_, {})), lock_(std::move(o.lock_)) {}
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
  Fd lock_;
};

// A folder younger than this may be between its creation and its lock.
constexpr auto kStaleFolderAge = std::chrono::minutes(1);

// Removes what earlier runs left under `parent`: our own real folders with
// the prefix, old enough, and not locked by a running download.
void sweep_stale_folders(const std::filesystem::path& parent, std::string_view prefix) {
  std::error_code ec;
  std::filesystem::directory_iterator it(parent, ec);
  if (ec) return;
  const auto now = std::chrono::system_clock::now();
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    struct stat st{};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (now - changed < kStaleFolderAge) continue;
    Fd dir(::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid() || ::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::filesystem::remove_all(entry.path(), ec);
  }
}

constexpr std::string_view kDownloadFolderPrefix = "vantor-update-";
constexpr std::string_view kStagingFolderPrefix = ".vantor-update-";

Status write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

Status install_appimage(const UpdaterState& s, const std::filesystem::path& package) {
  if (!s.appimage) return err("The running AppImage is not known (APPIMAGE was not set at start-up).");
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(*s.appimage, ec);
  if (ec) return err("The running AppImage cannot be found: " + ec.message());
  struct stat old_stat{};
  if (::stat(target.c_str(), &old_stat) != 0) return err(errno_text(errno));

  // Staged beside the target so that the final rename stays on one file system.
  sweep_stale_folders(target.parent_path(), kStagingFolderPrefix);
  auto folder = TempFolder::make(target.parent_path(), kStagingFolderPrefix);
  if (!folder) return err("Could not create a temporary folder beside the AppImage: " + folder.error());
  const std::filesystem::path staged = folder->path() / target.filename();

  Fd in(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return err(errno_text(errno));
  Fd out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
  if (!out.valid()) return err(errno_text(errno));
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    if (n == 0) break;
    if (auto st = write_all(out.get(), buf, static_cast<size_t>(n)); !st) return st;
  }
  // Same permission bits as the file it replaces, executable at least by the owner.
  if (::fchmod(out.get(), (old_stat.st_mode & 07777) | S_IRUSR | S_IXUSR) != 0) return err(errno_text(errno));
  if (::fsync(out.get()) != 0) return err(errno_text(errno));
  out.reset();
  // The running process keeps its mapping of the old file; the path switches at once.
  if (::rename(staged.c_str(), target.c_str()) != 0) return err(errno_text(errno));
  Fd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

Status install_system_package(const char* tool, const char* mode, const std::filesystem::path& package) {
  auto program = find_program(tool);
  if (!program) return err(std::string(tool) + " was not found, so the update cannot be installed.");
  return run_privileged({*program, mode, package.string()});
}

class Mapping {
 public:
  static Result<Mapping> open(const std::filesystem::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return err(errno_text(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return err(errno_text(errno));
    Mapping m;
    m.size_ = static_cast<size_t>(st.st_size);
    if (m.size_ == 0) return m;
    void* p = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) return err(errno_text(errno));
    m.data_ = static_cast<const uint8_t*>(p);
    return m;
  }
  Mapping(Mapping&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Mapping& operator=(Mapping&&) = delete;
  ~Mapping() {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
  }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  Mapping() = default;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

std::optional<uint64_t> parse_content_length(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (!is_digit(c)) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

struct Download {
  int fd = -1;
  const ChunkCallback* on_chunk = nullptr;
  CURL* handle = nullptr;
  std::optional<uint64_t> content_length;
  uint64_t written = 0;
  uint64_t max_bytes = 0;
  long failed_status = 0;
  std::string write_error;
  std::string refusal;  // the body broke a bound
};

std::string size_text(uint64_t bytes) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string duration_text(long seconds) {
  if (seconds >= 60 && seconds % 60 == 0) {
    return std::to_string(seconds / 60) + (seconds == 60 ? " minute" : " minutes");
  }
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

size_t download_header(char* data, size_t size, size_t n, void* user) {
  read_download_header(std::string_view(data, size * n), static_cast<Download*>(user)->content_length);
  return size * n;
}

size_t download_body(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  const size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(d->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    d->failed_status = status;
    return 0;
  }
  if (len == 0) return 0;
  // Checked before anything is written: no more than the bound ever reaches the disk.
  if (d->content_length && *d->content_length > d->max_bytes) {
    d->refusal = "The update package is " + size_text(*d->content_length) + ", larger than the limit of " +
                 size_text(d->max_bytes) + ".";
    return 0;
  }
  if (d->content_length && d->written + len > *d->content_length) {
    d->refusal = "The update download is longer than its announced " + size_text(*d->content_length) + ".";
    return 0;
  }
  if (d->written + len > d->max_bytes) {
    d->refusal = "The update package is larger than the limit of " + size_text(d->max_bytes) + ".";
    return 0;
  }
  if (auto st = write_all(d->fd, data, len); !st) {
    d->write_error = st.error();
    return 0;
  }
  d->written += len;
  (*d->on_chunk)(len, d->content_length);
  return len;
}

std::string status_failure(long status) {
  return "Update download failed with HTTP status " + std::to_string(status);
}

// The version a deb or rpm states about itself, in semantic-version form:
// no epoch, "~" (sorts before the release) read as a pre-release mark, and a
// numeric packaging revision dropped.
std::optional<SemVer> package_semver(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    const auto epoch = text.substr(0, colon);
    if (!epoch.empty() && std::all_of(epoch.begin(), epoch.end(), is_digit)) text.remove_prefix(colon + 1);
  }
  std::string v(text);
  std::replace(v.begin(), v.end(), '~', '-');
  SemVer out;
  if (auto dash = v.rfind('-'); dash != std::string::npos && dash + 1 < v.size() &&
                                std::all_of(v.begin() + static_cast<std::ptrdiff_t>(dash) + 1, v.end(), is_digit) &&
                                context::parse_semver(std::string_view(v).substr(0, dash), out)) {
    return out;
  }
  if (context::parse_semver(v, out)) return out;
  return std::nullopt;
}

// The feed's version is not signed, the package is: a deb or rpm older than
// the running shell is refused whatever the feed announced.
Status check_package_version(const UpdaterState& s, const std::filesystem::path& package) {
  if (s.bundle_kind != BundleKind::Deb && s.bundle_kind != BundleKind::Rpm) return {};
  const bool deb = s.bundle_kind == BundleKind::Deb;
  const char* tool = deb ? "dpkg-deb" : "rpm";
  auto program = find_program(tool);
  if (!program) return err(std::string(tool) + " was not found, so the update package's version cannot be checked.");
  std::vector<std::string> argv = deb ? std::vector<std::string>{*program, "-f", package.string(), "Version"}
                                      : std::vector<std::string>{*program, "-qp", "--queryformat", "%{VERSION}",
                                                                 package.string()};
  auto r = run_tool(argv, std::nullopt);
  if (!r) return std::move(r).take_error();
  if (r->exit_status != 0) {
    std::string text = "The update package's version could not be read";
    if (const std::string tail = last_line(r->err); !tail.empty()) text += ": " + tail;
    return err(text);
  }
  auto version = package_semver(r->out);
  if (!version) return err("The update package's version \"" + last_line(r->out) + "\" is not one this shell can compare.");
  if (context::compare_semver(*version, s.current_version) < 0) {
    return err("The update package holds version " + context::to_string(*version) + ", older than the running " +
               context::to_string(s.current_version) + ", so it was not installed.");
  }
  return {};
}

}  // namespace

void read_download_header(std::string_view line, std::optional<uint64_t>& content_length) {
  if (line.starts_with("HTTP/")) {
    content_length.reset();  // a new response: after a redirect, only the last one counts
  } else if (line.size() > 15 && g_ascii_strncasecmp(line.data(), "content-length:", 15) == 0) {
    content_length = parse_content_length(line.substr(15));
  }
}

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

std::optional<PubDate> parse_rfc3339(std::string_view s) {
  PubDate d;
  if (!take_digits(s, 4, d.year) || !take_char(s, '-') || !take_digits(s, 2, d.month) || !take_char(s, '-') ||
      !take_digits(s, 2, d.day)) {
    return std::nullopt;
  }
  if (s.empty() || (s.front() != 'T' && s.front() != 't' && s.front() != ' ')) return std::nullopt;
  s.remove_prefix(1);
  if (!take_digits(s, 2, d.hour) || !take_char(s, ':') || !take_digits(s, 2, d.minute) || !take_char(s, ':') ||
      !take_digits(s, 2, d.second)) {
    return std::nullopt;
  }
  if (take_char(s, '.')) {
    size_t digits = 0;
    uint32_t ns = 0;
    while (!s.empty() && is_digit(s.front())) {
      if (digits < 9) ns = ns * 10 + static_cast<uint32_t>(s.front() - '0');
      ++digits;
      s.remove_prefix(1);
    }
    if (digits == 0) return std::nullopt;
    for (size_t i = digits; i < 9; ++i) ns *= 10;
    d.nanosecond = ns;
  }
  if (take_char(s, 'Z') || take_char(s, 'z')) {
    d.offset_seconds = 0;
  } else {
    if (s.empty() || (s.front() != '+' && s.front() != '-')) return std::nullopt;
    const int sign = s.front() == '-' ? -1 : 1;
    s.remove_prefix(1);
    int oh = 0, om = 0;
    if (!take_digits(s, 2, oh) || !take_char(s, ':') || !take_digits(s, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    d.offset_seconds = sign * (oh * 3600 + om * 60);
  }
  if (!s.empty()) return std::nullopt;
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month) || d.hour > 23 ||
      d.minute > 59 || d.second > 60) {
    return std::nullopt;
  }
  return d;
}

Result<Manifest> parse_manifest(std::string_view body) {
  const Json j = Json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return err("the answer is not a JSON object");
  Manifest m;
  if (!j.contains("version") || !j["version"].is_string()) return err("the release has no version");
  std::string_view version = j["version"].get_ref<const std::string&>();
  while (version.starts_with('v')) version.remove_prefix(1);
  if (!context::parse_semver(version, m.version)) return err("the release version is not a semantic version");

  const auto optional_text = [&](const char* key, std::optional<std::string>& out) -> Status {
    if (!j.contains(key) || j[key].is_null()) return {};
    if (!j[key].is_string()) return err(std::string("the release field ") + key + " is not text");
    out = j[key].get<std::string>();
    return {};
  };
  if (auto st = optional_text("notes", m.notes); !st) return std::move(st).take_error();
  std::optional<std::string> date;
  if (auto st = optional_text("pub_date", date); !st) return std::move(st).take_error();
  if (date) {
    m.pub_date = parse_rfc3339(*date);
    if (!m.pub_date) return err("the release date is not an RFC 3339 date-time");
  }

  const auto package = [](const Json& p) -> std::optional<Manifest::Package> {
    if (!p.is_object() || !p.contains("url") || !p["url"].is_string() || !p.contains("signature") ||
        !p["signature"].is_string()) {
      return std::nullopt;
    }
    return Manifest::Package{p["url"].get<std::string>(), p["signature"].get<std::string>()};
  };
  if (j.contains("platforms") && !j["platforms"].is_null()) {
    if (!j["platforms"].is_object()) return err("the release platforms are not an object");
    for (const auto& [key, value] : j["platforms"].items()) {
      auto p = package(value);
      if (!p) return err("the release package for " + key + " lacks its url or signature");
      m.platforms.emplace_back(key, std::move(*p));
    }
  } else {
    auto p = package(j);
    if (!p) return err("the release lacks its url or signature");
    m.flat = true;
    m.platforms.emplace_back("", std::move(*p));
  }
  return m;
}

std::vector<std::string> platform_keys(const UpdaterState& s) {
  const std::string base = s.target + "-" + s.arch;
  if (!s.bundle_kind) return {base};
  return {base + "-" + std::string(bundle_kind_name(*s.bundle_kind)), base};
}

Result<Updater> Updater::make(const UpdaterState& state) {
  ensure_curl();
  if (state.pubkey.empty()) return err("The updater has no public key to verify updates with.");
  return Updater(state);
}

Status Updater::set_endpoints(std::vector<std::string> urls) {
  if (urls.empty()) return err("The updater needs at least one feed URL.");
  for (const auto& u : urls) {
    if (!https_url(u)) return err("Update feeds must be https URLs: " + u);
  }
  state_.endpoints = std::move(urls);
  return {};
}

Result<std::optional<PendingUpdate>> Updater::check() const {
  std::optional<std::string> last_error;
  std::optional<Manifest> manifest;
  for (const auto& endpoint : state_.endpoints) {
    auto answer = get_feed(fill_placeholders(endpoint, state_), state_.request);
    if (!answer) {
      last_error = answer.error();
      continue;
    }
    if (answer->status == 204) return std::optional<PendingUpdate>();
    if (answer->status < 200 || answer->status >= 300) continue;
    auto parsed = parse_manifest(answer->body);
    if (!parsed) {
      last_error = "The update feed did not give a valid release: " + parsed.error();
      continue;
    }
    manifest = std::move(*parsed);
    break;
  }
  if (!manifest) return err(last_error.value_or("No update feed offered a release."));

  const Manifest::Package* package = nullptr;
  if (manifest->flat) {
    package = &manifest->platforms.front().second;
  } else {
    const auto keys = platform_keys(state_);
    for (const auto& key : keys) {
      for (const auto& [k, p] : manifest->platforms) {
        if (k == key) {
          package = &p;
          break;
        }
      }
      if (package != nullptr) break;
    }
    if (package == nullptr) {
      std::string names = keys.front();
      for (size_t i = 1; i < keys.size(); ++i) names += " or " + keys[i];
      return err("The update feed has no package for this platform (" + names + ").");
    }
  }

  if (context::compare_semver_with_build(manifest->version, state_.current_version) <= 0) {
    return std::optional<PendingUpdate>();
  }
  PendingUpdate u;
  u.current_version = state_.current_version;
  u.version = manifest->version;
  u.date = manifest->pub_date;
  u.body = manifest->notes;
  u.download_url = package->url;
  u.signature = package->signature;
  u.settings = state_;
  return std::optional<PendingUpdate>(std::move(u));
}

Status verify_package(const std::string& pubkey_base64, const std::string& signature_base64,
                      const std::filesystem::path& file) {
  auto key = minisign::decode_public_key(pubkey_base64);
  if (!key) return std::move(key).take_error();
  auto sig = minisign::decode_signature(signature_base64);
  if (!sig) return std::move(sig).take_error();
  auto map = Mapping::open(file);
  if (!map) return std::move(map).take_error();
  return minisign::verify(*key, *sig, map->bytes());
}

Status install_package(const UpdaterState& s, const std::filesystem::path& package) {
  if (!s.bundle_kind) {
    return err("This build does not record how it was packaged, so it cannot install updates.");
  }
  switch (*s.bundle_kind) {
    case BundleKind::AppImage: return install_appimage(s, package);
    case BundleKind::Deb: return install_system_package("dpkg", "-i", package);
    case BundleKind::Rpm: return install_system_package("rpm", "-U", package);
  }
  return err("Unknown package kind.");
}

void sweep_stale_update_folders() {
  std::error_code ec;
  const auto tmp_root = std::filesystem::temp_directory_path(ec);
  if (!ec) sweep_stale_folders(tmp_root, kDownloadFolderPrefix);
}

Status download_and_install(const PendingUpdate& update, const ChunkCallback& on_chunk,
                            const FinishedCallback& on_finished) {
  ensure_curl();
  const UpdaterState& s = update.settings;
  if (!https_url(update.download_url)) return err("Update downloads must use https.");

  std::error_code ec;
  const auto tmp_root = std::filesystem::temp_directory_path(ec);
  if (ec) return err("No temporary folder for the update: " + ec.message());
  sweep_stale_folders(tmp_root, kDownloadFolderPrefix);
  auto folder = TempFolder::make(tmp_root, kDownloadFolderPrefix);
  if (!folder) return err("Could not create a temporary folder for the update: " + folder.error());
  // dpkg and rpm go by the content; the suffix only helps a person reading a process list.
  std::string name = "update";
  if (s.bundle_kind == BundleKind::AppImage) name += ".AppImage";
  if (s.bundle_kind == BundleKind::Deb) name += ".deb";
  if (s.bundle_kind == BundleKind::Rpm) name += ".rpm";
  const std::filesystem::path file = folder->path() / name;
  {
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) return err(errno_text(errno));

    CurlHandle h(curl_easy_init());
    if (!h) return err("Update download failed: could not start a transfer");
    Slist headers(curl_slist_append(nullptr, "Accept: application/octet-stream"));
    char errbuf[CURL_ERROR_SIZE] = {0};
    Download d;
    d.fd = fd.get();
    d.on_chunk = &on_chunk;
    d.handle = h.get();
    d.max_bytes = s.request.max_download_bytes;
    apply_request_settings(h.get(), s.request, update.download_url, headers.get(), errbuf);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, s.request.download_timeout_s);
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, s.request.download_low_speed_limit_bytes);
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, s.request.download_low_speed_time_s);
    curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, download_header);
    curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &d);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, download_body);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &d);
    const CURLcode rc = curl_easy_perform(h.get());
    if (d.failed_status != 0) return err(status_failure(d.failed_status));
    if (!d.refusal.empty()) return err(d.refusal);
    if (!d.write_error.empty()) return err("Could not store the update download: " + d.write_error);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      curl_off_t total_us = 0, connected_us = 0;
      curl_easy_getinfo(h.get(), CURLINFO_TOTAL_TIME_T, &total_us);
      curl_easy_getinfo(h.get(), CURLINFO_APPCONNECT_TIME_T, &connected_us);
      // curl's own clock for the limit starts a little before the one it reports.
      if (total_us + 250000 >= static_cast<curl_off_t>(s.request.download_timeout_s) * 1000000) {
        return err("The update download did not finish within " + duration_text(s.request.download_timeout_s) +
                   ".");
      }
      if (connected_us > 0) {
        return err("The update download stalled: less than " +
                   std::to_string(s.request.download_low_speed_limit_bytes) + " bytes a second for " +
                   duration_text(s.request.download_low_speed_time_s) + ".");
      }
    }
    if (rc != CURLE_OK) return err(curl_failure("Update download failed", rc, errbuf));
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) return err(status_failure(status));
    if (::fsync(fd.get()) != 0) return err(errno_text(errno));
  }
  on_finished();
  // Nothing is installed unless the signature checks out.
  if (auto st = verify_package(s.pubkey, update.signature, file); !st) return st;
  if (auto st = check_package_version(s, file); !st) return st;
  return install_package(s, file);
}

}  // namespace vantor::fw::updater
