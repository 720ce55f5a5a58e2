// The disks an array snapshot backup takes, by mode, kind and the job's
// switches for independent disks and raw device mappings.
#include <gtest/gtest.h>

#include "vmware/VMWareInfo.h"

namespace {
MountCtx Switches(bool independentSnap, bool rdmSnap) {
    MountCtx ctx;
    ctx.m_bIndependentDiskSnapEnabled = independentSnap;
    ctx.m_bRDMSnapEnabled = rdmSnap;
    return ctx;
}
}  // namespace

TEST(VMWareInfoSnapDiskKinds, SwitchesReadFromTheContext) {
    for (bool ind : {false, true}) {
        for (bool rdm : {false, true}) {
            const MountCtx ctx = Switches(ind, rdm);
            EXPECT_EQ(ind, CVMWareInfo::IsIndependentDiskSnapEnabled(ctx));
            EXPECT_EQ(rdm, CVMWareInfo::IsRDMSnapEnabled(ctx));
        }
    }
}

TEST(VMWareInfoSnapDiskKinds, DiskAllowedByModeKindAndSwitches) {
    const DiskType_t flat = VwDiskTypeVmfs, virtualRdm = VwDiskTypeVmfsRawDeviceMap,
                     physicalRdm = VwDiskTypeVmfsPassThroughRawDeviceMap;
    struct Case {
        DiskType_t kind;
        bool independent, independentSnap, rdmSnap, allowed;
    } cases[] = {
        // a dependent disk, raw device mappings included, whatever the switches say
        {flat, false, false, false, true},
        {virtualRdm, false, false, false, true},
        {physicalRdm, false, false, false, true},
        {physicalRdm, false, true, false, true},
        // independent disks need their switch
        {flat, true, false, false, false},
        {flat, true, false, true, false},
        {flat, true, true, false, true},
        {VwDiskTypeMonolithicSparse, true, true, false, true},
        // independent raw device mappings need both switches
        {virtualRdm, true, false, true, false},
        {virtualRdm, true, true, false, false},
        {virtualRdm, true, true, true, true},
        {physicalRdm, true, true, false, false},
        {physicalRdm, true, true, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.allowed, CVMWareInfo::IsDiskAllowedForSnapBackup(c.kind, c.independent,
                                                                      Switches(c.independentSnap, c.rdmSnap)))
            << "kind " << c.kind << " independent " << c.independent << " switches " << c.independentSnap << "/"
            << c.rdmSnap;
    }
}
