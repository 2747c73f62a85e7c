/*
 * Reads, checks and rewrites config.json, which holds an optional API endpoint and an optional
 * boot-tracing flag. load_desktop_config never fails: a missing file, a read error or a parse
 * error each end up in fields of the status that to_json hands to the page. set_desktop_api_url
 * checks the new URL and asks confirm when it differs from the stored one. It then keeps only
 * debugBoot from the old file, writes a uniquely named temporary sibling, flushes it to disk and
 * renames it over config.json. The parser accepts an object or a two-element array.
 */
#include "src/desktop_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "framework/fd.hpp"
#include "framework/fd_io.hpp"
#include "framework/paths.hpp"
#include "src/confirm_dialog.hpp"
#include "src/json_reader.hpp"
#include "src/temp_file.hpp"
#include "src/url.hpp"
#include "src/utf8_text.hpp"

namespace vantor {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The expected shape as named in parse errors.
constexpr const char* kExpecting = "struct DesktopConfigFile";

using fw::errno_text;

// True whenever stat succeeds, so a file that exists but cannot be opened still counts as existing
// and its read error is reported.
bool metadata_readable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Reads to end of file, retrying a read interrupted by a signal; text that is not valid UTF-8 is
// refused, not repaired.
fw::Result<std::string> read_text_file(const fs::path& path) {
  fw::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fw::err(errno_text(errno));
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fw::err(errno_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (!utf8::is_valid(text)) return fw::err("the file is not valid UTF-8 text");
  return text;
}

// A member that may be missing or null; anything but `ok(value)` is a type error.
template <class Check>
fw::Status optional_member(const Json& value, const char* key, const char* expected, Check ok) {
  // Missing members reach here as a null value, so absent and null are treated alike.
  if (value.is_null() || ok(value)) return {};
  return fw::err(std::string("invalid type for ") + key + ": expected " + expected + " or null, found " +
                 json_type_phrase(value));
}

// The endpoint goes through url_for_confirmation so that hidden characters and a punycode host are
// spelled out to the user.
std::string confirm_message(const std::string& url) {
  return "Vantor will send your signed-in account credentials and workspace data to:\n\n" +
         url_for_confirmation(url) +
         "\n\nOnly continue if you configured this endpoint yourself.";
}

}  // namespace

// Every key is always present; an absent URL or parse error is written as JSON null.
Json to_json(const DesktopConfigStatus& s) {
  Json j;
  j["path"] = s.path;
  j["exists"] = s.exists;
  j["apiUrl"] = s.api_url ? Json(*s.api_url) : Json(nullptr);
  j["debugBoot"] = s.debug_boot;
  j["devMode"] = s.dev_mode;
  j["parseError"] = s.parse_error ? Json(*s.parse_error) : Json(nullptr);
  return j;
}

std::optional<fs::path> desktop_config_path() {
  auto dir = fw::app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "config.json";
}

std::optional<std::string> is_valid_api_url(std::string_view raw) {
  const std::string text = utf8::to_valid(raw);
  std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) return std::nullopt;
  const auto parsed = url::parse(trimmed);
  if (!parsed) return std::nullopt;
  if (parsed->scheme != "http" && parsed->scheme != "https") return std::nullopt;
  if (!parsed->host || parsed->host->empty()) return std::nullopt;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  return std::string(trimmed);
}

fw::Result<DesktopConfigFile> parse_desktop_config(std::string_view text) {
  auto parsed = parse_json_strict(text, {"apiUrl", "debugBoot"});
  if (!parsed) return std::move(parsed).take_error();
  const Json& j = *parsed;
  const Json null_value;
  const Json* api_url = &null_value;
  const Json* debug_boot = &null_value;
  if (j.is_object()) {
    if (auto it = j.find("apiUrl"); it != j.end()) api_url = &*it;
    if (auto it = j.find("debugBoot"); it != j.end()) debug_boot = &*it;
  } else if (j.is_array()) {
    // The array form is positional, [apiUrl, debugBoot]; three elements give "invalid length 3,
    // expected struct DesktopConfigFile with 2 elements".
    if (j.size() != 2) {
      return fw::err("invalid length " + std::to_string(j.size()) + ", expected " + kExpecting +
                     " with 2 elements");
    }
    api_url = &j[0];
    debug_boot = &j[1];
  } else {
    return fw::err(std::string("invalid type: expected ") + kExpecting + ", found " + json_type_phrase(j));
  }
  if (auto st = optional_member(*api_url, "apiUrl", "a string", [](const Json& v) { return v.is_string(); });
      !st) {
    return std::move(st).take_error();
  }
  if (auto st = optional_member(*debug_boot, "debugBoot", "a boolean",
                                [](const Json& v) { return v.is_boolean(); });
      !st) {
    return std::move(st).take_error();
  }
  DesktopConfigFile config;
  // A null member leaves its field empty, so write_desktop_config_json later leaves that key out.
  if (api_url->is_string()) config.api_url = api_url->get<std::string>();
  if (debug_boot->is_boolean()) config.debug_boot = debug_boot->get<bool>();
  return config;
}

fw::Result<std::string> write_desktop_config_json(const DesktopConfigFile& config) {
  Json j = Json::object();
  if (config.api_url) j["apiUrl"] = *config.api_url;
  if (config.debug_boot) j["debugBoot"] = *config.debug_boot;
  // nlohmann's dump throws on a string that is not valid UTF-8; that becomes an error instead of
  // an exception.
  try {
    return j.dump(2);
  } catch (const Json::exception& e) {
    return fw::err(e.what());
  }
}

DesktopConfigStatus load_desktop_config(const fs::path& path) {
  DesktopConfigStatus status;
  status.path = utf8::path_text(path);
  // Only a development build may use a development endpoint; this build is a release.
  status.dev_mode = false;
  if (!metadata_readable(path)) return status;
  status.exists = true;
  auto text = read_text_file(path);
  if (!text) {
    status.parse_error = "Could not read config.json: " + text.error();
    return status;
  }
  const std::string_view trimmed = utf8::trim(*text);
  // A file that is empty or holds only whitespace counts as existing but sets nothing, and it is
  // not treated as an error.
  if (trimmed.empty()) return status;
  auto config = parse_desktop_config(trimmed);
  if (!config) {
    status.parse_error = "Could not parse config.json: " + config.error();
    return status;
  }
  // A stored URL that fails the check shows as null instead of a parse error.
  if (config->api_url) status.api_url = is_valid_api_url(*config->api_url);
  status.debug_boot = config->debug_boot.value_or(false);
  return status;
}

fw::Status set_desktop_api_url(const fs::path& path, const std::optional<std::string>& api_url,
                               const ConfirmFn& confirm, const std::function<uint64_t()>& clock) {
  std::optional<std::string> normalized;
  if (api_url) {
    normalized = is_valid_api_url(*api_url);
    if (!normalized) return fw::err("Invalid API URL: expected an http(s) URL with a host");
    // The new endpoint receives the user's credentials: a change needs consent.
    if (load_desktop_config(path).api_url != normalized) {
      const bool confirmed = confirm && confirm("Change Vantor API endpoint?", confirm_message(*normalized),
                                                "Change endpoint", "Keep current");
      if (!confirmed) return fw::err("API endpoint change was not confirmed");
    }
  }
  // The clock is read only after the dialog, which may stay open for a long time.
  const uint64_t ms = clock();

  // Only debugBoot survives from the old file.
  std::optional<bool> debug_boot;
  // Unlike loading, a read or parse failure stops the write, so a file that cannot be read or
  // parsed is left as it is and not overwritten.
  if (metadata_readable(path)) {
    auto text = read_text_file(path);
    if (!text) return std::move(text).take_error();
    const std::string_view trimmed = utf8::trim(*text);
    if (!trimmed.empty()) {
      auto old = parse_desktop_config(trimmed);
      if (!old) return fw::err("Could not parse config.json: " + old.error());
      debug_boot = old->debug_boot;
    }
  }

  DesktopConfigFile next;
  next.debug_boot = debug_boot;
  if (normalized) {
    if (!is_valid_api_url(*normalized)) return fw::err("Desktop API URL must be a valid HTTP or HTTPS URL");
    next.api_url = normalized;
  }

  const fs::path parent = path.parent_path();
  // A bare file name has no folder to create or rename within.
  if (parent.empty()) return fw::err("Desktop config path must have a parent directory");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fw::err(ec.message());

  auto json = write_desktop_config_json(next);
  if (!json) return fw::err("Could not serialize config.json: " + json.error());
  *json += '\n';

  // The temporary file sits beside the target so the rename stays on one file system.
  auto temp = create_unique_temp_file(path, ms);
  if (!temp) return std::move(temp).take_error();
  // The errno value is captured by the caller before unlink can change it.
  auto fail = [&](int e) -> fw::Status {
    ::unlink(temp->path.c_str());
    temp->fd.reset();
    return fw::err(errno_text(e));
  };
  if (auto st = fw::write_all(temp->fd.get(), *json); !st) {
    ::unlink(temp->path.c_str());
    return st;
  }
  // Flushing before the rename means the new name only ever points at contents already on disk.
  if (::fsync(temp->fd.get()) != 0) return fail(errno);
  temp->fd.reset();
  // The rename replaces the old file in one step; if it fails, config.json keeps its old bytes.
  if (::rename(temp->path.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace vantor
