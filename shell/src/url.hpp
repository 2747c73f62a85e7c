#pragma once
// URL parsing after the WHATWG URL Standard: parse, serialise, query strings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/result.hpp"

namespace vantor::url {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised host (IPv6 in brackets); none for opaque or file-less
  std::optional<uint16_t> port;     // none for the scheme's default port
  bool opaque_path = false;
  std::vector<std::string> path;    // segments, or one opaque path text when opaque_path
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  std::string pathname() const;  // serialised path
  std::string href() const;      // the URL serialiser's output
};

// Parses input (with an optional base); nothing on failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The same, with the reason of a failure ("relative URL without a base", "empty host",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "invalid international domain name").
fw::Result<Url> parse_with_reason(std::string_view input, const Url* base = nullptr);

// application/x-www-form-urlencoded parsing (invalid UTF-8 becomes U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// Replaces every invalid UTF-8 sequence with U+FFFD (maximal subparts, as decoders do).
std::string utf8_repair(std::string_view bytes);

// Percent-decodes bytes ("%zz" left as is); the result may not be valid UTF-8.
std::string percent_decode(std::string_view input);

}  // namespace vantor::url
