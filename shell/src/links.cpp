/*
 * Opens links and paths outside the app, through xdg-open or a detected browser, after checks.
 * Environment supplies the run, log, confirm and check_path_allowed callbacks; with_defaults fills
 * a missing run or log with the real bounded process runner and the native log. open_external_url
 * accepts only web schemes and, when a browser is named, only one that detect_installed_browsers
 * finds on PATH. open_custom_scheme_url takes the other schemes except a blocked list, and only
 * after the user confirms; open_path_in_file_manager needs a roots check first.
 */
#include "src/links.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <glib.h>

#include "framework/process.hpp"
#include "src/confirm_dialog.hpp"
#include "src/log_redaction.hpp"
#include "src/native_log.hpp"
#include "src/url.hpp"
#include "src/utf8_text.hpp"

namespace vantor::links {

// Each row gives an id, a label and the executable name; that name is both what is searched for on
// PATH and what a caller must pass as the app to open a link with.
const KnownBrowser kKnownBrowsers[6] = {
    {"firefox", "Firefox", "firefox"},
    {"chrome", "Google Chrome", "google-chrome"},
    {"chromium", "Chromium", "chromium"},
    {"brave", "Brave", "brave-browser"},
    {"edge", "Microsoft Edge", "microsoft-edge"},
    {"vivaldi", "Vivaldi", "vivaldi"},
};

// Refused by open_custom_scheme_url before any confirmation is asked; compared by exact string
// equality with the parsed scheme.
const char* const kBlockedUrlSchemes[9] = {"javascript", "data",         "file",
                                           "vbscript",   "about",        "ms-msdt",
                                           "search-ms",  "ms-officecmd", "shell"};

namespace {

// These go only through open_external_url; open_custom_scheme_url refuses them, so each scheme has
// one route out.
bool is_web_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

bool is_blocked_scheme(std::string_view s) {
  return std::find(std::begin(kBlockedUrlSchemes), std::end(kBlockedUrlSchemes), s) !=
         std::end(kBlockedUrlSchemes);
}

}  // namespace

std::vector<InstalledBrowser> detect_installed_browsers() {
  std::vector<InstalledBrowser> found;
  for (const auto& row : kKnownBrowsers) {
    // PATH is read again for each row; when it is unset no browser is found.
    const char* path = std::getenv("PATH");
    if (path == nullptr) continue;
    std::string_view dirs(path);
    size_t start = 0;
    for (;;) {
      // An empty PATH entry gives an empty dir, so the candidate is the bare name, looked up from
      // the working directory. For example "/usr/bin::/bin" checks "/usr/bin/firefox", "firefox",
      // then "/bin/firefox".
      size_t end = dirs.find(':', start);
      std::string_view dir = dirs.substr(start, end == std::string_view::npos ? dirs.npos : end - start);
      // Any entry counts, whatever its type or mode; a dangling link does not.
      std::string candidate = (std::filesystem::path(dir) / row.executable).string();
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0) {
        found.push_back({row.id, row.label, row.executable});
        // The first directory holding the name wins, so each browser appears at most once, in
        // table order.
        break;
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return found;
}

std::vector<std::string> into_browser_list(const std::vector<InstalledBrowser>& browsers) {
  std::vector<std::string> names;
  // Only the executable names: open_external_url matches the trimmed app argument against these.
  for (const auto& b : browsers) names.push_back(b.open_with);
  return names;
}

nlohmann::ordered_json browsers_json(const std::vector<InstalledBrowser>& browsers) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& b : browsers) {
    nlohmann::ordered_json o;
    o["id"] = b.id;
    o["label"] = b.label;
    o["open_with"] = b.open_with;
    out.push_back(std::move(o));
  }
  return out;
}

std::string describe_exit_status(std::string_view label, int wait_status) {
  // A normal exit reports its code; any other status, such as death by a signal, reads as
  // terminated.
  if (WIFEXITED(wait_status)) {
    return std::string(label) + " exited with status code " +
           std::to_string(WEXITSTATUS(wait_status)) + ".";
  }
  return std::string(label) + " terminated before it finished.";
}

fw::Status run_process(const std::string& program, const std::string& argument,
                       std::string_view label, std::chrono::milliseconds bound) {
  auto child = fw::process::Child::start({program, argument}, fw::process::Streams::Inherited);
  if (!child) return fw::err(child.error());
  // An error while waiting fails the run; an empty result means the bound passed with the child
  // still running.
  auto waited = child->wait_for(bound);
  if (!waited) return fw::err(waited.error());
  // Still in the foreground (a browser that was not running yet): it runs on, reaped in
  // the background.
  if (!waited->has_value()) return {};
  const int status = **waited;
  // Only an exit with code 0 counts as success.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fw::err(describe_exit_status(label, status));
}

std::string trim(std::string_view s) {
  if (!utf8::is_valid(s) || s.find('\0') != std::string_view::npos) {
    // Not text, or text holding a NUL: only ASCII white space can be trimmed safely.
    const char* begin = s.data();
    const char* end = s.data() + s.size();
    while (begin < end && g_ascii_isspace(*begin)) ++begin;
    while (end > begin && g_ascii_isspace(end[-1])) --end;
    return std::string(begin, end);
  }
  return std::string(utf8::trim(s));
}

Environment with_defaults(Environment env) {
  if (!env.run) {
    // wait_bound is copied into the runner as it is built, so a later change to the returned
    // env.wait_bound does not change it; a supplied run or log is kept as given.
    auto bound = env.wait_bound;
    env.run = [bound](const std::string& program, const std::string& argument,
                      std::string_view label) { return run_process(program, argument, label, bound); };
  }
  if (!env.log) {
    env.log = [](std::string_view level, std::string_view area, std::string_view message,
                 std::string_view detail) { append_native_log(level, area, message, detail); };
  }
  return env;
}

fw::Status open_external_url(const std::string& url, const std::optional<std::string>& app,
                             const Environment& env) {
  // The URL is redacted whole: a query with spaces in it must not leave a piece behind.
  const std::string shown = redact_log_url(url);
  // Logs every failure with the redacted URL, then returns the error text unchanged.
  auto fail = [&](const std::string& error) -> fw::Status {
    env.log("error", "external-url", "Failed to open external URL", shown + " — " + error);
    return fw::err(error);
  };
  auto parsed = url::parse_with_reason(url);
  if (!parsed) return fail("Desktop URL is invalid: " + parsed.error());
  if (!is_web_scheme(parsed->scheme)) {
    return fail("Vantor only opens http, https, mailto, and tel URLs externally. "
                "Received unsupported scheme: " + parsed->scheme);
  }
  // What gets opened is the parser's href, not the caller's text.
  const std::string href = parsed->href();
  // An app that trims to nothing means xdg-open, as when no app is given.
  const std::string browser = app ? trim(*app) : std::string();

  fw::Status opened;
  if (browser.empty()) {
    opened = env.run("xdg-open", href, "xdg-open");
  } else {
    // Detection runs on every call, and the match is exact: "firefox" passes while "Firefox" or
    // "/usr/bin/firefox" fails.
    const auto names = into_browser_list(detect_installed_browsers());
    if (std::find(names.begin(), names.end(), browser) == names.end()) {
      return fail("Vantor will only open links with a detected browser. \"" + browser +
                  "\" is not a recognised installed browser.");
    }
    opened = env.run(browser, href, "custom browser");
  }
  if (!opened) return fail(opened.error());
  env.log("info", "external-url", "Opened external URL",
          browser.empty() ? shown : shown + " via " + browser);
  return {};
}

fw::Status open_custom_scheme_url(const std::string& url, const Environment& env) {
  auto parsed = url::parse_with_reason(url);
  if (!parsed) return fw::err("URL is invalid: " + parsed.error());
  const std::string& scheme = parsed->scheme;
  // Refused here so web links always pass the scheme and browser checks of open_external_url.
  if (is_web_scheme(scheme)) {
    return fw::err("Vantor opens " + scheme +
                   " links with tauri_open_external_url, not the custom-scheme command.");
  }
  if (is_blocked_scheme(scheme)) return fw::err("Vantor does not open " + scheme + ": links externally.");

  // The user consents to the text the opener receives, not to the page's spelling of it.
  const std::string href = parsed->href();
  const std::string message =
      "Vantor will hand this link to whatever app is registered for \u201C" + scheme +
      ":\u201D links on this device:\n\n" + url_for_confirmation(href) +
      "\n\nOnly continue if you trust where this link came from.";
  // Without a confirm callback the answer counts as no, and nothing opens.
  const bool confirmed =
      env.confirm && env.confirm("Open link with another app?", message, "Open link", "Don\u2019t open");
  if (!confirmed) return fw::err("Custom-scheme link open was not confirmed");

  auto opened = env.run("xdg-open", href, "xdg-open");
  if (!opened) {
    // The log shows the caller's URL redacted, while xdg-open was given the parsed href.
    env.log("error", "external-url", "Failed to open custom-scheme URL",
            redact_log_url(url) + " — " + opened.error());
    return opened;
  }
  env.log("info", "external-url", "Opened custom-scheme URL", redact_log_url(url));
  return {};
}

fw::Status open_path_in_file_manager(const std::string& path, const Environment& env) {
  // Without a roots check nothing may be opened.
  if (!env.check_path_allowed) {
    return fw::err("Desktop file path is outside the selected Vantor folder roots.");
  }
  // A refused path returns the check's status as it is, without logging.
  if (auto allowed = env.check_path_allowed(path); !allowed) return allowed;

  auto fail = [&](const std::string& error) -> fw::Status {
    env.log("error", "paths", "Failed to open path in file manager", path + " — " + error);
    return fw::err(error);
  };
  struct stat st;
  // A path holding a NUL would be cut short at it by stat, so it counts as missing; stat follows
  // links, so a dangling link fails too.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
    return fail("Desktop path does not exist.");
  }
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  // When canonical fails the path goes to xdg-open as given; otherwise links and relative parts
  // are resolved first.
  const std::string target = ec ? path : canonical.string();

  auto opened = env.run("xdg-open", target, "xdg-open");
  if (!opened) return fail(opened.error());
  // The log keeps the path as given, not the resolved target.
  env.log("info", "paths", "Opened path in file manager", path);
  return {};
}

}  // namespace vantor::links
