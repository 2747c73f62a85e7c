#pragma once
// The updater's https transfers: the settings every request shares, and their failure texts.
#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "framework/updater.hpp"

namespace vantor::fw::updater::detail {

void ensure_curl();

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// https only, also on every redirect, with bounded redirects and stall limits.
void apply_request_settings(CURL* h, const RequestDefaults& r, const std::string& url, curl_slist* headers,
                            char* errbuf);
std::string curl_failure(std::string_view what, CURLcode rc, const char* errbuf);
bool https_url(const std::string& url);

}  // namespace vantor::fw::updater::detail
