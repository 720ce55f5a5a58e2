/*
 * Wraps nlohmann-json so that its own failures come back as false with an emptied result, not as
 * exceptions.
 */
#include "platform/json/ZxJson.h"

namespace ZxJson {
bool Serialize(const Value& value, std::string& text) {
    try {
        text = value.dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        text.clear();
        return false;
    }
}

bool Unserialize(const std::string& text, Value& value) {
    // With exceptions turned off, parse marks bad text as discarded.
    value = Value::parse(text, nullptr, false);
    if (value.is_discarded()) {
        value = Value();
        return false;
    }
    return true;
}
}  // namespace ZxJson
