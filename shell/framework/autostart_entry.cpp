/*
 * Keeps a login autostart entry for the program: a desktop-entry file whose Exec line runs its
 * executable with fixed arguments. AutostartPlugin finds the file from the configured name or else
 * the product name. enable writes the text of autostart_entry_text through a temporary file
 * renamed into place, disable deletes it, and is_enabled tests that it exists. invoke maps the
 * page commands to these three and answers through the call's responder.
 */
#include "framework/autostart_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "framework/fd.hpp"
#include "framework/fd_io.hpp"
#include "framework/paths.hpp"

namespace vantor::fw {
namespace fs = std::filesystem;

namespace {

// The escapes of a value of type string; applied after the Exec quoting.
std::string escape_string_value(std::string_view s) {
  // Only backslash, newline, tab and carriage return are escaped; all other bytes, including
  // non-ASCII ones, pass unchanged.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

Error errno_error(int error) { return err(errno_text(error)); }

}  // namespace

// Quotes first, then applies the value escapes, so backslashes double twice. Example: a"b% becomes
// "a\"b%%" and then "a\\"b%%"; a single backslash in arg ends up as four.
std::string quote_exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '%') {
      quoted += "%%";  // a lone % would start a field code
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return escape_string_value(quoted);
}

std::string autostart_entry_text(std::string_view name, std::string_view executable,
                                 const std::vector<std::string>& args) {
  std::string exec = quote_exec_argument(executable);
  for (const auto& a : args) exec += " " + quote_exec_argument(a);
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=" + escape_string_value(name) + "\n";
  text += "Exec=" + exec + "\n";
  text += "Terminal=false\n";
  text += "StartupNotify=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

std::optional<fs::path> autostart_entry_path(std::string_view name) {
  auto dir = xdg_dir(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"), ".config", "autostart");
  if (!dir) return std::nullopt;
  return *dir / (std::string(name) + ".desktop");
}

AutostartPlugin::AutostartPlugin(std::vector<std::string> args, std::optional<std::string> app_name)
    : args_(std::move(args)), app_name_(std::move(app_name)) {}

Result<fs::path> AutostartPlugin::entry_path(App& app) const {
  const std::string name = app_name_ ? *app_name_ : app.context().config.product_name;
  auto path = autostart_entry_path(name);
  if (!path) return err("cannot find the autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
  return *path;
}

std::string AutostartPlugin::executable(App& app) const {
  // Inside an AppImage the running file lives in a mount that is gone after logout.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && appimage[0] == '/') return appimage;
  return app.executable_path();
}

Status AutostartPlugin::enable(App& app) {
  auto path = entry_path(app);
  if (!path) return std::move(path).take_error();
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return err(ec.message());
  const std::string text = autostart_entry_text(app_name_ ? *app_name_ : app.context().config.product_name,
                                                executable(app), args_);
  // A new file renamed into place: the session never reads half an entry.
  std::string tmp = path->string() + ".XXXXXX";
  // mkostemp fills in the six X's of tmp in place, in the entry's own folder so the rename stays
  // within one file system, and creates the file with mode 0600, hence the fchmod.
  Fd fd(mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return errno_error(errno);
  Status written = write_all(fd.get(), text);
  // Each step runs only after the previous one succeeded; any failure removes the temporary file
  // and returns the first error, while success replaces an existing entry.
  if (written && fchmod(fd.get(), 0644) != 0) written = errno_error(errno);
  if (written && ::rename(tmp.c_str(), path->c_str()) != 0) written = errno_error(errno);
  if (!written) ::unlink(tmp.c_str());
  return written;
}

Status AutostartPlugin::disable(App& app) {
  auto path = entry_path(app);
  if (!path) return std::move(path).take_error();
  // A missing entry counts as success, so disabling twice is harmless.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return errno_error(errno);
  return {};
}

Result<bool> AutostartPlugin::is_enabled(App& app) {
  auto path = entry_path(app);
  if (!path) return std::move(path).take_error();
  struct stat st {};
  // Any file at the path counts as enabled; ENOTDIR, where a parent is not a folder, means not
  // enabled.
  if (::stat(path->c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return errno_error(errno);
}

// Returns false for commands it does not handle; enable and disable resolve with null, is_enabled
// with the boolean.
bool AutostartPlugin::invoke(App& app, const std::string& command, Invocation& call) {
  if (command == "enable" || command == "disable") {
    Status s = command == "enable" ? enable(app) : disable(app);
    s ? call.responder.resolve(nullptr) : call.responder.reject(s.error());
  } else if (command == "is_enabled") {
    auto r = is_enabled(app);
    r ? call.responder.resolve(*r) : call.responder.reject(r.error());
  } else {
    return false;
  }
  return true;
}

std::unique_ptr<Plugin> make_autostart_plugin(std::vector<std::string> args, std::optional<std::string> app_name) {
  return std::make_unique<AutostartPlugin>(std::move(args), std::move(app_name));
}

// Null unless the plugin registered as "autostart" is an AutostartPlugin.
AutostartPlugin* autostart_plugin(App& app) { return dynamic_cast<AutostartPlugin*>(app.plugin("autostart")); }

}  // namespace vantor::fw
