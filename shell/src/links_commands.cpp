// The link commands as the dispatcher calls them; the logic lives in links.cpp.
#include <string>

#include "src/command_bodies.hpp"
#include "src/confirm_dialog.hpp"
#include "src/folders/roots.hpp"
#include "src/links.hpp"

namespace vantor {

namespace {
// Maps a link operation's status to a command answer: a failure passes its error on unchanged, and
// success answers JSON null.
Result<Json> answer(const fw::Status& status) {
  if (!status) return fw::err(status.error());
  return Json(nullptr);
}
}  // namespace

Result<Json> tauri_list_installed_browsers(App&) {
  return links::browsers_json(links::detect_installed_browsers());
}

// No confirm or path check is set here, so with_defaults fills only the process start and the
// native log.
Result<Json> tauri_open_external_url(App&, const std::string& url, const OptString& app_name) {
  return answer(links::open_external_url(url, app_name, links::with_defaults({})));
}

// The native dialog is the only hook given; the rest come from with_defaults.
Result<Json> tauri_open_custom_scheme_url(App&, const std::string& url) {
  links::Environment env;
  env.confirm = confirm_dialog;
  return answer(links::open_custom_scheme_url(url, links::with_defaults(std::move(env))));
}

// The lambda holds roots by reference, so the environment must not outlive this call.
Result<Json> tauri_open_path_in_file_manager(App&, const std::string& path, AllowedFolderRootsState& roots) {
  links::Environment env;
  env.check_path_allowed = [&roots](const std::string& p) { return check_path_allowed_locked(p, roots); };
  return answer(links::open_path_in_file_manager(path, links::with_defaults(std::move(env))));
}

}  // namespace vantor
