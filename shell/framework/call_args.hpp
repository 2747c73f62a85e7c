#pragma once
// Byte arrays between the page and the shell: the file commands' arrays packed on the way in,
// printed or encoded on the way out.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"

namespace vantor::fw {

// The call's JSON arguments, or nothing when the body is not JSON. With pack_byte_arrays, a
// non-empty array of integers 0..255 that is the value of a top-level key is kept as one binary
// value: a 16 MiB file then costs 16 MiB, not sixteen million JSON values. Anything else about
// the body (its validity, every other value) is what the plain parse makes of it, except that an
// escaped lone surrogate ("\ud800") reads as U+FFFD, as the page's own encoders treat one.
std::optional<Json> parse_call_args(std::string_view body, bool pack_byte_arrays);

// The same, for a body that arrives in pieces split anywhere: a request body of tens of MiB is
// read through a small buffer instead of sitting in memory whole.
class CallArgsReader {
 public:
  explicit CallArgsReader(bool pack_byte_arrays);
  ~CallArgsReader();
  CallArgsReader(const CallArgsReader&) = delete;
  CallArgsReader& operator=(const CallArgsReader&) = delete;

  void feed(std::string_view piece);
  // Once, after the last piece.
  std::optional<Json> finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A packed call's body: the bridge sends large byte arrays as raw bytes after the rest of the
// arguments as JSON. All counts are little-endian u32:
//   [JSON length][JSON object of the other arguments]
//   then for each byte array: [key length][key, UTF-8][byte count][bytes]
// The arguments come out as parse_call_args makes them of the same call sent as JSON: packed
// arrays as binary values with pack_byte_arrays, as arrays of numbers without. Nothing when
// the body is not such a frame (cut short, something after it, a key twice).
// read(out, n) reads up to n bytes of the body, fewer only at its end.
using BodyReader = std::function<size_t(void* out, size_t n)>;
std::optional<Json> read_packed_call(const BodyReader& read, bool pack_byte_arrays);

// The same, with one byte array left in the body for the command to read as it goes: the
// first for which stream(key, size) says so. Its key is not in args; the reader stops right
// before its bytes.
struct PackedCall {
  Json args;
  bool streamed = false;
  std::string streamed_key;
  uint32_t streamed_size = 0;
};
using StreamTest = std::function<bool(std::string_view key, uint32_t size)>;
std::optional<PackedCall> read_packed_call(const BodyReader& read, bool pack_byte_arrays, const StreamTest& stream);

// A streamed array of a packed call, read by its command straight out of the request's body.
class StreamedBytes {
 public:
  // keys: every key the call's arguments hold, the streamed one's included.
  StreamedBytes(BodyReader read, std::vector<std::string> keys, uint64_t size);
  uint64_t size() const { return size_; }
  // Up to n more of its bytes; fewer only at their end, or where the body ends early.
  size_t read(void* out, size_t n);
  // Reads what follows the array: whether the whole body was one packed frame (its bytes all
  // there, nothing after the frame, no key twice). A false answers the call as arguments that
  // are not JSON would.
  bool finish();

 private:
  BodyReader read_;
  std::vector<std::string> keys_;
  uint64_t size_, left_;
};

// A reader over a body held in memory, giving at most `piece` bytes a call (to read a body as
// it would arrive in pieces).
BodyReader body_in_memory(std::string_view body, size_t piece = SIZE_MAX);

// "[1,2,3]": byte arrays travel as JSON arrays of numbers.
std::string bytes_to_json(const std::vector<uint8_t>& bytes);

// Standard base64 with padding.
std::string bytes_to_base64(const std::vector<uint8_t>& bytes);

}  // namespace vantor::fw
