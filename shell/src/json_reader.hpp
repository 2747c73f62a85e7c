#pragma once
// Strict JSON reading for files we own: one value, nothing but white space
// after it, and no object with the same key twice.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"

namespace vantor {

// The error text describes the first fault (syntax, position, duplicate key).
fw::Result<nlohmann::ordered_json> parse_json_strict(std::string_view text);

// "a string", "a number", ... for type errors.
std::string json_type_phrase(const nlohmann::ordered_json& value);

}  // namespace vantor
