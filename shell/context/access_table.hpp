#pragma once
// The access table of the framework's own "plugin:" commands.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::context {

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // permission or group references
};

struct PermissionManifest {
  PermissionGroup default_group;
  std::map<std::string, CommandPermission> permissions;
};

struct WindowCapability {
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

struct CommandGrant {
  bool local = true;  // origin rule; every grant of this program is local
  std::string remote_pattern;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
};

struct ResolvedAccessTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
};

struct Origin {
  bool local = true;
  std::string url;  // for a remote origin
};

// The fourteen manifests and the program's one capability.
std::map<std::string, PermissionManifest> permission_manifests();
WindowCapability window_capability();
// Resolves a capability against the manifests into grants.
ResolvedAccessTable resolve_capability(const std::map<std::string, PermissionManifest>& manifests,
                                       const WindowCapability& capability);
// The compiled-in result for this program's capability.
ResolvedAccessTable resolved_access_table();

// "plugin:" + manifest key without "core:" + "|" + command.
std::string command_key(std::string_view manifest, std::string_view command);

// Shell-style wildcard match of a whole label, case-sensitive.
bool label_matches(std::string_view pattern, std::string_view label);

class AccessAuthority {
 public:
  AccessAuthority(std::map<std::string, PermissionManifest> manifests, ResolvedAccessTable table)
      : manifests_(std::move(manifests)), table_(std::move(table)) {}

  // The matching grants, or nothing when the call is not allowed.
  std::optional<std::vector<CommandGrant>> check_command_access(const std::string& key,
                                                                const std::string& window,
                                                                const std::string& webview,
                                                                const Origin& origin) const;
  // The same judgement, without building the list: asked on every call.
  bool allows_command(const std::string& key, const std::string& window, const std::string& webview,
                      const Origin& origin) const;
  const ResolvedAccessTable& table() const { return table_; }
  const std::map<std::string, PermissionManifest>& manifests() const { return manifests_; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PermissionManifest> manifests_;
  ResolvedAccessTable table_;
};

}  // namespace vantor::context
