// Versions of debs and rpms, read and ordered the way dpkg and rpm order them, so that
// the version a package holds can be matched against the announced release.
#include <algorithm>
#include <string>
#include <string_view>

#include "framework/updater.hpp"
#include "framework/updater_parts.hpp"

namespace vantor::fw::updater {
namespace {

using detail::is_digit;

// Only ASCII letters count; every other non-digit is punctuation to both orders.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads past either end as '\0', so the comparers can step both sides together and treat a
// finished text as an end marker.
char at(std::string_view s, size_t i) { return i < s.size() ? s[i] : '\0'; }

// dpkg's weight of a character outside a run of digits: "~" below the end of the
// text, letters below every other character.
int deb_order(char c) {
  // A digit weighs 0, like the end, so where one side's non-digit run is longer, the other side's
  // digit or end sorts below any letter or punctuation but above "~".
  if (is_digit(c)) return 0;
  // Letters keep their code (65 to 122) and other characters are lifted by 256, so "a" (97) sorts
  // below "+" (43+256=299).
  if (is_alpha(c)) return c;
  if (c == '~') return -1;
  if (c != '\0') return c + 256;
  return 0;
}

// "007" gives "7" and "000" gives "", so an all-zero run has length 0 in the length comparison.
std::string_view without_leading_zeros(std::string_view s) {
  while (!s.empty() && s.front() == '0') s.remove_prefix(1);
  return s;
}

}  // namespace

// The epoch is what precedes the first ':' and must be all digits; the release is what follows the
// last '-'. For example, "2:1.4-rc-3" gives epoch "2", version "1.4-rc" and release "3", while
// "1.0-", ":1" and "-3" are rejected.
std::optional<PackageVersion> parse_package_version(std::string_view text) {
  PackageVersion v;
  if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    const auto epoch = text.substr(0, colon);
    if (epoch.empty() || !std::all_of(epoch.begin(), epoch.end(), is_digit)) return std::nullopt;
    v.epoch = std::string(epoch);
    text.remove_prefix(colon + 1);
  }
  if (const size_t dash = text.rfind('-'); dash != std::string_view::npos) {
    if (dash + 1 == text.size()) return std::nullopt;
    v.release = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  if (text.empty()) return std::nullopt;
  v.version = std::string(text);
  return v;
}

std::string to_string(const PackageVersion& v) {
  std::string out = v.epoch.empty() ? "" : v.epoch + ":";
  out += v.version;
  if (v.release) out += "-" + *v.release;
  return out;
}

// SemVer 1.2.3-beta+7 becomes version "1.2.3~beta+7" with no epoch or release; the "~" ranks a
// prerelease below the bare "1.2.3" in both dpkg and rpm order.
PackageVersion package_version_of(const SemVer& s) {
  PackageVersion v;
  v.version = std::to_string(s.major) + "." + std::to_string(s.minor) + "." + std::to_string(s.patch);
  if (!s.pre.empty()) v.version += "~" + s.pre;
  if (!s.build.empty()) v.version += "+" + s.build;
  return v;
}

// Alternates runs: the non-digit text of both sides, character by character by deb_order, then the
// digit runs as numbers. For "1.10" against "1.9", "1" and "." tie, then "10" is the longer digit
// run and 1 is returned.
int compare_deb_version_part(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !is_digit(a[i])) || (j < b.size() && !is_digit(b[j]))) {
      const int ac = deb_order(at(a, i)), bc = deb_order(at(b, j));
      if (ac != bc) return ac < bc ? -1 : 1;
      ++i;
      ++j;
    }
    while (at(a, i) == '0') ++i;
    while (at(b, j) == '0') ++j;
    int first_diff = 0;
    while (is_digit(at(a, i)) && is_digit(at(b, j))) {
      // The first differing digit decides only when both runs end together; a longer run is
      // settled first by the checks after this loop.
      if (first_diff == 0) first_diff = a[i] - b[j];
      ++i;
      ++j;
    }
    if (is_digit(at(a, i))) return 1;
    if (is_digit(at(b, j))) return -1;
    if (first_diff != 0) return first_diff < 0 ? -1 : 1;
  }
  return 0;
}

// Separators are skipped, '~' and '^' are compared on their own, and otherwise a run of digits or
// of letters is taken from each side, its kind set by a's next character.
int compare_rpm_version_part(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  const auto separator = [](char c) { return !is_digit(c) && !is_alpha(c) && c != '~' && c != '^'; };
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while (i < a.size() && separator(a[i])) ++i;
    while (j < b.size() && separator(b[j])) ++j;
    // "~" sorts below everything, the end of the text included.
    if (at(a, i) == '~' || at(b, j) == '~') {
      if (at(a, i) != '~') return 1;
      if (at(b, j) != '~') return -1;
      ++i;
      ++j;
      continue;
    }
    // "^" sorts above the end of the text and below everything else.
    if (at(a, i) == '^' || at(b, j) == '^') {
      // With a at its end, b must hold '^', which ranks above the end, so a is lower; the same
      // holds the other way for b.
      if (i == a.size()) return -1;
      if (j == b.size()) return 1;
      if (at(a, i) != '^') return 1;
      if (at(b, j) != '^') return -1;
      ++i;
      ++j;
      continue;
    }
    // One side has no runs left; which side that is gets settled after the loop.
    if (i == a.size() || j == b.size()) break;
    // One run of digits or of letters from each side; digits rank above letters.
    const bool numeric = is_digit(a[i]);
    const auto same_kind = [numeric](char c) { return numeric ? is_digit(c) : is_alpha(c); };
    size_t ei = i, ej = j;
    while (ei < a.size() && same_kind(a[ei])) ++ei;
    while (ej < b.size() && same_kind(b[ej])) ++ej;
    std::string_view sa = a.substr(i, ei - i), sb = b.substr(j, ej - j);
    // b's next run is of the other kind: digits beat letters, so a wins when its run is digits and
    // loses when it is letters.
    if (sb.empty()) return numeric ? 1 : -1;
    if (numeric) {
      sa = without_leading_zeros(sa);
      sb = without_leading_zeros(sb);
      // With zeros gone, the longer run is the larger number: "0012" against "9" compares "12"
      // with "9" and returns 1.
      if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
    }
    if (const int c = sa.compare(sb); c != 0) return c < 0 ? -1 : 1;
    i = ei;
    j = ej;
  }
  if (i == a.size() && j == b.size()) return 0;
  // The side with text left over ranks higher: "1.0.1" is above "1.0", but "1.0." equals "1.0"
  // because trailing separators are skipped.
  return i == a.size() ? -1 : 1;
}

// Epoch, then version, then release, each in the dpkg part order; an empty epoch ties with "0" and
// a missing release counts as empty, so "1.2" is below "1.2-3".
int compare_deb_versions(const PackageVersion& a, const PackageVersion& b) {
  if (const int c = compare_deb_version_part(a.epoch, b.epoch); c != 0) return c;
  if (const int c = compare_deb_version_part(a.version, b.version); c != 0) return c;
  return compare_deb_version_part(a.release.value_or(""), b.release.value_or(""));
}

// An empty epoch reads as "0". When either side has no release, the versions alone decide, so
// "1.2" equals "1.2-3" here.
int compare_rpm_versions(const PackageVersion& a, const PackageVersion& b) {
  const auto epoch = [](const PackageVersion& v) {
    return v.epoch.empty() ? std::string_view("0") : std::string_view(v.epoch);
  };
  if (const int c = compare_rpm_version_part(epoch(a), epoch(b)); c != 0) return c;
  if (const int c = compare_rpm_version_part(a.version, b.version); c != 0) return c;
  if (!a.release || !b.release) return 0;
  return compare_rpm_version_part(*a.release, *b.release);
}

}  // namespace vantor::fw::updater
