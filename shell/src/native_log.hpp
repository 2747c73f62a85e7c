#pragma once
// The native diagnostic log: JSON Lines under "diagnostics" in the app data
// directory. Nothing here reports a failure: a log that cannot be written must
// never stop the feature that writes to it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantor {

struct DesktopNativeLogEntry {
  uint64_t ts_ms = 0;
  std::string level;
  std::string area;
  std::string message;
  std::optional<std::string> detail;

  bool operator==(const DesktopNativeLogEntry&) const = default;
};

// Milliseconds since the Unix epoch; 0 before it.
uint64_t now_ms();

std::optional<std::filesystem::path> native_log_path();

// Appends one entry, message and detail redacted. Never fails its caller.
void append_native_log(std::string_view level, std::string_view area, std::string_view message,
                       std::optional<std::string_view> detail = std::nullopt) noexcept;

// ---- Entries.
nlohmann::ordered_json to_json(const DesktopNativeLogEntry& entry);
std::string serialize_native_log_entry(const DesktopNativeLogEntry& entry);
// One entry from a line; nothing when the text is not one.
std::optional<DesktopNativeLogEntry> parse_native_log_entry(std::string_view text);
// An entry stamped now, with message and detail redacted.
DesktopNativeLogEntry make_native_log_entry(std::string_view level, std::string_view area,
                                            std::string_view message,
                                            std::optional<std::string_view> detail);
// As many entries as details, each as make_native_log_entry makes it; the message is
// redacted once.
std::vector<DesktopNativeLogEntry> make_native_log_entries(std::string_view level, std::string_view area,
                                                           std::string_view message,
                                                           const std::vector<std::string>& details);

// ---- The file. All of these serialise with each other within the process and,
// through an advisory lock on the log file, with other processes.
// Appends one line (the entry as given) and cuts the file to its last 200
// entries once it holds more than 400 lines.
void append_native_log_line(const std::filesystem::path& path, const DesktopNativeLogEntry& entry) noexcept;
// The same for several entries in one write, with one look at the length: what
// reads the log back sees the same as after as many single appends.
void append_native_log_lines(const std::filesystem::path& path,
                             const std::vector<DesktopNativeLogEntry>& entries) noexcept;
// At most the last 200 entries in file order; non-entry lines read as "legacy".
std::vector<DesktopNativeLogEntry> read_native_log_entries(const std::filesystem::path& path);
// Replaces the file's content by the entries, one line each.
void rewrite_native_log(const std::filesystem::path& path,
                        const std::vector<DesktopNativeLogEntry>& entries) noexcept;
// Start-up compaction: read and rewrite as one step, so no concurrent append is lost.
void compact_native_log(const std::filesystem::path& path) noexcept;

// The panic report: message "Desktop runtime panic[: payload]", detail "file:line:column".
void log_panic(const std::filesystem::path& log_path, std::optional<std::string_view> payload,
               std::string_view file, unsigned line, unsigned column) noexcept;

// The page's entry, normalised (level, area slug, length limits); nothing when
// its message is empty once cleaned.
std::optional<DesktopNativeLogEntry> normalize_frontend_log_entry(
    std::string_view level, std::string_view area, std::string_view message,
    std::optional<std::string_view> detail);
// Normalises the page's entry and appends it, unless its message is empty.
void append_frontend_native_log(std::string_view level, std::string_view area, std::string_view message,
                                std::optional<std::string_view> detail) noexcept;

// {logPath, entries}: the path as text (or null) and at most the last 200 entries.
nlohmann::ordered_json desktop_native_logs(const std::optional<std::filesystem::path>& log_path);

}  // namespace vantor
