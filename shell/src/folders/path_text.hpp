#pragma once
// Component-wise path comparison for the folder bridge.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantor {

// A path split into components: repeated and trailing separators and inner "."
// components carry no meaning; a leading "." and every ".." are kept.
struct PathParts {
  bool absolute = false;
  std::vector<std::string> parts;
  std::filesystem::path join() const;
};
PathParts path_parts(const std::filesystem::path& p);

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);
// True when prefix's components are a leading run of p's (equal paths included).
bool starts_with_components(const std::filesystem::path& p, const std::filesystem::path& prefix);
// p's components after prefix; nullopt when p does not start with prefix.
std::optional<std::vector<std::string>> components_below(const std::filesystem::path& p,
                                                         const std::filesystem::path& prefix);
// The same for paths already split, for many paths below one prefix.
std::optional<std::vector<std::string>> components_below(PathParts p, const PathParts& prefix);
// The last component when it is a name (not "." or ".."), else nullopt.
std::optional<std::string> last_name(const std::filesystem::path& p);
// The path without its last component; nullopt for "/" and "".
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p);

// realpath(3); nullopt when it fails (errno is left set).
std::optional<std::filesystem::path> real_path(const std::filesystem::path& p);

}  // namespace vantor
