// Text, number and time formatting for log lines and messages, and small
// text edits: replacing, quoting, searching binary buffers, encoding, reading
// name=value lists, expanding numeric ranges and taking apart share paths.
#pragma once

#include <ctime>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "platform/base/CWqString.h"
#include "platform/base/FXString.h"

std::string IntToString(int value);
// Grouped with the environment's locale (plain digits under POSIX or when the
// environment names a locale that is not installed).
std::string IntToCommaString(int value);
std::string IntToCommaString(unsigned int value);
std::string IntToCommaString(long long value);
std::string IntToCommaString(unsigned long long value);
// "HH:MM:SS"; hours stop at 99, negative spans count as 0.
std::string FormatTimeSpan(long seconds);
// The UTC calendar time of t read back as local time.
time_t convertToUTC(const time_t& t);

// The non-empty items joined by the separator.
std::string SetToString(const std::set<std::string>& items, const std::string& separator);
std::string SetToString(const std::set<std::string, __less_nocase_cmp>& items, const std::string& separator);
std::string SetToString(const std::vector<std::string>& items, const std::string& separator);
std::string SetToString(const std::list<std::string>& items, const std::string& separator);

// "0a ff": two lower-case digits per byte, one blank between bytes.
std::string HexDump(const unsigned char* data, unsigned long length);
std::string HexDump(const std::string& data);
// "a ff": no leading zero.
std::string BufferToHexString(const void* data, int length);

// Replaces every occurrence left to right; inserted text is not searched
// again. An empty from changes nothing.
void replace(std::string& text, const std::string& from, const std::string& to);
std::string StrReplace(const std::string& text, const std::string& from, const std::string& to);
std::string FixParamHavingSpaces(std::string text);
void RemoveCharFromStr(char* text, char c);
// True when every byte is below 128; else position = the first other byte.
bool PlainAscii(const std::string& text, int& position);
// The text with everything from its first non-ASCII byte on Base64-encoded.
bool Utf8ToBase64EncodeFromFirstUnicodeChar(const std::string& text, std::string& result);
// First occurrence of pattern wholly inside the first length bytes of a
// buffer that may hold NUL bytes; null when none.
char* mystrstr(char* buffer, const char* pattern, int length);
// The name of a Windows path without folder and extension.
std::string GetPrimaryName(const std::string& path);
// 1 and value when "name=value" is an item of the separated list, else 0.
int GetValFromPropValStr(const std::string& text, char separator, const std::string& name, std::string& value);
// "disk[0-3]" to disk0 .. disk3, every bracket group in turn. False for a
// text without a range, or when the expansion would give more than
// kMaxRangeExpansion names or take more than kMaxRangeExpansionSteps
// partial names (the caller then uses the text as a plain name).
const size_t kMaxRangeExpansion = 10000;
const size_t kMaxRangeExpansionSteps = 4 * kMaxRangeExpansion;
bool ExpandNumericRangePattern(const std::string& pattern, std::vector<std::string>& names);
// Characters Windows forbids in file names become "_" after the last
// backslash.
bool ReplaceWinFSForbiddenChar(CWqString& path);
// "\\server\share" of a path below a share.
bool GetUNCSharePath(const std::string& path, std::string& share);
std::string GetSrvNameFromUNCPath(const std::string& path);
