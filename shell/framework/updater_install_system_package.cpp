// Installing a deb or rpm: its version checked first, then dpkg or rpm as administrator,
// through pkexec or else a password prompt that feeds sudo. Every program comes from the
// system's folders, and every one of them reads the sealed copy.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/process.hpp"
#include "framework/updater_parts.hpp"

namespace vantor::fw::updater {
namespace {

// A tool run to its end, its output read back. A failure to start it or to talk to
// it keeps the texts the updater has always reported.
Result<process::Output> run_tool(const std::vector<std::string>& argv, std::optional<std::string_view> input) {
  auto child =
      process::Child::start(argv, input ? process::Streams::CapturedWithInput : process::Streams::Captured);
  if (!child) {
    return err(argv[0] + " could not be started: Failed to execute child process \u201C" + argv[0] + "\u201D (" +
               child.error() + ")");
  }
  auto output = child->communicate(input);
  if (!output) return err(argv[0] + " failed: " + output.error());
  return output;
}

std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const size_t nl = text.find_last_of('\n');
  if (nl != std::string_view::npos) text.remove_prefix(nl + 1);
  return std::string(text);
}

Status install_failure(const std::string& program, const process::Output& r) {
  std::string text = program + " failed to install the update (exit status " + std::to_string(r.exit_status) + ")";
  if (const std::string tail = last_line(r.err); !tail.empty()) text += ": " + tail;
  return err(text);
}

// The password from a zenity or kdialog prompt, or the reason there is none.
Result<std::string> prompt_password(const UpdaterState& s) {
  const std::string& name = s.product_name;
  const std::string title = name.empty() ? "Update" : name + " update";
  const std::string reason =
      (name.empty() ? std::string("This application") : name) + " needs administrator rights to install the update.";
  std::vector<std::string> argv;
  if (auto zenity = find_program(s.program_folders, "zenity")) {
    argv = {*zenity, "--password", "--title=" + title};
  } else if (auto kdialog = find_program(s.program_folders, "kdialog")) {
    argv = {*kdialog, "--title", title, "--password", reason};
  } else {
    return err("Administrator rights are needed to install the update, but neither pkexec, zenity nor kdialog "
               "is available.");
  }
  auto r = run_tool(argv, std::nullopt);
  if (!r) return std::move(r).take_error();
  std::string password = std::move(r->out);
  if (r->exit_status != 0) {
    sodium_memzero(password.data(), password.size());
    return err("Administrator authentication was cancelled.");
  }
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return password;
}

// Runs `command` (absolute program first) as administrator.
Status run_privileged(const UpdaterState& s, const std::vector<std::string>& command) {
  if (auto pkexec = find_program(s.program_folders, "pkexec")) {
    std::vector<std::string> argv = {*pkexec};
    argv.insert(argv.end(), command.begin(), command.end());
    auto r = run_tool(argv, std::nullopt);
    if (!r) return std::move(r).take_error();
    // pkexec: 126 when the dialog was dismissed, 127 when not authorised.
    if (r->exit_status == 126 || r->exit_status == 127) {
      return err("Administrator authentication was refused or cancelled.");
    }
    if (r->exit_status != 0) return install_failure(command[0], *r);
    return {};
  }
  auto password = prompt_password(s);
  if (!password) return std::move(password).take_error();
  auto sudo = find_program(s.program_folders, "sudo");
  if (!sudo) {
    sodium_memzero(password->data(), password->size());
    return err("Administrator rights are needed to install the update, but sudo is not available.");
  }
  // The password goes to sudo on its standard input only; -k ignores cached credentials.
  std::vector<std::string> argv = {*sudo, "-S", "-k", "-p", ""};
  argv.insert(argv.end(), command.begin(), command.end());
  std::string input = *password + "\n";
  sodium_memzero(password->data(), password->size());
  auto r = run_tool(argv, input);
  sodium_memzero(input.data(), input.size());
  if (!r) return std::move(r).take_error();
  if (r->exit_status != 0) return install_failure(command[0], *r);
  return {};
}

}  // namespace

std::vector<std::filesystem::path> system_program_folders() { return {"/usr/bin", "/usr/sbin", "/bin", "/sbin"}; }

std::optional<std::filesystem::path> find_program(const std::vector<std::filesystem::path>& folders,
                                                  std::string_view name) {
  for (const auto& folder : folders) {
    std::filesystem::path candidate = folder / name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

namespace detail {

// The feed's version is not signed, the package is: a deb or rpm is installed only
// when the version it holds is the announced one, so a server cannot hand over
// another signed release (an older one, or the running one again) in its place.
Status check_package_version(const UpdaterState& s, const SemVer& announced, const SealedPackage& package) {
  if (s.bundle_kind != BundleKind::Deb && s.bundle_kind != BundleKind::Rpm) return {};
  const bool deb = s.bundle_kind == BundleKind::Deb;
  const char* tool = deb ? "dpkg-deb" : "rpm";
  auto program = find_program(s.program_folders, tool);
  if (!program) return err(std::string(tool) + " was not found, so the update package's version cannot be checked.");
  std::vector<std::string> argv =
      deb ? std::vector<std::string>{*program, "-f", package.path(), "Version"}
          : std::vector<std::string>{*program, "-qp", "--queryformat", "%|EPOCH?{%{EPOCH}:}:{}|%{VERSION}-%{RELEASE}",
                                     package.path()};
  auto r = run_tool(argv, std::nullopt);
  if (!r) return std::move(r).take_error();
  if (r->exit_status != 0) {
    std::string text = "The update package's version could not be read";
    if (const std::string tail = last_line(r->err); !tail.empty()) text += ": " + tail;
    return err(text);
  }
  std::string_view text = r->out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  const auto version = parse_package_version(text);
  if (!version) {
    return err("The update package's version \"" + std::string(text) + "\" is not one this shell can compare.");
  }
  const auto compare = deb ? compare_deb_versions : compare_rpm_versions;
  if (compare(*version, package_version_of(announced)) != 0) {
    return err("The update package holds version " + std::string(text) + ", not the announced " +
               context::to_string(announced) + ", so it was not installed.");
  }
  if (compare(*version, package_version_of(s.current_version)) <= 0) {
    return err("The update package holds version " + std::string(text) + ", not newer than the running " +
               context::to_string(s.current_version) + ", so it was not installed.");
  }
  return {};
}

Status install_system_package(const UpdaterState& s, const char* tool, const char* mode,
                              const SealedPackage& package) {
  auto program = find_program(s.program_folders, tool);
  if (!program) return err(std::string(tool) + " was not found, so the update cannot be installed.");
  // Root opens the sealed copy by its name under /proc; the user cannot change its bytes.
  return run_privileged(s, {*program, mode, package.path()});
}

}  // namespace detail
}  // namespace vantor::fw::updater
