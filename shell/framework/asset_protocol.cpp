/*
 * Answers requests for the embedded web application from an asset table. serve_asset turns the URI
 * into a path with request_path, tries a few table keys in order and fills an HttpResponse. Its
 * Content-Type comes from content_type, which prefers a body signature found by sniff_type over
 * the path's extension. HTML answers also get a Content-Security-Policy: augment_csp swaps each
 * nonce placeholder in the body for a fresh random number and adds those nonces, plus the table's
 * hashes for that page, to script-src and style-src.
 */
#include "framework/asset_protocol.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>

#include "framework/text.hpp"

namespace vantor::fw {

// Compares names case-insensitively and returns the first match, or null; the pointer points into
// headers and is invalidated if that vector reallocates.
const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  }
  return nullptr;
}

// A URI outside origin leaves rest empty, so the result is empty and serve_asset falls back to
// index.html. Example: origin O and uri "O/docs/a%20b/?q=1" give "/docs/a%20b/", then
// "/docs/a%20b", decoded "/docs/a b", returned as "docs/a b".
std::string request_path(std::string_view uri, std::string_view origin) {
  uri = uri.substr(0, uri.find_first_of("?#"));
  std::string_view rest;
  if (starts_with(uri, origin)) rest = uri.substr(origin.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string path = utf8_lossy(percent_decode_bytes(rest));
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

// Tests a fixed list of signatures in order, at offset 0 or a few at 4 or 8, so the first hit
// wins; has() checks the length first, so a short body matches nothing.
std::string sniff_type(std::string_view b) {
  const auto has = [&](size_t off, std::string_view sig) { return b.size() >= off + sig.size() && b.substr(off, sig.size()) == sig; };
  if (has(0, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (has(0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (has(0, "GIF87a") || has(0, "GIF89a")) return "image/gif";
  if (has(0, "RIFF") && has(8, "WEBP")) return "image/webp";
  // The length is passed explicitly because these signatures contain NUL bytes, which would end a
  // string_view built from the bare literal.
  if (has(0, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (has(0, "wOFF") || has(0, "wOF2")) return "application/font-woff";
  if (has(0, std::string_view("\x00\x01\x00\x00\x00", 5)) || has(0, "OTTO")) return "application/font-sfnt";
  if (has(0, "%PDF-")) return "application/pdf";
  if (has(0, std::string_view("\x00" "asm", 4))) return "application/wasm";
  if (has(0, "PK\x03\x04")) return "application/zip";
  if (has(0, "\x1f\x8b")) return "application/gzip";
  if (has(4, "ftyp")) return "video/mp4";
  if (b.size() >= 14 && strncasecmp(b.data(), "<!DOCTYPE html", 14) == 0) return "text/html";
  return {};
}

// For .svg paths the extension alone decides. The extension is the text after the last dot, or the
// whole path without one, matched case-sensitively, and anything unlisted gives text/html.
// Example: a request for "about" served from "/about.html" is text/html unless its body has a
// known signature.
std::string content_type(std::string_view path, std::string_view body) {
  if (!ends_with(path, ".svg")) {
    std::string sniffed = sniff_type(body);
    if (!sniffed.empty() && sniffed != "text/plain") return sniffed;
  }
  const size_t dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static const std::map<std::string_view, std::string_view> kByExtension = {
      {"bin", "application/octet-stream"}, {"css", "text/css"}, {"less", "text/css"},
      {"sass", "text/css"}, {"styl", "text/css"}, {"csv", "text/csv"}, {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"}, {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"json", "application/json"}, {"jsonld", "application/ld+json"}, {"mp4", "video/mp4"},
      {"rtf", "application/rtf"}, {"svg", "image/svg+xml"}, {"txt", "text/plain"}};
  const auto it = kByExtension.find(ext);
  return std::string(it == kByExtension.end() ? "text/html" : it->second);
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits on single spaces and drops empty words, so runs of spaces collapse; tabs inside a
// directive stay within a word.
std::vector<std::string> split_sources(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t sp = s.find(' ', start);
    std::string_view w = s.substr(start, sp == std::string_view::npos ? s.npos : sp - start);
    if (!w.empty()) out.emplace_back(w);
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return out;
}

// Each occurrence, left to right, gets its own nonce, the decimal text of a random 64-bit number
// from libsodium; scanning resumes after the inserted digits.
std::vector<std::string> replace_nonces(std::string& body, std::string_view placeholder) {
  std::vector<std::string> nonces;
  size_t pos = 0;
  while ((pos = body.find(placeholder, pos)) != std::string::npos) {
    uint64_t n;
    randombytes_buf(&n, sizeof n);
    std::string text = std::to_string(n);
    body.replace(pos, placeholder.size(), text);
    pos += text.size();
    nonces.push_back(std::move(text));
  }
  return nonces;
}

}  // namespace

// For script-src and style-src in turn, placeholders are replaced first. A kind with no nonces and
// no hashes leaves its directive as it was; otherwise 'self' is added once, then each 'nonce-N'
// and hash. Example: "default-src 'none'" with one script placeholder gives "default-src 'none';
// script-src 'self' 'nonce-N'".
std::string augment_csp(std::string_view csp, const std::vector<context::CspHashSource>& hashes,
                        std::string& body) {
  // Directives keep the configured order; a directive created here goes last.
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  size_t start = 0;
  while (start <= csp.size()) {
    const size_t semi = csp.find(';', start);
    std::string_view part = trim(csp.substr(start, semi == std::string_view::npos ? csp.npos : semi - start));
    if (!part.empty()) {
      auto words = split_sources(part);
      // part is trimmed and non-empty, so its first word is non-empty and becomes the directive
      // name.
      std::string name = words.front();
      words.erase(words.begin());
      directives.emplace_back(std::move(name), std::move(words));
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  for (const auto& spec : {std::tuple{std::string("script-src"), context::HashKind::Script, kScriptNoncePlaceholder},
                           std::tuple{std::string("style-src"), context::HashKind::Style, kStyleNoncePlaceholder}}) {
    const std::string& directive = std::get<0>(spec);
    const context::HashKind kind = std::get<1>(spec);
    const std::string_view placeholder = std::get<2>(spec);
    const auto nonces = replace_nonces(body, placeholder);
    std::vector<std::string_view> list;
    for (const auto& h : hashes) {
      if (h.kind == kind) list.push_back(h.text);
    }
    if (nonces.empty() && list.empty()) continue;
    auto it = std::find_if(directives.begin(), directives.end(), [&](auto& d) { return d.first == directive; });
    if (it == directives.end()) {
      directives.emplace_back(directive, std::vector<std::string>{});
      it = std::prev(directives.end());
    }
    auto& sources = it->second;
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
    for (const auto& n : nonces) sources.push_back("'nonce-" + n + "'");
    for (const auto& h : list) sources.emplace_back(h);
  }
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// Keys are tried as path, path.html, path/index.html, then index.html, each with a leading '/', so
// an unknown path gets the index page; only when that is missing too does it answer 500 with a
// plain-text message. Example: "docs" tries "/docs", "/docs.html", "/docs/index.html",
// "/index.html".
HttpResponse serve_asset(const context::EmbeddedAssetTable& table, std::string_view csp,
                         std::string_view uri, std::string_view origin, bool modify_csp) {
  std::string path = request_path(uri, origin);
  if (path.empty()) path = "index.html";
  std::string found_key;
  std::optional<std::string> bytes;
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    std::string key = candidate.front() == '/' ? candidate : "/" + candidate;
    bytes = table.get_asset(key);
    if (bytes) {
      found_key = std::move(key);
      break;
    }
  }
  HttpResponse r;
  if (!bytes) {
    r.status = 500;
    r.headers = {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", std::string(origin)}};
    r.body = "asset not found: " + path;
    return r;
  }
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  // HTML is decided by the key found, not the one asked for, so a fallback to index.html is
  // decoded as text and gets the policy.
  if (ends_with(found_key, ".html")) {
    r.body = utf8_lossy(*bytes);
    std::string policy = std::string(csp);
    // Without modify_csp the configured policy is sent as is and the placeholders stay in the
    // body.
    if (modify_csp) policy = augment_csp(csp, table.csp_hashes(found_key), r.body);
    r.headers.emplace_back("Content-Type", content_type(path, r.body));
    r.headers.emplace_back("Content-Security-Policy", std::move(policy));
  } else {
    r.body = std::move(*bytes);
    r.headers.emplace_back("Content-Type", content_type(path, r.body));
  }
  return r;
}

}  // namespace vantor::fw
