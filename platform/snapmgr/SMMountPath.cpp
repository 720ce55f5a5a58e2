/*
 * Finds single values in a mount path text by searching for the key together with its delimiters,
 * without parsing the whole text. Reading a value and masking the password share the same search
 * for where a value starts, and both treat the password as running to the last closing brace.
 */
#include "platform/snapmgr/SMMountPath.h"

namespace {
// Where the value of the key starts, or npos.
size_t ValueStart(const std::string& text, const std::string& key) {
    // The opening "{" or "," is part of the search, so "host" does not match inside "xhost:". For
    // "{host:a,user:b}" and "user" the comma is at 7, and 7 + 4 + 2 gives 13, the index of "b".
    size_t at = text.find("{" + key + ":");
    if (at == std::string::npos) at = text.find("," + key + ":");
    return at == std::string::npos ? at : at + key.size() + 2;
}
}  // namespace

bool ReadMountPathValue(const std::string& text, const std::string& key, std::string& value) {
    if (text.empty() || key.empty()) return false;
    const size_t start = ValueStart(text, key);
    if (start == std::string::npos) return false;
    // The password may hold "," and "}": it ends at the text's final "}".
    size_t end = key == "password" ? text.rfind('}') : text.find(',', start);
    // Reached by a last pair with no comma after it, which ends at the "}" instead.
    if (end == std::string::npos || end < start) end = text.find('}', start);
    if (end == std::string::npos) return false;
    value = text.substr(start, end - start);
    return true;
}

std::string MaskMountPathPassword(const std::string& text) {
    const size_t start = ValueStart(text, "password");
    if (start == std::string::npos) return text;
    size_t end = text.rfind('}');
    // Without a closing brace everything after the key is masked, so no part of the password
    // shows.
    if (end == std::string::npos || end < start) end = text.size();
    std::string out = text;
    out.replace(start, end - start, end - start, '*');
    return out;
}
