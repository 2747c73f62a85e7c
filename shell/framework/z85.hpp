/*
 * Encodes bytes as Z85 text, five characters for each four bytes.
 */
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vantor::fw {

// Z85 text of bytes whose length is a multiple of 4.
inline std::string z85_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::string out;
  // Trailing bytes short of a whole group of four are dropped.
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = v * 256 + static_cast<unsigned char>(bytes[i + k]);
    char chunk[5];
    // Filled from the back, so the most significant base-85 digit leads.
    for (int k = 4; k >= 0; --k) {
      chunk[k] = kAlphabet[v % 85];
      v /= 85;
    }
    out.append(chunk, 5);
  }
  return out;
}

}  // namespace vantor::fw
