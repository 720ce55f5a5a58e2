/*
 * Splits a name at its first "*", so "a*b*c" gives "a" and "b*c"; null counts as an empty name.
 */
#include "platform/net/DemangleHostName.h"

void DemangleHostName(const char* name, std::string& hostPart, std::string& secondPart, int& parts, int& flags) {
    const std::string text = name ? name : "";
    flags = 0;
    const size_t star = text.find('*');
    hostPart = text.substr(0, star);
    secondPart = star == std::string::npos ? hostPart : text.substr(star + 1);
    parts = star != std::string::npos ? 2 : (text.empty() ? 0 : 1);
}
