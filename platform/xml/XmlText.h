// Internal to the XML message layer: checks and escapes texts for XML 1.0.
#pragma once

#include <string>

namespace ZxXmlText {
// True when the text is valid UTF-8 made only of characters XML 1.0 allows
// (tab, line feed, carriage return, U+0020-U+D7FF, U+E000-U+FFFD,
// U+10000-U+10FFFF).
bool IsXmlText(const std::string& text);
// Appends the text escaped for an attribute value or element content:
// & < > " and the three white-space controls become references, so they read
// back unchanged (a parser would otherwise normalise them).
void AppendEscaped(std::string& out, const std::string& text);
// True for an XML name of ASCII letters, digits, '_', '-' and '.', not
// beginning with a digit, '-' or '.'.
bool IsXmlName(const std::string& name);
// Parses a whole text as a signed decimal 64-bit number.
bool ParseInt64(const std::string& text, long long& value);
}  // namespace ZxXmlText
