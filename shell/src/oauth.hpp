#pragma once
// The OAuth loopback listener: a short-lived HTTP listener on 127.0.0.1 that
// carries the browser's redirect at the end of a sign-in or connection back to
// the page. Checking state and exchanging the code are the page's business.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/fd.hpp"
#include "framework/result.hpp"

namespace vantor::oauth {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kCallbackEvent = "vantor-desktop-oauth-callback";

// Provider and callback path of one start, after the arguments were checked.
struct CallbackTarget {
  std::string provider;  // trimmed and ASCII lower-cased
  std::string path;
};

// Checks the start arguments and builds the callback path, or the refusal text.
fw::Result<CallbackTarget> resolve_callback_target(const std::string& provider,
                                                   const std::optional<std::string>& flow,
                                                   const std::optional<std::string>& callback_token);

// True when every character is an ASCII letter, digit, '-' or '_'.
bool is_valid_callback_token(std::string_view token);

struct CallbackPayload {
  std::string provider;
  std::optional<std::string> state, code, error, error_description;
  Json to_json() const;  // keys: provider, state, code, error, errorDescription
};

// What the listener makes of one request line: the payload when it is a GET
// for the expected path, nothing otherwise.
std::optional<CallbackPayload> judge_request_line(std::string_view line, std::string_view expected_path,
                                                  const std::string& provider);

// The complete HTTP answer, headers and page.
std::string http_answer(bool success);

struct BoundListener {
  fw::Fd socket;  // listening, non-blocking, bound to 127.0.0.1
  uint16_t port = 0;
};

// A listening IPv4 socket on 127.0.0.1 with a port chosen by the system.
fw::Result<BoundListener> bind_oauth_loopback_listener();

// Both run on the listener's thread; the application's versions carry the
// work to the event loop.
struct ListenerHooks {
  std::function<void()> show_main_window;
  std::function<void(const Json& payload)> emit_callback;
};

struct ListenerLimits {
  std::chrono::milliseconds lifetime{std::chrono::seconds(600)};
  // The whole life of one connection, however its request trickles in: the
  // request line, the answer and the close all happen within it.
  std::chrono::milliseconds request_deadline{std::chrono::seconds(5)};
  std::size_t max_request_line = 32 * 1024;
  // After the answer: how long unread request bytes are drained before closing
  // (never past the connection's deadline).
  std::chrono::milliseconds close_linger{std::chrono::seconds(1)};
  // Connections served at once; a new one pushes out the one idle the longest.
  std::size_t max_connections = 64;
};

struct Listener {
  fw::Fd socket;
  std::string provider;
  std::string path;
  ListenerHooks hooks;
  ListenerLimits limits;
};

// The listener thread's body: serves its connections side by side until a GET
// reaches the callback path, the lifetime ends or accepting fails.
void run_oauth_loopback_listener(Listener listener);

// Checks the arguments, binds, starts the detached listener thread and answers
// {redirectUri}.
fw::Result<Json> start_oauth_callback_listener(const std::string& provider,
                                               const std::optional<std::string>& flow,
                                               const std::optional<std::string>& callback_token,
                                               ListenerHooks hooks, ListenerLimits limits = {});

}  // namespace vantor::oauth
