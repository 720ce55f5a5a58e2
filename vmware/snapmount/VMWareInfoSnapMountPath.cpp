// The snap-mount path: one line "{key:value,key:value,...}" in which the
// agent tells a snapshot mount where to mount and with which account. Values
// are neither quoted nor escaped, so a value ends at the next "," (or, for
// the last pair, at the next "}"). The same reader takes single values out of
// the snapshot device texts that the snapshot manager hands back.
#include "vmware/VMWareInfo.h"

bool CVMWareInfo::GetValueFromJSON(const std::string& text, const std::string& key, std::string& value) {
    if (text.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "The JSON string is empty");
        return false;
    }
    if (key.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Key is empty");
        return false;
    }
    // The separators belong to the match, so "name" is not found inside
    // "vmname" and only whole keys count.
    size_t at = text.find("{" + key + ":");
    if (at == std::string::npos) at = text.find("," + key + ":");
    if (at == std::string::npos) return false;
    size_t end = text.find(',', at + 1);
    if (end == std::string::npos) end = text.find('}', at + 1);
    if (end == std::string::npos) return false;
    const size_t begin = at + key.size() + 2;
    // Only a key that itself holds a separator ends inside its own match.
    if (end < begin) return false;
    value = text.substr(begin, end - begin);
    return true;
}
