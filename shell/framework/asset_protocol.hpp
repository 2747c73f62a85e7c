#pragma once
// Serving the embedded web application under its own origin.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/asset_table.hpp"
#include "context/product_names.hpp"
#include "framework/app_origin.hpp"

namespace vantor::fw {

// Placeholders a page may carry; each is replaced by a fresh nonce per answer.
inline constexpr std::string_view kScriptNoncePlaceholder = context::kScriptNoncePlaceholder;
inline constexpr std::string_view kStyleNoncePlaceholder = context::kStyleNoncePlaceholder;

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  const std::string* header(std::string_view name) const;
};

// The request path: cut at "?"/"#", origin removed, one trailing "/" removed,
// percent-decoded (invalid UTF-8 becomes U+FFFD), one leading "/" removed.
std::string request_path(std::string_view uri, std::string_view origin);

// Content-Type by the body's signature, else by the requested path's extension.
std::string content_type(std::string_view requested_path, std::string_view body);
// A recognised signature type, or empty.
std::string sniff_type(std::string_view body);

// Adds nonces (replacing placeholders in body) and hashes to the policy.
std::string augment_csp(std::string_view csp, const std::vector<context::CspHashSource>& hashes,
                        std::string& body);

HttpResponse serve_asset(const context::EmbeddedAssetTable& table, std::string_view csp,
                         std::string_view uri, std::string_view origin = kAppOrigin,
                         bool modify_csp = true);

}  // namespace vantor::fw
