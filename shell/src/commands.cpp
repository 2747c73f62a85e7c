/*
 * Dispatches the page's IPC calls to the command bodies by name. The args readers pull each named
 * value out of the call's JSON object and turn absence, null, wrong types and unreadable bodies
 * into error texts naming the key and command. A constant table pairs each command name with
 * whether its body runs on the event loop or as a pool task, and with a lambda that reads its
 * arguments in order, calls the body and answers the call's responder. invoke_command finds the
 * entry, runs it or moves the call into a task, and reports whether the name was known.
 */
#include "src/commands.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "framework/call_args.hpp"
#include "framework/fd_io.hpp"
#include "src/capture.hpp"
#include "src/folders/roots.hpp"
#include "src/folders/watcher.hpp"
#include "src/update_session.hpp"

namespace vantor {
namespace args {
namespace {

// Every argument error has this shape, e.g. for key path on tauri_path_kind: invalid args `path`
// for command `tauri_path_kind`: reason.
fw::Error refuse(const fw::Invocation& call, const char* key, const std::string& reason) {
  return fw::err("invalid args `" + std::string(key) + "` for command `" + call.name + "`: " + reason);
}

// Names the JSON kind for error texts; binary is tested first and reported as a sequence, the same
// word as an array, and floats come before the integer case because is_number covers both.
std::string found(const Json& v) {
  if (v.is_binary()) return "a sequence";  // a byte array the IPC layer packed
  if (v.is_number_float()) return "a floating-point number";
  if (v.is_number()) return "an integer";
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (v.is_array()) return "a sequence";
  if (v.is_object()) return "a map";
  return "null";
}

// The value under key; nothing when absent or null (the caller decides what that means).
Result<const Json*> lookup(const fw::Invocation& call, const char* key) {
  // Call-level faults are checked first, so a raw or unreadable body is reported against whichever
  // key is read first.
  if (call.raw_body) return refuse(call, key, "the call carried raw bytes where a value for the key was expected");
  if (call.args_unreadable) return refuse(call, key, "the call's arguments are not valid JSON");
  // E.g. arguments sent as an array give: the arguments are a sequence, expected a map.
  if (!call.args.is_object()) return refuse(call, key, "the arguments are " + found(call.args) + ", expected a map");
  const auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  return &*it;
}

fw::Error missing(const fw::Invocation& call, const char* key) {
  // The command name appears twice in the text, once from refuse and once here.
  return refuse(call, key, "command " + call.name + " missing required key " + key);
}

fw::Error wrong(const fw::Invocation& call, const char* key, const Json& v, const char* expected) {
  return refuse(call, key, "invalid type: found " + found(v) + ", expected " + expected);
}

}  // namespace

Result<std::string> string(const fw::Invocation& call, const char* key) {
  auto v = lookup(call, key);
  if (!v) return std::move(v).take_error();
  // Required: absent and null alike are refused as missing.
  if (*v == nullptr) return missing(call, key);
  if (!(*v)->is_string()) return wrong(call, key, **v, "a string");
  return (*v)->get<std::string>();
}

Result<OptString> opt_string(const fw::Invocation& call, const char* key) {
  auto v = lookup(call, key);
  if (!v) return std::move(v).take_error();
  // Optional: absent or null gives an empty optional, while a present non-string is still refused.
  if (*v == nullptr) return OptString();
  if (!(*v)->is_string()) return wrong(call, key, **v, "a string");
  return OptString((*v)->get<std::string>());
}

Result<bool> boolean(const fw::Invocation& call, const char* key) {
  auto v = lookup(call, key);
  if (!v) return std::move(v).take_error();
  if (*v == nullptr) return missing(call, key);
  if (!(*v)->is_boolean()) return wrong(call, key, **v, "a boolean");
  return (*v)->get<bool>();
}

Result<std::optional<bool>> opt_boolean(const fw::Invocation& call, const char* key) {
  auto v = lookup(call, key);
  if (!v) return std::move(v).take_error();
  if (*v == nullptr) return std::optional<bool>();
  if (!(*v)->is_boolean()) return wrong(call, key, **v, "a boolean");
  return std::optional<bool>((*v)->get<bool>());
}

Result<Bytes> bytes(fw::Invocation& call, const char* key) {
  auto v = lookup(call, key);
  if (!v) return std::move(v).take_error();
  if (*v == nullptr) return missing(call, key);
  const Json& a = **v;
  // Each key is read once: a packed array's bytes move out rather than being copied.
  if (a.is_binary()) return Bytes(std::move(static_cast<Bytes&>(call.args.find(key)->get_binary())));
  if (!a.is_array()) return wrong(call, key, a, "a sequence of bytes");
  Bytes out;
  // One byte per element is reserved; a failing element returns early and drops what was built.
  out.reserve(a.size());
  for (const auto& e : a) {
    // A parsed non-negative integer is unsigned in nlohmann, so the signed branch covers values
    // built as signed; e.g. 300 or -1 is refused as integer, expected u8, while 1.5 or a string
    // gives invalid type.
    if (e.is_number_unsigned() && e.get<uint64_t>() <= 255) {
      out.push_back(uint8_t(e.get<uint64_t>()));
    } else if (e.is_number_integer() && !e.is_number_unsigned() && e.get<int64_t>() >= 0 && e.get<int64_t>() <= 255) {
      out.push_back(uint8_t(e.get<int64_t>()));
    } else if (e.is_number_integer()) {
      return refuse(call, key, "invalid value: integer `" + e.dump() + "`, expected u8");
    } else {
      return wrong(call, key, e, "u8");
    }
  }
  return out;
}

// Writes a body that arrives streamed: the path still comes from the JSON arguments, while the
// bytes are pulled from call.streamed in pieces as the file is written.
Result<Json> write_streamed_bytes(App& app, fw::Invocation& call, AllowedFolderRootsState& roots) {
  fw::StreamedBytes& in = *call.streamed;
  // A body that is no whole frame is refused whatever else fails, as when it is read first.
  const auto unreadable = [&call] { return refuse(call, "path", "the call's arguments are not valid JSON"); };
  auto path = string(call, "path");
  // When the path is refused, finish() decides which error is given: a whole body gives the path's
  // own refusal, a cut-short one the unreadable-arguments refusal.
  if (!path) return in.finish() ? Result<Json>(std::move(path).take_error()) : unreadable();
  bool whole = true;
  // Through one small piece: WebKit already holds the body twice at its peak, and a piece
  // under malloc's mapping threshold comes from memory the process already has.
  constexpr size_t kPiece = size_t(64) << 10;
  const auto fill = [&](int fd) -> fw::Status {
    // Allocated without zeroing, as read overwrites each piece before it is written out.
    const auto piece = std::make_unique_for_overwrite<char[]>(kPiece);
    uint64_t done = 0;
    // Reads until the announced size is reached or read gives 0; a short body is caught afterwards
    // by comparing done with in.size().
    while (done < in.size()) {
      const size_t n = in.read(piece.get(), kPiece);
      if (n == 0) break;
      // A failed write returns its own status at once and leaves whole true, so the write error
      // reaches the page unless finish() fails later.
      if (auto written = fw::write_all(fd, {piece.get(), n}); !written) return written;
      done += n;
    }
    // finish() is called only when done matches, by short-circuit; its failure also marks the body
    // incomplete.
    whole = done == in.size() && in.finish();
    if (!whole) return fw::err("cut short");  // replaced below by the refusal of the arguments
    return {};
  };
  auto written = tauri_write_file_with(app, *path, fill, roots);
  // When the body failed before fill ran, or fill stopped on a write error, whole is still true,
  // so finish() is asked here and an incomplete frame still wins over the body's error.
  if (whole && !written) whole = in.finish();
  if (!whole) return unreadable();
  return written;
}

Result<LabelMap> labels(const fw::Invocation& call, const char* key) {
  auto v = lookup(call, key);
  if (!v) return std::move(v).take_error();
  if (*v == nullptr) return missing(call, key);
  const Json& m = **v;
  // Keys come back sorted by std::map; a non-string value's error names the labels argument, not
  // the label whose value was wrong.
  if (!m.is_object()) return wrong(call, key, m, "a map");
  LabelMap out;
  for (const auto& [k, value] : m.items()) {
    if (!value.is_string()) return wrong(call, key, value, "a string");
    out[k] = value.get<std::string>();
  }
  return out;
}

}  // namespace args

namespace {

// Each answer overload either resolves with the value or rejects with the error text.
void answer(fw::Responder& responder, Result<Json> r) {
  if (r) {
    responder.resolve(r.value());
  } else {
    responder.reject(r.error());
  }
}

void answer(fw::Invocation& call, Result<Json> r) { answer(call.responder, std::move(r)); }

// Bytes go through resolve_bytes, moved out of the result rather than wrapped in JSON.
void answer(fw::Invocation& call, Result<Bytes> r) {
  if (r) {
    call.responder.resolve_bytes(std::move(r).value());
  } else {
    call.responder.reject(r.error());
  }
}

// Reads each argument in order; the first refusal answers the call and stops it.
#define ARG(var, reader, key)                      \
  auto var = args::reader(call, key);              \
  if (!var) {                                      \
    call.responder.reject(var.error());            \
    return;                                        \
  }

using Body = void (*)(fw::App&, fw::Invocation&);

// Where a body runs: on the event loop as the call arrives, or as a task of the pool.
enum class Run { Now, InTask };
constexpr Run kNow = Run::Now;
constexpr Run kTask = Run::InTask;

struct Entry {
  std::string_view name;
  Run run;
  Body body;
};

// Fetched from the app for each call that needs the folder roots.
AllowedFolderRootsState& roots(fw::App& app) { return app.state<AllowedFolderRootsState>(); }

// Captureless lambdas convert to Body function pointers, which lets the whole table be constexpr;
// each reads its arguments with ARG in the order listed, so the first bad key is the one reported.
constexpr Entry kCommands[] = {
    {"tauri_path_kind", kNow, [](App& app, fw::Invocation& call) {
       ARG(path, string, "path");
       answer(call, tauri_path_kind(app, *path, roots(app)));
     }},
    {"tauri_ensure_dir", kNow, [](App& app, fw::Invocation& call) {
       ARG(path, string, "path");
       answer(call, tauri_ensure_dir(app, *path, roots(app)));
     }},
    {"tauri_read_file_bytes", kNow, [](App& app, fw::Invocation& call) {
       ARG(path, string, "path");
       answer(call, tauri_read_file_bytes(app, *path, roots(app)));
     }},
    {"tauri_read_dir_entries", kNow, [](App& app, fw::Invocation& call) {
       ARG(path, string, "path");
       answer(call, tauri_read_dir_entries(app, *path, roots(app)));
     }},
    {"tauri_write_file_bytes", kNow, [](App& app, fw::Invocation& call) {
       // A streamed call whose streamed key is bytes takes the streamed path; any other call reads
       // bytes from the JSON arguments, a packed binary value included.
       if (call.streamed && call.streamed_key == "bytes") {
         answer(call, args::write_streamed_bytes(app, call, roots(app)));
         return;
       }
       ARG(path, string, "path");
       ARG(data, bytes, "bytes");
       answer(call, tauri_write_file_bytes(app, *path, *data, roots(app)));
     }},
    {"tauri_remove_path", kNow, [](App& app, fw::Invocation& call) {
       ARG(path, string, "path");
       ARG(recursive, opt_boolean, "recursive");
       // An absent or null recursive is passed on as an empty optional.
       answer(call, tauri_remove_path(app, *path, *recursive, roots(app)));
     }},
    {"tauri_probe_directory_access", kNow, [](App& app, fw::Invocation& call) {
       ARG(path, string, "path");
       answer(call, tauri_probe_directory_access(app, *path, roots(app)));
     }},
    {"tauri_folder_physical_identity", kNow, [](App& app, fw::Invocation& call) {
       ARG(path, string, "path");
       answer(call, tauri_folder_physical_identity(app, *path, roots(app)));
     }},
    {"tauri_pick_folder", kTask, [](App& app, fw::Invocation& call) {
       // Takes no arguments: the folder picker is tied to the calling window's label.
       answer(call, tauri_pick_folder(app, call.window_label, roots(app)));
     }},
    {"tauri_register_allowed_folder_root", kNow, [](App& app, fw::Invocation& call) {
       ARG(path, string, "path");
       answer(call, tauri_register_allowed_folder_root(app, *path, roots(app)));
     }},
    {"tauri_start_folder_watcher", kNow, [](App& app, fw::Invocation& call) {
       ARG(workspace, string, "workspaceId");
       ARG(folder, string, "folderPath");
       tauri_start_folder_watcher(app, *workspace, *folder, app.state<FolderWatcherState>(), roots(app),
                                  [responder = call.responder](Result<Json> r) mutable {
                                    answer(responder, std::move(r));
                                  });
     }},
    {"tauri_stop_folder_watcher", kNow, [](App& app, fw::Invocation& call) {
       ARG(workspace, string, "workspaceId");
       answer(call, tauri_stop_folder_watcher(app, *workspace, app.state<FolderWatcherState>()));
     }},
    {"tauri_append_desktop_native_log", kNow, [](App& app, fw::Invocation& call) {
       ARG(level, string, "level");
       ARG(area, string, "area");
       ARG(message, string, "message");
       ARG(detail, opt_string, "detail");
       answer(call, tauri_append_desktop_native_log(app, *level, *area, *message, *detail));
     }},
    {"tauri_get_desktop_native_logs", kNow, [](App& app, fw::Invocation& call) {
       answer(call, tauri_get_desktop_native_logs(app));
     }},
    {"tauri_get_desktop_config", kNow, [](App& app, fw::Invocation& call) {
       answer(call, tauri_get_desktop_config(app));
     }},
    {"tauri_set_desktop_api_url", kNow, [](App& app, fw::Invocation& call) {
       ARG(url, opt_string, "apiUrl");
       answer(call, tauri_set_desktop_api_url(app, *url));
     }},
    {"tauri_get_desktop_runtime_info", kNow, [](App& app, fw::Invocation& call) {
       answer(call, tauri_get_desktop_runtime_info(app));
     }},
    {"tauri_confirm_quit", kNow, [](App& app, fw::Invocation& call) {
       answer(call, tauri_confirm_quit(app));
     }},
    {"tauri_confirm_quit_with_unsaved_edits", kNow, [](App& app, fw::Invocation& call) {
       ARG(title, string, "title");
       ARG(message, string, "message");
       ARG(quit_label, string, "quitLabel");
       ARG(cancel_label, string, "cancelLabel");
       answer(call, tauri_confirm_quit_with_unsaved_edits(app, *title, *message, *quit_label, *cancel_label));
     }},
    {"tauri_relaunch_app", kNow, [](App& app, fw::Invocation& call) {
       answer(call, tauri_relaunch_app(app));
     }},
    {"tauri_set_menu_labels", kNow, [](App& app, fw::Invocation& call) {
       ARG(labels, labels, "labels");
       answer(call, tauri_set_menu_labels(app, *labels));
     }},
    {"tauri_set_autostart", kTask, [](App& app, fw::Invocation& call) {
       ARG(enable, boolean, "enable");
       answer(call, tauri_set_autostart(app, *enable));
     }},
    {"tauri_get_autostart", kTask, [](App& app, fw::Invocation& call) {
       answer(call, tauri_get_autostart(app));
     }},
    {"tauri_get_autostart_status", kTask, [](App& app, fw::Invocation& call) {
       answer(call, tauri_get_autostart_status(app));
     }},
    {"tauri_open_login_items_settings", kTask, [](App& app, fw::Invocation& call) {
       answer(call, tauri_open_login_items_settings(app));
     }},
    {"tauri_print_webview", kTask, [](App& app, fw::Invocation& call) {
       answer(call, tauri_print_webview(app, call.window_label));
     }},
    {"tauri_set_vibrancy", kNow, [](App& app, fw::Invocation& call) {
       ARG(enabled, boolean, "enabled");
       answer(call, tauri_set_vibrancy(app, *enabled, call.window_label));
     }},
    {"tauri_open_external_url", kNow, [](App& app, fw::Invocation& call) {
       ARG(url, string, "url");
       ARG(browser, opt_string, "app");
       answer(call, tauri_open_external_url(app, *url, *browser));
     }},
    {"tauri_open_custom_scheme_url", kNow, [](App& app, fw::Invocation& call) {
       ARG(url, string, "url");
       answer(call, tauri_open_custom_scheme_url(app, *url));
     }},
    {"tauri_open_path_in_file_manager", kNow, [](App& app, fw::Invocation& call) {
       ARG(path, string, "path");
       answer(call, tauri_open_path_in_file_manager(app, *path, roots(app)));
     }},
    {"tauri_list_installed_browsers", kNow, [](App& app, fw::Invocation& call) {
       answer(call, tauri_list_installed_browsers(app));
     }},
    {"tauri_secure_store_get", kNow, [](App& app, fw::Invocation& call) {
       ARG(key, string, "key");
       answer(call, tauri_secure_store_get(app, *key));
     }},
    {"tauri_secure_store_set", kNow, [](App& app, fw::Invocation& call) {
       ARG(key, string, "key");
       ARG(value, string, "value");
       answer(call, tauri_secure_store_set(app, *key, *value));
     }},
    {"tauri_secure_store_delete", kNow, [](App& app, fw::Invocation& call) {
       ARG(key, string, "key");
       answer(call, tauri_secure_store_delete(app, *key));
     }},
    {"tauri_secure_store_delete_if_value_matches", kNow, [](App& app, fw::Invocation& call) {
       ARG(key, string, "key");
       ARG(expected, string, "expectedValue");
       answer(call, tauri_secure_store_delete_if_value_matches(app, *key, *expected));
     }},
    {"tauri_secure_store_supported", kNow, [](App& app, fw::Invocation& call) {
       answer(call, tauri_secure_store_supported(app));
     }},
    {"tauri_start_desktop_oauth_callback", kNow, [](App& app, fw::Invocation& call) {
       ARG(provider, string, "provider");
       ARG(flow, opt_string, "flow");
       ARG(token, opt_string, "callbackToken");
       answer(call, tauri_start_desktop_oauth_callback(app, *provider, *flow, *token));
     }},
    {"tauri_check_update_with_channel", kTask, [](App& app, fw::Invocation& call) {
       ARG(channel, opt_string, "channel");
       answer(call, tauri_check_update_with_channel(app, *channel, app.state<DesktopUpdateSessionState>()));
     }},
    {"tauri_download_and_install_update", kTask, [](App& app, fw::Invocation& call) {
       // The id is required; an absent one is refused before the session state is touched.
       ARG(id, string, "updateId");
       answer(call, tauri_download_and_install_update(app, *id, app.state<DesktopUpdateSessionState>()));
     }},
};

#undef ARG

// The shortest and longest names in the table: a name of any other length is no command.
constexpr auto kNameSizes = [] {
  // Seeded from the first entry so min and max start from a real length; computed at compile time
  // because kCommands is constexpr.
  std::pair<size_t, size_t> sizes{kCommands[0].name.size(), kCommands[0].name.size()};
  for (const Entry& e : kCommands) {
    sizes.first = std::min(sizes.first, e.name.size());
    sizes.second = std::max(sizes.second, e.name.size());
  }
  return sizes;
}();

}  // namespace

bool invoke_command(fw::App& app, fw::Invocation& call) {
  const std::string_view name = call.name;
  // A length outside the table's range cannot match, so the scan is skipped; false tells the
  // caller no command of this name exists.
  if (name.size() < kNameSizes.first || name.size() > kNameSizes.second) return false;
  for (const Entry& e : kCommands) {
    // Linear scan; the first entry with the name wins.
    if (e.name != name) continue;
    if (e.run == kNow) {
      e.body(app, call);
    } else {
      // The call is moved into the task, so the caller's call is left moved-from and must not be
      // answered again; app is captured by reference and must outlive the task.
      app.spawn_task([&app, body = e.body, task_call = std::move(call)]() mutable { body(app, task_call); });
    }
    return true;
  }
  return false;
}

}  // namespace vantor
