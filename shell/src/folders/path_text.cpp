#include "src/folders/path_text.hpp"

#include <cstdlib>

namespace vantor {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 with `bad` set to
// the length of the maximal invalid subpart to replace.
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const unsigned char ck = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (ck < l || ck > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad;
    const size_t n = utf8_sequence(bytes, i, bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad;
    const size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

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
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (!part.empty() && !(part == "." && !(first && !out.absolute))) out.parts.push_back(part);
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
  PathParts pp = path_parts(p);
  const PathParts pr = path_parts(prefix);
  if (pp.absolute != pr.absolute || pr.parts.size() > pp.parts.size()) return std::nullopt;
  for (size_t i = 0; i < pr.parts.size(); ++i) {
    if (pp.parts[i] != pr.parts[i]) return std::nullopt;
  }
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
  return pp.join();
}

std::optional<std::filesystem::path> real_path(const std::filesystem::path& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::filesystem::path out(r);
  std::free(r);
  return out;
}

}  // namespace vantor
