// In-house JSON helper: text to value and back, over nlohmann-json.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace ZxJson {
using Value = nlohmann::json;

// Compact text of the value; object members in name order. False when the
// value holds text that is not valid UTF-8.
bool Serialize(const Value& value, std::string& text);
// Parses a whole document; false (value emptied) when the text is no JSON.
bool Unserialize(const std::string& text, Value& value);
}  // namespace ZxJson
