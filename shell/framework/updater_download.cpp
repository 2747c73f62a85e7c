// The download: the package over https into a private temporary folder, bounded in
// time and size, with its progress reported chunk by chunk.
#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/fd.hpp"
#include "framework/updater.hpp"
#include "framework/updater_http.hpp"
#include "framework/updater_parts.hpp"

namespace vantor::fw::updater {
namespace {

using detail::is_digit;
using detail::kDownloadFolderPrefix;
using detail::sweep_stale_folders;
using detail::write_all;

// Reads the value after "content-length:". Leading spaces and tabs and trailing whitespace, CR and
// LF included, are trimmed first. Only 1 to 19 decimal digits are accepted, so the result stays
// below 10^19 and cannot overflow uint64_t. For example, " 1048576\r\n" gives 1048576, while "12a"
// or a blank value gives nullopt.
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

// Shared by the header and body callbacks of one transfer through curl's user pointer. When a
// callback stops the transfer, the fields failed_status, write_error and refusal keep the reason.
// Without them the caller would see only curl's generic write error.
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

// Turns a byte count into message text. Whole mebibytes become "N MiB" and anything else stays in
// bytes; for example, 104857600 gives "100 MiB" and 1048577 gives "1048577 bytes".
std::string size_text(uint64_t bytes) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Whole minutes are written as minutes, everything else as seconds: 120 gives "2 minutes", 60
// gives "1 minute", 90 gives "90 seconds".
std::string duration_text(long seconds) {
  if (seconds >= 60 && seconds % 60 == 0) {
    return std::to_string(seconds / 60) + (seconds == 60 ? " minute" : " minutes");
  }
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// Curl passes every header line here, the status line of each redirect hop included. Returning the
// full size lets the transfer continue.
size_t download_header(char* data, size_t size, size_t n, void* user) {
  read_download_header(std::string_view(data, size * n), static_cast<Download*>(user)->content_length);
  return size * n;
}

// Returning any value other than len makes curl abort with a write error. Each abort first records
// its reason in Download, and download_package reports it.
size_t download_body(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  const size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(d->handle, CURLINFO_RESPONSE_CODE, &status);
  // The status is checked on every chunk, so the body of an error response is never written into
  // the package file.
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
  // A body that runs past its announced Content-Length is stopped before the extra bytes are
  // written.
  if (d->content_length && d->written + len > *d->content_length) {
    d->refusal = "The update download is longer than its announced " + size_text(*d->content_length) + ".";
    return 0;
  }
  // Without a Content-Length, only this running total bounds the body. For example, with a 100 MiB
  // limit and 99.9 MiB already written, a 200 KiB chunk is refused whole, so written never exceeds
  // max_bytes.
  if (d->written + len > d->max_bytes) {
    d->refusal = "The update package is larger than the limit of " + size_text(d->max_bytes) + ".";
    return 0;
  }
  if (auto st = write_all(d->fd, data, len); !st) {
    d->write_error = st.error();
    return 0;
  }
  // written counts only bytes that reached the file. on_chunk receives the chunk's size and the
  // announced total, or nullopt when none was given.
  d->written += len;
  (*d->on_chunk)(len, d->content_length);
  return len;
}

std::string status_failure(long status) {
  return "Update download failed with HTTP status " + std::to_string(status);
}

}  // namespace

// 15 is the length of "content-length:", and the size test asks for at least one character after
// the colon. A later Content-Length line in the same response replaces an earlier one. An
// unreadable value leaves nullopt, so only max_bytes then bounds the body.
void read_download_header(std::string_view line, std::optional<uint64_t>& content_length) {
  if (line.starts_with("HTTP/")) {
    content_length.reset();  // a new response: after a redirect, only the last one counts
  } else if (line.size() > 15 && g_ascii_strncasecmp(line.data(), "content-length:", 15) == 0) {
    content_length = parse_content_length(line.substr(15));
  }
}

// Clears leftover download folders from the system temporary folder. When that folder cannot be
// found, nothing is swept.
void sweep_stale_update_folders() {
  std::error_code ec;
  const auto tmp_root = std::filesystem::temp_directory_path(ec);
  if (!ec) sweep_stale_folders(tmp_root, kDownloadFolderPrefix);
}

namespace detail {

// Downloads the package into a newly created, locked folder, to a file opened exclusively with
// mode 0600. Header and body callbacks enforce the size bounds, and errors are reported most
// specific first. The folder moves into the result, so the file outlives this call.
Result<DownloadedPackage> download_package(const PendingUpdate& update, const ChunkCallback& on_chunk) {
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
  uint64_t received = 0;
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
    // These download limits replace the general ones set just above by apply_request_settings, so
    // they must come after that call.
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, s.request.download_timeout_s);
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, s.request.download_low_speed_limit_bytes);
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, s.request.download_low_speed_time_s);
    curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, download_header);
    curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &d);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, download_body);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &d);
    const CURLcode rc = curl_easy_perform(h.get());
    // Every reason a callback records also makes curl return a write error, so these checks come
    // before any look at rc.
    if (d.failed_status != 0) return err(status_failure(d.failed_status));
    if (!d.refusal.empty()) return err(d.refusal);
    if (!d.write_error.empty()) return err("Could not store the update download: " + d.write_error);
    // A timeout code comes from either the total time limit or the low-speed limit. A total within
    // 250 ms of the limit counts as the time limit; for example, 599.8 s against 600 s. Otherwise,
    // a finished TLS handshake means the transfer stalled. Anything else falls through to curl's
    // own message.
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
    // Checked again because a response with an empty body never calls download_body, so an empty
    // 404 would otherwise pass.
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) return err(status_failure(status));
    // No sync: nothing reads this file but the sealed copy made from it next, and a crash
    // ends the attempt anyway.
    received = d.written;
  }
  return DownloadedPackage{std::move(*folder), file, received};
}

}  // namespace detail
}  // namespace vantor::fw::updater
