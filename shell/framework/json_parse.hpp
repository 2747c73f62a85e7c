#pragma once
// Reading JSON text that someone else wrote (a page's call, a file the user may edit, a feed):
// in time proportional to the text, and never deeper than the code that copies, prints and
// compares a value recursively can take on a thread's stack.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"

namespace vantor::fw {

// Objects and arrays nested deeper than this are refused. Far above what real data nests, and
// printing or copying a value this deep takes a few hundred KiB of stack in the slowest
// (sanitizer) build; a page or a file can nest as deep as it likes otherwise.
inline constexpr size_t kJsonDepthLimit = 512;

// What becomes of a member of the root object, by its key: kept, or its value checked for
// syntax and dropped; an error ends the read with its text.
using RootKeyFilter = std::function<Result<bool>(const std::string& key)>;

// One JSON value and nothing after it but white space, as the plain parse reads it: a key given
// twice in an object keeps its first place and its last value. The error is the parse's text
// for the first fault, with its position.
Result<nlohmann::ordered_json> parse_json(std::string_view text, const RootKeyFilter& root_key = nullptr);

// Each escaped lone surrogate ("\ud800") becomes "\ufffd" in place, as the web's own encoders
// write one, so lengths and offsets stay the same; the parse refuses a lone surrogate.
void repair_lone_surrogates(std::string& text);

}  // namespace vantor::fw
