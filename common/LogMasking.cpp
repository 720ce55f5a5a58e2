#include "common/LogMasking.h"

#include "platform/base/FXString.h"

namespace {
const char kMask[] = "****";
}  // namespace

std::string MaskUrlForLog(const std::string& url) {
    std::string out = url;
    const size_t end = out.find_first_of("?#");
    if (end != std::string::npos) out = out.substr(0, end) + (out[end] == '?' ? std::string("?") + kMask : "");
    const size_t scheme = out.find("://");
    const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t hostEnd = out.find('/', hostStart);
    const size_t at = out.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
    if (at == std::string::npos || at < hostStart) return out;
    const size_t colon = out.find(':', hostStart);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, kMask);
    return out;
}

std::string MaskPropertyValueForLog(const std::string& name, const std::string& value) {
    static const char* const kSecretWords[] = {"password", "passwd", "pwd", "secret", "token", "credential"};
    for (const char* word : kSecretWords)
        if (FXString::FindString(name, word, true)) return kMask;
    return value;
}
