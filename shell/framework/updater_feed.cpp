// The feed and its manifest: the feeds asked in order over https, the release they
// describe read and matched to this platform.
#include <string>
#include <string_view>
#include <vector>

#include "framework/json_parse.hpp"
#include "framework/updater.hpp"
#include "framework/updater_http.hpp"
#include "framework/updater_parts.hpp"

namespace vantor::fw::updater {
namespace {

using detail::apply_request_settings;
using detail::curl_failure;
using detail::CurlHandle;
using detail::ensure_curl;
using detail::https_url;
using detail::is_digit;
using detail::Slist;

// A feed answer is held in memory, so its body is capped at 4 MiB.
constexpr size_t kFeedBodyLimit = 4 * 1024 * 1024;

struct FeedAnswer {
  long status = 0;
  std::string body;
};

// Appends each chunk to the body string. When the total would pass 4 MiB it returns 0, curl aborts
// with a write error, and get_feed reports that as an answer too large.
size_t collect_feed(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t len = size * n;
  if (body->size() + len > kFeedBodyLimit) return 0;
  body->append(data, len);
  return len;
}

// Fetches one feed URL. Only transport failures become errors; any HTTP status, 404 included,
// comes back in the answer for check to judge.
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
  // collect_feed is the only source of a write error here, so this code means the body hit its
  // cap.
  if (rc == CURLE_WRITE_ERROR) return err("Update feed request failed: the answer is too large");
  if (rc != CURLE_OK) return err(curl_failure("Update feed request failed", rc, errbuf));
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // replaced again; replacing "a" with "aa" in "a" gives "aa" and stops.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Values are inserted as they are, without URL escaping. With no bundle kind, {{bundle_type}}
// becomes empty.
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

// Precondition: month is in 1..12, which parse_rfc3339 checks first through short-circuit
// evaluation. Gregorian leap rule: 2024 and 2000 are leap years, 1900 is not.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// Parses a strict RFC 3339 date-time: date, then T, t or a space, then time, an optional fraction,
// and Z or ±HH:MM. Nothing may follow. Ranges are checked only after the whole string has been
// read.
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
  // The fraction may have any number of digits, of which the first nine are kept and then scaled
  // to nanoseconds. ".5" gives 500000000, and ".1234567891" gives 123456789.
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
    // For example, "-05:30" gives -(5·3600 + 30·60) = -19800.
    d.offset_seconds = sign * (oh * 3600 + om * 60);
  }
  if (!s.empty()) return std::nullopt;
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month) || d.hour > 23 ||
      d.minute > 59 || d.second > 60) {
    return std::nullopt;
  }
  return d;
}

// The version is required, and every leading v is stripped, so "v1.2.3" and "vv1.2.3" both parse.
// notes and pub_date may be missing or null, but if present they must be text.
Result<Manifest> parse_manifest(std::string_view body) {
  const auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return err("the answer is not a JSON object");
  const Json& j = parsed.value();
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
  // With a platforms object, each key becomes one entry in iteration order, and a single malformed
  // entry fails the whole manifest. Otherwise url and signature are read from the top level and
  // stored under an empty key with flat set.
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

// Most specific first: with a bundle kind, "target-arch-kindname" comes before plain
// "target-arch".
std::vector<std::string> platform_keys(const UpdaterState& s) {
  const std::string base = s.target + "-" + s.arch;
  if (!s.bundle_kind) return {base};
  return {base + "-" + std::string(bundle_kind_name(*s.bundle_kind)), base};
}

// Refuses to build an updater without a public key. It also initialises curl before any transfer.
Result<Updater> Updater::make(const UpdaterState& state) {
  ensure_curl();
  if (state.pubkey.empty()) return err("The updater has no public key to verify updates with.");
  return Updater(state);
}

// Every URL is validated before any is stored, so on failure the old endpoints stay in place.
Status Updater::set_endpoints(std::vector<std::string> urls) {
  if (urls.empty()) return err("The updater needs at least one feed URL.");
  for (const auto& u : urls) {
    if (!https_url(u)) return err("Update feeds must be https URLs: " + u);
  }
  state_.endpoints = std::move(urls);
  return {};
}

// Endpoints are tried in order, and the first valid manifest wins. A 204 ends the search at once
// with no update. Other non-2xx answers are skipped without recording an error. Only the last
// transport or parse error is reported, and only if no feed succeeded.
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
  // A flat manifest has a single package, which applies whatever the platform.
  if (manifest->flat) {
    package = &manifest->platforms.front().second;
  } else {
    const auto keys = platform_keys(state_);
    // Keys form the outer loop, so the order of platform_keys decides the match, not the
    // manifest's order.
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

  // Build metadata takes part in the comparison. An equal or older release means no update.
  if (context::compare_semver_with_build(manifest->version, state_.current_version) <= 0) {
    return std::optional<PendingUpdate>();
  }
  // An update whose signature cannot verify is not offered for download.
  if (auto st = check_signature_before_download(state_, package->signature, manifest->version); !st) {
    return std::move(st).take_error();
  }
  PendingUpdate u;
  u.current_version = state_.current_version;
  u.version = manifest->version;
  u.date = manifest->pub_date;
  u.body = manifest->notes;
  u.download_url = package->url;
  u.signature = package->signature;
  // The settings travel with the update, so download_package uses the same request limits and
  // bundle kind.
  u.settings = state_;
  return std::optional<PendingUpdate>(std::move(u));
}

}  // namespace vantor::fw::updater
