// Names of the disk kinds every disk record carries.
#pragma once

#include "ZXVMInfoExport.h"

// Disk kinds shared by all hypervisors the agent serves.
enum DiskType_t : int {
    DiskTypeUnknown = 0,
    VwDiskTypeMonolithicSparse = 1,
    VwDiskTypeVmfsSparse = 2,
    VwDiskTypeMonolithicFlat = 3,
    VwDiskTypeVmfs = 4,
    VwDiskTypeTwoGbMaxExtentSparse = 5,
    VwDiskTypeTwoGbMaxExtentFlat = 6,
    VwDiskTypeFullDevice = 7,
    VwDiskTypeVmfsRaw = 8,
    VwDiskTypePartitionedDevice = 9,
    VwDiskTypeVmfsRawDeviceMap = 10,
    VwDiskTypeVmfsPassThroughRawDeviceMap = 11,
    DiskTypeVHDFixed = 12,
    DiskTypeVHDDynamic = 13,
    DiskTypeVHDDifferential = 14,
    DiskTypePhysicalDisk = 15,
    DiskTypePhysicalVolume = 16,
    DiskTypeNTFSVolume = 17,
    DiskTypeVMDKvcb4 = 18,
    DiskTypeXenVDI = 19,
    DiskTypeVHDXFixed = 20,
    DiskTypeVHDXDynamic = 21,
    DiskTypeVHDXDifferential = 22,
    DiskTypeAzureVHDFixed = 23,
    DiskTypeAmazonVHDDynamic = 24,
    DiskTypeRHEVRaw = 25,
    DiskTypeRHEVCow = 26,
    DiskTypeAmazonEBS = 27,
    DiskTypeNutanix = 28,
    DiskTypeOracleVM = 29,
    DiskTypeFusionCompute = 30,
    DiskTypeOpenStackGlance = 31,
    DiskTypeOpenStackCinder = 32,
    DiskTypeOracleCloud = 33,
};

// The fixed name of a disk kind for log lines; "-- DiskTypeUnknown --" for a
// value without a name.
ZX_EXPORT const char* DiskType2Str(DiskType_t type);
