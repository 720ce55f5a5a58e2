// GUID text forms (standard, braced, VMX uuid), GUID and integer byte order,
// and disk geometry.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/CWqString.h"

// The 16-byte identifier; Data1 to Data3 are held in the host's (little-
// endian) order.
struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    unsigned char Data4[8];
};

// A new random identifier in the standard 36-character form.
bool CreateGuid(std::string& text);
// Any text holding 32 hexadecimal digits (such as the VMX uuid form) to the
// standard form, digits in their own case.
void ReformatGuidFromVMX(CWqString& text);
// The standard form (or 32 digits) to the VMX uuid form
// "xx xx xx xx xx xx xx xx-xx xx xx xx xx xx xx xx".
void ReformatGuidToVMX(CWqString& text);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
CWqString GUIDToString(const _GUID& guid);
// Parses the standard or the braced form; false for anything malformed.
bool GUIDFromString(const char* text, _GUID& guid);
// 0..255 for two hexadecimal digits, -1 otherwise.
int ParseHexByte(const char* two);
bool IsGuidNull(const _GUID& guid);
// The standard form to the GUID's memory layout, one byte per entry; false
// unless all 16 bytes were read.
bool ConvertGUIDStringToBuffer(const std::string& text, unsigned int* bytes, int count);
_GUID NetToLocal_GUID(const char* sixteen);
void LocalToNet_GUID(const _GUID& guid, char* sixteen);
// Reverses the byte order of Data1, Data2 and Data3 in a standard-form text;
// a text too short to hold them stays as it is.
void ByteSwapGuid(std::string& text);

uint16_t NetToLocal_UINT16(uint16_t v);
uint32_t NetToLocal_UINT32(uint32_t v);
uint64_t NetToLocal_UINT64(uint64_t v);
uint16_t LocalToNet_UINT16(uint16_t v);
uint32_t LocalToNet_UINT32(uint32_t v);
uint64_t LocalToNet_UINT64(uint64_t v);
int RevIntBytes(int v);
void SwapChars(unsigned char* a, unsigned char* b);

// 255 heads, 63 sectors per track, cylinders rounded up.
void ConvertTotalSectorsToCHS(unsigned long long sectors, unsigned& cylinders, unsigned& heads,
                              unsigned& sectorsPerTrack);
