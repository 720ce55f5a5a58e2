// Comparisons, searches and trimming on standard strings.
#pragma once

#include <string>
#include <vector>

// Also the ordering for sets and maps of standard strings that ignore case.
#include "include/VMInfoNoCase.h"

namespace FXString {
int Compare(const std::string& a, const std::string& b);
int CompareNoCase(const std::string& a, const std::string& b);
int CompareNoCase(const char* a, const char* b);
// Compares the first length(b) characters of a with b.
int CompareLeft(const std::string& a, const std::string& b);
int CompareLeftNoCase(const std::string& a, const std::string& b);
// Over the smaller of length(b) and n characters.
int CompareLeftNoCase(const char* a, const char* b, size_t n);
int CompareLeftNoCase(const std::string& a, const std::string& b, size_t n);
// True when a ends with b, ignoring case.
bool MatchRightNoCase(const std::string& a, const std::string& b);
// Non-zero when text occurs in s.
int FindString(const char* s, const char* text, bool ignoreCase);
int FindString(const std::string& s, const std::string& text, bool ignoreCase);
// Removes leading and trailing characters of the set, in place.
void Trim(std::string& s, const char* set);
void TrimWhiteSpace(std::string& s);
// Cuts at every separator and returns the pieces in order (empty ones too).
std::vector<std::string> Split(const std::string& s, const std::string& separator);
std::string ToLower(const std::string& s);
std::string ToUpper(const std::string& s);
}  // namespace FXString


std::string operator+(const std::string& s, int n);
