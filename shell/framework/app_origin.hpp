#pragma once
// The origin the application's own pages are served under. The web-process extension
// includes this too: nothing here but constants.
#include <array>
#include <cstddef>
#include <string_view>

namespace vantor::fw {

inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

namespace detail {
inline constexpr auto kAppPagePrefixText = [] {
  std::array<char, kAppOrigin.size() + 2> text{};
  for (size_t i = 0; i < kAppOrigin.size(); ++i) text[i] = kAppOrigin[i];
  text[kAppOrigin.size()] = '/';
  return text;
}();
}  // namespace detail

// How the address of every page of the origin begins, as a C string.
inline constexpr const char* kAppPagePrefix = detail::kAppPagePrefixText.data();

}  // namespace vantor::fw
