#pragma once
// Opening links, paths and browsers outside the application, and finding the browsers.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"

namespace vantor::links {

struct KnownBrowser {
  const char* id;
  const char* label;
  const char* executable;
};
extern const KnownBrowser kKnownBrowsers[6];

// Schemes the custom-scheme command always refuses.
extern const char* const kBlockedUrlSchemes[9];

struct InstalledBrowser {
  std::string id;
  std::string label;
  std::string open_with;  // the bare executable name
};

// Looks each known browser up on PATH as it is now; nothing is cached.
std::vector<InstalledBrowser> detect_installed_browsers();
std::vector<std::string> into_browser_list(const std::vector<InstalledBrowser>& browsers);
nlohmann::ordered_json browsers_json(const std::vector<InstalledBrowser>& browsers);

// The error text for a process that did not end with status 0 (a waitpid status).
std::string describe_exit_status(std::string_view label, int wait_status);

// Starts program (looked up on PATH) with one argument, the standard streams and no other
// descriptor, and waits at most `bound` for its end. A process still running then is
// reaped in the background and counts as success: an opener or browser that stays in the
// foreground must not hold the caller. Errors: the system error's text, or the exit status
// text under `label`.
fw::Status run_process(const std::string& program, const std::string& argument,
                       std::string_view label, std::chrono::milliseconds bound);

// Trims Unicode white space at both ends.
std::string trim(std::string_view s);

// What the commands need from the rest of the shell, injectable for tests.
struct Environment {
  // Runs program with one argument; defaults to run_process with `wait_bound`.
  std::function<fw::Status(const std::string& program, const std::string& argument,
                           std::string_view label)>
      run;
  // The native confirmation dialog: title, message, confirm label, cancel label.
  std::function<bool(const std::string&, const std::string&, const std::string&,
                     const std::string&)>
      confirm;
  // The allowed-roots check of a path (takes the roots lock itself).
  std::function<fw::Status(const std::string& path)> check_path_allowed;
  // The native log: level, area, message, detail.
  std::function<void(std::string_view, std::string_view, std::string_view, std::string_view)> log;
  std::chrono::milliseconds wait_bound{3000};
};

// Fills the parts left empty with the real ones (process start, native log). confirm and
// check_path_allowed have no default: left empty they refuse.
Environment with_defaults(Environment env);

fw::Status open_external_url(const std::string& url, const std::optional<std::string>& app,
                             const Environment& env);
fw::Status open_custom_scheme_url(const std::string& url, const Environment& env);
fw::Status open_path_in_file_manager(const std::string& path, const Environment& env);

}  // namespace vantor::links
