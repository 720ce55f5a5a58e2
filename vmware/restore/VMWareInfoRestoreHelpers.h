// Small helpers shared by the restore flavours.
#pragma once

#include <string>

#include "include/VMInfoStructs.h"
#include "platform/base/Portability.h"

namespace ZxRestore {

inline VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

inline bool SameNoCase(const std::string& a, const std::string& b) { return _stricmp(a.c_str(), b.c_str()) == 0; }

// The text after the last dot of a file name (empty without one).
inline std::string ExtensionOf(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// A configuration file of a machine or template.
inline bool IsConfigFileName(const std::string& name) {
    std::string ext = ExtensionOf(name);
    return SameNoCase(ext, "vmx") || SameNoCase(ext, "vmtx");
}

// Virtual machine records as the restores read them.
const UINT64 kRestoreVMMask = 0x2000005b;

}  // namespace ZxRestore
