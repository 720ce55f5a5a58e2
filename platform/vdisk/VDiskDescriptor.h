// The text descriptor of a virtual disk, in the layout an ESX host keeps on
// VMFS: a base disk "disk.vmdk" (createType "vmfs") whose extent is the flat
// file "disk-flat.vmdk", a snapshot delta "disk-000001.vmdk" (createType
// "vmfsSparse") naming its parent in parentFileNameHint, and raw device
// mappings, which are descriptor only. Read also as other tools write flat
// disks: "FLAT" extents with an offset, several of them ("twoGbMaxExtentFlat"),
// and NUL padding after the text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/vdisk/VDiskStatus.h"

namespace ZxVDisk {

constexpr uint64_t kSectorSize = 512;

extern const char* const kCreateTypeFlat;         // "vmfs"
extern const char* const kCreateTypeDelta;        // "vmfsSparse"
extern const char* const kCreateTypeRdm;          // "vmfsRawDeviceMap"
extern const char* const kCreateTypeRdmPhysical;  // "vmfsPassthroughRawDeviceMap"

struct Extent {
    std::string strAccess = "RW";  // RW, RDONLY or NOACCESS
    uint64_t ullSectors = 0;
    std::string strType;           // VMFS, VMFSSPARSE, VMFSRDM
    std::string strFile;           // a file beside the descriptor (no folder part)
    uint64_t ullOffset = 0;
};

struct Descriptor {
    std::string strCid = "fffffffe";
    std::string strParentCid = "ffffffff";
    std::string strCreateType;
    std::string strParentHint;       // parentFileNameHint; empty for a base disk
    std::string strChangeTrackPath;  // changeTrackPath, beside the descriptor; empty when not tracking
    std::vector<Extent> extents;
    std::vector<std::pair<std::string, std::string>> ddb;  // "ddb.*" keys in order

    uint64_t CapacitySectors() const;
    uint64_t CapacityBytes() const { return CapacitySectors() * kSectorSize; }
    bool IsDelta() const { return strCreateType == kCreateTypeDelta; }
    bool IsRdm() const { return strCreateType == kCreateTypeRdm || strCreateType == kCreateTypeRdmPhysical; }
    bool IsThin() const { return Ddb("ddb.thinProvisioned") == "1"; }
    std::string Ddb(const std::string& key) const;
    void SetDdb(const std::string& key, const std::string& value);
};

Status ParseDescriptor(const std::string& text, Descriptor* out);
std::string FormatDescriptor(const Descriptor& d);

// Whole-file read and an atomic replace (temporary file and rename), so a
// reader never sees half a descriptor.
Status ReadDescriptorFile(const std::string& path, Descriptor* out);
Status WriteDescriptorFile(const std::string& path, const Descriptor& d);

// Folder part and file part of a path ("." for a bare name).
std::string DirOf(const std::string& path);
std::string BaseOf(const std::string& path);
// A file named in a descriptor: absolute as it stands, otherwise relative to
// the descriptor's folder.
std::string ResolveBeside(const std::string& descriptorPath, const std::string& name);
// The name a descriptor should carry for a file: bare when it sits in the same
// folder as the descriptor, the full path otherwise.
std::string NameFrom(const std::string& descriptorPath, const std::string& filePath);

// Fresh random identifiers.
std::string NewCid();                // 8 hex digits
std::string NewUuidText();           // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"

}  // namespace ZxVDisk
