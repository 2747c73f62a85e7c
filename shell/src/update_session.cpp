/*
 * Holds the updater command logic. A check resolves the channel, points the updater at that
 * channel's feeds on the configured server, and when an update is found stores it in
 * DesktopUpdateSessionState under a fresh id and answers its JSON summary. An install looks the id
 * up, copies the pending update out under the lock, downloads and installs it while emitting
 * Started, Progress and Finished events, then erases the id. The counter and the map each have
 * their own mutex, taken only briefly through with_lock and never held across the download.
 */
#include "src/update_session.hpp"

#include <cstdio>
#include <system_error>

#include "src/native_log.hpp"

namespace vantor {
namespace {

constexpr std::string_view kArea = "updater";

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_number(const std::optional<uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// std::mutex reports a lock it cannot take by throwing; the session answers a text.
template <class Fn>
auto with_lock(std::mutex& m, Fn&& fn) -> std::optional<decltype(fn())> {
  try {
    std::lock_guard lock(m);
    return fn();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

std::string resolve_update_channel(const std::optional<std::string>& channel) {
  // The match is exact and case-sensitive: "Preview" resolves to "stable".
  return channel && *channel == "preview" ? "preview" : "stable";
}

std::vector<std::string_view> channel_feed_paths(std::string_view channel) {
  if (channel == "preview") return {"/preview/latest.json"};
  // The stable channel tries /stable/latest.json first, then /latest.json.
  return {"/stable/latest.json", "/latest.json"};
}

fw::Result<std::string> update_server_origin(const std::vector<std::string>& configured_endpoints) {
  if (configured_endpoints.empty()) return fw::err("The updater configuration has no feed URL.");
  // Only the first configured endpoint is read; its scheme, path and query are dropped, and the
  // origin is always https.
  auto parsed = url::parse(configured_endpoints.front());
  if (!parsed || !parsed->host || parsed->host->empty()) {
    return fw::err("The configured update feed has no server: " + configured_endpoints.front());
  }
  std::string origin = "https://" + *parsed->host;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  return origin;
}

fw::Result<url::Url> parse_update_endpoint(std::string_view text) {
  return url::parse_with_reason(text);
}

std::string format_update_date(const fw::updater::PubDate& d) {
  char fraction[10];
  // The nanoseconds are zero-padded to nine digits, then trailing zeros are trimmed while keeping
  // at least one: 500000000 gives "5", 0 gives "0".
  std::snprintf(fraction, sizeof fraction, "%09u", static_cast<unsigned>(d.nanosecond));
  std::string frac = fraction;
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  // The offset's magnitude is split into hours, minutes and seconds: -19800 gives "-05:30:00"
  // (19800/3600 = 5, 19800/60 % 60 = 30, 19800 % 60 = 0).
  const int off = d.offset_seconds < 0 ? -d.offset_seconds : d.offset_seconds;
  char out[96];
  // The hour is not padded, so 9 prints as "9", as in the header's example.
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %d:%02d:%02d.%s %c%02d:%02d:%02d", d.year, d.month, d.day,
                d.hour, d.minute, d.second, frac.c_str(), d.offset_seconds < 0 ? '-' : '+', off / 3600,
                off / 60 % 60, off % 60);
  return out;
}

Json serialize_update_info(const std::optional<DesktopUpdateInfo>& info) {
  if (!info) return Json(nullptr);
  Json j = Json::object();
  j["updateId"] = info->update_id;
  j["currentVersion"] = info->current_version;
  j["version"] = info->version;
  // An absent date or body becomes JSON null, so both keys are always present.
  j["date"] = optional_text(info->date);
  j["body"] = optional_text(info->body);
  j["channel"] = info->channel;
  return j;
}

void emit_update_progress(const EmitEvent& emit, const std::string& update_id, std::string_view event,
                          std::optional<uint64_t> content_length, std::optional<uint64_t> chunk_length) {
  Json data = Json::object();
  data["contentLength"] = optional_number(content_length);
  data["chunkLength"] = optional_number(chunk_length);
  Json payload = Json::object();
  payload["updateId"] = update_id;
  payload["event"] = event;
  payload["data"] = std::move(data);
  // A failed emission changes nothing for the install.
  try {
    emit(std::string(kUpdateProgressEvent), payload);
  } catch (...) {
  }
}

fw::Result<Json> check_update_with_channel(const std::optional<std::string>& channel_arg,
                                           DesktopUpdateSessionState& session,
                                           const fw::Result<fw::updater::UpdaterState>& plugin_state) {
  const std::string channel = resolve_update_channel(channel_arg);
  // Logged before the plugin state is checked, so a failed attempt is still recorded.
  append_native_log("info", kArea, "Checking for desktop updates", "channel=" + channel);

  if (!plugin_state) return fw::err(plugin_state.error());
  auto updater = fw::updater::Updater::make(plugin_state.value());
  if (!updater) return std::move(updater).take_error();
  auto origin = update_server_origin(plugin_state->endpoints);
  if (!origin) return std::move(origin).take_error();
  std::vector<std::string> feeds;
  for (std::string_view path : channel_feed_paths(channel)) {
    auto feed = parse_update_endpoint(*origin + std::string(path));
    if (!feed) return std::move(feed).take_error();
    feeds.push_back(feed->href());
  }
  // The channel's feeds replace the configured endpoints for this updater only.
  if (auto st = updater->set_endpoints(std::move(feeds)); !st) return std::move(st).take_error();

  auto found = updater->check();
  if (!found) {
    append_native_log("error", kArea, "Desktop update check failed", found.error());
    return std::move(found).take_error();
  }
  if (!found->has_value()) {
    append_native_log("info", kArea, "No desktop update available", "channel=" + channel);
    return Json(nullptr);
  }
  const fw::updater::PendingUpdate& update = **found;

  DesktopUpdateInfo info;
  if (update.date) info.date = format_update_date(*update.date);

  auto id = with_lock(session.next_update_number_mutex, [&] {
    // Pre-incremented, so the first id in a session is "desktop-update-1".
    return "desktop-update-" + std::to_string(++session.next_update_number);
  });
  if (!id) return fw::err("Failed to lock desktop update session state");
  // Every found update gets its own entry, also when the version was found before.
  if (!with_lock(session.updates_mutex, [&] { return session.updates.insert_or_assign(*id, update).second; })) {
    return fw::err("Failed to store desktop update session");
  }

  info.version = context::to_string(update.version);
  append_native_log("info", kArea, "Desktop update available: " + info.version, "channel=" + channel);
  info.update_id = *id;
  info.current_version = context::to_string(update.current_version);
  info.body = update.body;
  info.channel = channel;
  return serialize_update_info(info);
}

fw::Result<Json> download_and_install_update(const std::string& update_id, DesktopUpdateSessionState& session,
                                             const EmitEvent& emit) {
  // The update is copied out so the lock is released before the download; the outer optional
  // reports the lock, the inner whether the id was found.
  auto copy = with_lock(session.updates_mutex, [&]() -> std::optional<fw::updater::PendingUpdate> {
    auto it = session.updates.find(update_id);
    if (it == session.updates.end()) return std::nullopt;
    return it->second;
  });
  if (!copy) return fw::err("Failed to lock desktop update session state");
  if (!*copy) return fw::err("Desktop update session was not found.");
  const fw::updater::PendingUpdate& update = **copy;

  append_native_log("info", kArea, "Starting desktop update install " + update_id,
                    "version=" + context::to_string(update.version));

  // The first chunk emits Started with the content length before its own Progress event; every
  // chunk, the first included, emits Progress with its chunk length.
  bool started = false;
  const fw::Status attempt = fw::updater::download_and_install(
      update,
      [&](uint64_t chunk_length, std::optional<uint64_t> content_length) {
        if (!started) {
          started = true;
          emit_update_progress(emit, update_id, "Started", content_length, std::nullopt);
        }
        emit_update_progress(emit, update_id, "Progress", std::nullopt, chunk_length);
      },
      [&] { emit_update_progress(emit, update_id, "Finished", std::nullopt, std::nullopt); });

  // The id is spent whatever the outcome; a new check issues a new one.
  if (!with_lock(session.updates_mutex, [&] { return session.updates.erase(update_id); })) {
    return fw::err("Failed to lock desktop update session state");
  }
  if (!attempt) {
    append_native_log("error", kArea, "Desktop update install failed " + update_id, attempt.error());
    return fw::err(attempt.error());
  }
  // A successful install answers JSON null.
  return Json(nullptr);
}

}  // namespace vantor
