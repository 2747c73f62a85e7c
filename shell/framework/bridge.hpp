#pragma once
// The page-side bridge, injected at document start into pages of the app's own origin.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "context/product_names.hpp"

namespace vantor::fw {

inline constexpr std::string_view kInvokeKeyHeader = context::kInvokeKeyHeader;
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";
static_assert(kIpcOrigin.starts_with(kIpcScheme) && kIpcOrigin.substr(kIpcScheme.size()).starts_with("://"));
inline constexpr std::string_view kIpcMessageHandler = context::kIpcMessageHandler;
// Argument bodies above this go by the scheme: a POST body moves faster than a message.
inline constexpr size_t kIpcMessageBodyLimit = 256 * 1024;
// The bridge sends top-level arrays of at least this many integers 0..255 as raw bytes in a
// body of this type (read_packed_call): WebKit moves a POST body's bytes far faster than text,
// and such an array takes 3.6 characters a byte as JSON.
inline constexpr std::string_view kPackedCallType = context::kPackedCallType;
inline constexpr size_t kPackedArrayMin = 64 * 1024;

// A call as one message to kIpcMessageHandler: one string, the invoke key, the command's name
// as a JSON string, then the arguments as JSON. A string crosses into the shell several times
// more cheaply than an object of three. Nothing when the text is not of that form.
struct MessageCall {
  std::string key;
  std::string name;
  std::string_view body;
};
std::optional<MessageCall> parse_message_call(std::string_view text, size_t key_size);

// The bridge script for one webview, carrying the run's invoke key and its labels.
std::string bridge_script(std::string_view invoke_key, std::string_view window_label,
                          std::string_view webview_label);

// The script that drops bytes sent for an answer whose page is gone, should they have reached
// the page shown since.
std::string forget_bytes_script(uint64_t id);

// The script that hands one framework event to the page's listeners.
std::string event_delivery_script(std::string_view event, std::string_view payload_json,
                                  std::string_view ids_json);

}  // namespace vantor::fw
