#pragma once
// Strict JSON reading for files we own: one value, nothing but white space
// after it, and none of the keys we read given twice.
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"

namespace vantor {

// read_keys: the members of a top-level object that the caller reads. Only they are kept, and
// only they may not repeat; every other member's value is checked for its syntax and skipped
// whole, whatever it holds. An escaped lone surrogate reads as U+FFFD. The error text describes
// the first fault (syntax, nesting too deep, position, duplicate key).
fw::Result<nlohmann::ordered_json> parse_json_strict(std::string_view text,
                                                     std::initializer_list<std::string_view> read_keys);

// "a string", "a number", ... for type errors.
std::string json_type_phrase(const nlohmann::ordered_json& value);

}  // namespace vantor
