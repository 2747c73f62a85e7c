#pragma once
// A call's JSON arguments, with the file commands' byte arrays packed on the way in.
#include <memory>
#include <optional>
#include <string_view>

#include "framework/app.hpp"

namespace vantor::fw {

// The call's JSON arguments, or nothing when the body is not JSON. With pack_byte_arrays, a
// non-empty array of integers 0..255 that is the value of a top-level key is kept as one binary
// value: a 16 MiB file then costs 16 MiB, not sixteen million JSON values. Anything else about
// the body (its validity, every other value) is what the plain parse makes of it.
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

}  // namespace vantor::fw
