/*
 * Turns a disk type value into a readable name by searching a constant table from the top. A value
 * without a row gets a fallback text, so callers receive a printable string for any input.
 */
#include "common/DiskType.h"

namespace {
struct DiskTypeName {
    DiskType_t type;
    const char* name;
};

// Rows are matched by value, not by position, so their order is free and gaps between the enum
// values do no harm. A new disk type needs a row here to get its own name. Several labels differ
// from their enumerators, such as "VHD-Fixed" for DiskTypeVHDFixed, so they can't be derived from
// the enum.
const DiskTypeName c_diskTypeNames[] = {
    {DiskTypeUnknown, "DiskTypeUnknown"},
    {VwDiskTypeMonolithicSparse, "VwDiskTypeMonolithicSparse"},
    {VwDiskTypeVmfsSparse, "VwDiskTypeVmfsSparse"},
    {VwDiskTypeMonolithicFlat, "VwDiskTypeMonolithicFlat"},
    {VwDiskTypeVmfs, "VwDiskTypeVmfs"},
    {VwDiskTypeTwoGbMaxExtentSparse, "VwDiskTypeTwoGbMaxExtentSparse"},
    {VwDiskTypeTwoGbMaxExtentFlat, "VwDiskTypeTwoGbMaxExtentFlat"},
    {VwDiskTypeFullDevice, "VwDiskTypeFullDevice"},
    {VwDiskTypeVmfsRaw, "VwDiskTypeVmfsRaw"},
    {VwDiskTypePartitionedDevice, "VwDiskTypePartitionedDevice"},
    {VwDiskTypeVmfsRawDeviceMap, "VwDiskTypeVmfsRawDeviceMap"},
    {VwDiskTypeVmfsPassThroughRawDeviceMap, "VwDiskTypeVmfsPassThroughRawDeviceMap"},
    {DiskTypeVHDFixed, "VHD-Fixed"},
    {DiskTypeVHDDynamic, "VHD-Dynamic"},
    {DiskTypeVHDDifferential, "VHD-Differential"},
    {DiskTypePhysicalDisk, "PhysicalDisk"},
    {DiskTypePhysicalVolume, "PhysicalVolume"},
    {DiskTypeNTFSVolume, "NTFSVolume"},
    {DiskTypeVMDKvcb4, "VMDK-vcb4"},
    {DiskTypeXenVDI, "Xen-VDI"},
    {DiskTypeVHDXFixed, "VHDX-Fixed"},
    {DiskTypeVHDXDynamic, "VHDX-Dynamic"},
    {DiskTypeVHDXDifferential, "VHDX-Differential"},
    {DiskTypeAzureVHDFixed, "Azure-VHD-Fixed"},
    {DiskTypeAmazonVHDDynamic, "Amazon-VHD-Dynamic"},
    {DiskTypeRHEVRaw, "RHEV-RAW"},
    {DiskTypeRHEVCow, "RHE-VCOW"},
    {DiskTypeAmazonEBS, "Amazon-EBS"},
    {DiskTypeNutanix, "Nutanix"},
    {DiskTypeOracleVM, "OracleVM"},
    {DiskTypeFusionCompute, "FusionCompute"},
    {DiskTypeOpenStackGlance, "OpenStack-Glance"},
    {DiskTypeOpenStackCinder, "OpenStack-Cinder"},
    {DiskTypeOracleCloud, "OracleCloud"},
};
}  // namespace

// The returned pointer refers to a string literal: it stays valid for the whole run and must not
// be freed.
const char* DiskType2Str(DiskType_t type) {
    for (const DiskTypeName& row : c_diskTypeNames)
        if (row.type == type) return row.name;
    // The dashes tell a value missing from the table apart from DiskTypeUnknown, whose own row
    // gives plain "DiskTypeUnknown".
    return "-- DiskTypeUnknown --";
}
