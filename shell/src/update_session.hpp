#pragma once
// The update session: updates found by checks, by id, until an install attempt.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"
#include "framework/updater.hpp"
#include "src/url.hpp"

namespace vantor {

using Json = nlohmann::ordered_json;

struct DesktopUpdateSessionState {
  std::mutex next_update_number_mutex;
  uint64_t next_update_number = 0;
  std::mutex updates_mutex;
  std::map<std::string, fw::updater::PendingUpdate> updates;
};

inline constexpr std::string_view kUpdateProgressEvent = "vantor-desktop-update-progress";

struct DesktopUpdateInfo {
  std::string update_id;
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string channel;
};

// "preview" only for exactly that text; everything else, none included, is "stable".
std::string resolve_update_channel(const std::optional<std::string>& channel);
// The feed paths of a channel, in the order they are read.
std::vector<std::string_view> channel_feed_paths(std::string_view channel);
// "https://" and the host (and port) of the configured feed: the update server.
fw::Result<std::string> update_server_origin(const std::vector<std::string>& configured_endpoints);

fw::Result<url::Url> parse_update_endpoint(std::string_view text);

// "2025-09-01 9:05:00.0 +02:00:00".
std::string format_update_date(const fw::updater::PubDate& date);
// The compact answer of a check: the object, or null for none.
Json serialize_update_info(const std::optional<DesktopUpdateInfo>& info);

// Delivers an event to every window; the application's emit in the command body.
using EmitEvent = std::function<void(const std::string& event, const Json& payload)>;
void emit_update_progress(const EmitEvent& emit, const std::string& update_id, std::string_view event,
                          std::optional<uint64_t> content_length, std::optional<uint64_t> chunk_length);

// The command bodies on plain values: the plugin state the updater is made from,
// and the emitter of progress events.
fw::Result<Json> check_update_with_channel(const std::optional<std::string>& channel,
                                           DesktopUpdateSessionState& session,
                                           const fw::Result<fw::updater::UpdaterState>& plugin_state);
fw::Result<Json> download_and_install_update(const std::string& update_id, DesktopUpdateSessionState& session,
                                             const EmitEvent& emit);

}  // namespace vantor
