/*
 * Sets up curl for the updater's transfers. Curl's global state is initialised once per process.
 * Every request is held to https, on redirects too, with peer and host certificate checks. A URL
 * counts as https only when curl's own URL parser reads its scheme as such. Failure texts prefer
 * the detail curl writes into the request's error buffer.
 */
#include "framework/updater_http.hpp"

#include <mutex>

namespace vantor::fw::updater::detail {
namespace {

struct CurluDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

// call_once runs curl_global_init exactly once, even when several threads reach here together; the
// updater calls this before creating handles.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void apply_request_settings(CURL* h, const RequestDefaults& r, const std::string& url, curl_slist* headers,
                            char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The redirect protocol list is set as well, so a redirect cannot leave https even though
  // FOLLOWLOCATION is on.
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
  // Curl is told not to use signals for its timeouts, so a transfer on a worker thread does not
  // disturb the process's signal handling.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (r.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, r.ca_file->c_str());
}

// The error buffer is filled only when curl has a specific message; an empty buffer falls back to
// the generic text for the code.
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

}  // namespace vantor::fw::updater::detail
