/*
 * Splits path text into components, then compares, strips and rebuilds them without touching the
 * file system; only real_path asks the system. Every comparison goes through path_parts, so
 * "a//b/", "a/./b" and "a/b" compare equal, while ".." is kept and never resolved.
 */
#include "src/folders/path_text.hpp"

#include <cerrno>
#include <cstdlib>

namespace vantor {
std::filesystem::path PathParts::join() const {
  std::string s = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) s += '/';
    s += parts[i];
  }
  return std::filesystem::path(std::move(s));
}

PathParts path_parts(const std::filesystem::path& p) {
  const std::string& s = p.native();
  PathParts out;
  out.absolute = !s.empty() && s[0] == '/';
  size_t i = 0;
  bool first = true;
  // The "<=" lets the text after the last '/' be read too. For "a/b" the last pass has i=2 and
  // j=3, takes "b", then i=4 ends the loop.
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    // A "." is kept only as the first component of a relative path: "./a" gives [".", "a"], while
    // "/./a" and "a/./b" drop it.
    if (!part.empty() && !(part == "." && !(first && !out.absolute))) out.parts.push_back(part);
    // Only the empty part before a leading '/' (j == 0) leaves first set.
    if (!part.empty() || j > 0) first = false;
    i = j + 1;
  }
  return out;
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  const PathParts pa = path_parts(a), pb = path_parts(b);
  return pa.absolute == pb.absolute && pa.parts == pb.parts;
}

std::optional<std::vector<std::string>> components_below(const std::filesystem::path& p,
                                                         const std::filesystem::path& prefix) {
  return components_below(path_parts(p), path_parts(prefix));
}

std::optional<std::vector<std::string>> components_below(PathParts pp, const PathParts& pr) {
  if (pp.absolute != pr.absolute || pr.parts.size() > pp.parts.size()) return std::nullopt;
  for (size_t i = 0; i < pr.parts.size(); ++i) {
    if (pp.parts[i] != pr.parts[i]) return std::nullopt;
  }
  // For p "/r/a/b" under "/r" this gives ["a", "b"]. Equal paths give an empty vector, not
  // nullopt.
  pp.parts.erase(pp.parts.begin(), pp.parts.begin() + static_cast<long>(pr.parts.size()));
  return std::move(pp.parts);
}

bool starts_with_components(const std::filesystem::path& p, const std::filesystem::path& prefix) {
  return components_below(p, prefix).has_value();
}

std::optional<std::string> last_name(const std::filesystem::path& p) {
  const PathParts pp = path_parts(p);
  if (pp.parts.empty() || pp.parts.back() == "." || pp.parts.back() == "..") return std::nullopt;
  return pp.parts.back();
}

std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p) {
  PathParts pp = path_parts(p);
  if (pp.parts.empty()) return std::nullopt;
  pp.parts.pop_back();
  // parent_of("/a") gives "/", and parent_of("a") gives an empty path.
  return pp.join();
}

std::optional<std::filesystem::path> real_path(const std::filesystem::path& p) {
  // The system would resolve only the text before a NUL.
  if (p.native().find('\0') != std::string::npos) {
    // errno is set as for a bad argument, so a caller reading errno sees a failure.
    errno = EINVAL;
    return std::nullopt;
  }
  // With a null buffer, realpath allocates the result with malloc. It is freed below, once copied
  // into the path.
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::filesystem::path out(r);
  std::free(r);
  return out;
}

}  // namespace vantor
