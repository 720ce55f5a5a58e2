/*
 * Covers the I/O filter support of CVMWareInfo: which host versions and clusters qualify, then a
 * filter's life from install through attach and detach to uninstall. The support checks return a
 * bool, whereas the lifecycle operations answer 0 for success and 1 for failure, with the reason
 * in Code(). Order matters in the lifecycle test, because a filter cannot be uninstalled while a
 * machine still uses it.
 */
#include "platform/config/ZXPlatformInfo.h"
#include "platform/base/ZxAssert.h"
#include "tests/vmware/VMWareInfoOpsFixture.h"

TEST_F(VMWareInfoOpsTest, IOFilterHostVersionRule) {
    // Only 6.0.0 looks at the build, which must be at least 4192238 and is taken from the text
    // after "build-". Elsewhere the version decides alone: 6.5.0 passes with no build, and 5.5.0
    // fails even with 99999999.
    struct Case {
        const char* version;
        const char* build;
        bool supported;
    } cases[] = {{"6.0.0", "VMware ESXi 6.0.0 build-4192237", false}, {"6.0.0", "build-4192238", true},
                 {"6.0.1", "1", true}, {"6.5.0", "", true}, {"5.5.0", "99999999", false}};
    for (const auto& c : cases) {
        // Cleared for each case, so that a 14 left by an unsupported version cannot show up in the
        // next supported one.
        obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
        EXPECT_EQ(c.supported, obj->IsIOFilterSupportedHostVersion(c.version, c.build)) << c.version << c.build;
        EXPECT_EQ(c.supported ? 0 : 14, Code()) << c.version << c.build;
    }
}

TEST_F(VMWareInfoOpsTest, IOFilterClusterNeedsOneSupportedVersion) {
    world->FindHost("esx1")->strVersion = "6.5.0";
    world->FindHost("esx2")->strVersion = "6.7.0";
    EvLogCapture log;
    EXPECT_FALSE(obj->IsIOFilterSupportedForCluster("C1"));
    EXPECT_EQ(97, Code());
    // Versions are compared and logged without their dots, so 6.7.0 appears as 670 against the
    // cluster's 650.
    EXPECT_TRUE(log.Contains("Version:[670] Cluster Version:[650]"));
    world->FindHost("esx2")->strVersion = "6.5.0";
    EXPECT_TRUE(obj->IsIOFilterSupportedForCluster("C1"));
    EXPECT_FALSE(obj->IsIOFilterSupportedForCluster("nowhere"));
    EXPECT_EQ(1, Code());
    EXPECT_TRUE(obj->IsIOFilterSupportedForVM("vmOff", "", ""));
    EXPECT_FALSE(obj->IsIOFilterSupportedForVM("gone", "", "cfg"));
    EXPECT_TRUE(log.Contains("Can't get ESX host info for [cfg]"));
}

TEST_F(VMWareInfoOpsTest, IOFilterLifecycleWithSettingOverridesForAttachOnly) {
    std::string cluster = world->FindCluster("C1")->strMoref;
    // Type 5 installs the tail filter; the head goes with the built-in names.
    EXPECT_EQ(0, obj->InstallIOFilter(cluster, "https://depot/vib.zip", static_cast<VMInfoStructs::EIOFilterType>(5)));
    EXPECT_EQ(0, obj->InstallIOFilter(cluster, "https://depot/vib.zip", VMInfoStructs::IO_FILTER_HEAD));
    ASSERT_EQ(2u, world->ioFilters.size());
    EXPECT_EQ("zxtblrt@CACHE", world->ioFilters[0].strFilterId);
    EXPECT_EQ(1, obj->InstallIOFilter(cluster, "", VMInfoStructs::IO_FILTER_HEAD));
    EXPECT_EQ(7500, Code());

    VMInfoStructs::SIOFilterStatus status;
    EXPECT_EQ(0, obj->GetIOFilterStatus(cluster, VMInfoStructs::IO_FILTER_HEAD, status));
    EXPECT_TRUE(status.bInstalled);
    EXPECT_EQ(2u, status.vecHosts.size());

    {
        ZXPlatformStore::ScopedOverrides settings;
        settings.Set("BLR", "HeadIOFilterInfo", std::string("PolicyA;zxtblrh@REPLICATION"));
        EXPECT_EQ(0, obj->AttachIOFilterToVM("vmOff", Guid("vmOff"), VMInfoStructs::IO_FILTER_HEAD));
        EXPECT_EQ("PolicyA", VM("vmOff").strStoragePolicy);
        std::string policy, id;
        // An override needs the ";" to count, so policy falls back to the built-in ZXTBLRH here.
        // "PolicyC;" below does have it and yields the policy with an empty id.
        settings.Set("BLR", "HeadIOFilterInfo", std::string("PolicyB"));  // no ";": ignored
        obj->GetIOFilterInfo(VMInfoStructs::IO_FILTER_HEAD, policy, id);
        EXPECT_EQ("ZXTBLRH", policy);
        settings.Set("BLR", "TailIOFilterInfo", std::string("PolicyC;"));
        obj->GetIOFilterInfo(VMInfoStructs::IO_FILTER_TAIL, policy, id);
        EXPECT_EQ("PolicyC", policy);
        EXPECT_EQ("", id);
    }
    std::vector<VMInfoStructs::SVMInfo> vms;
    // The machine is found although it still carries PolicyA and the override is gone, so the list
    // does not depend on the current policy name.
    EXPECT_EQ(0, obj->GetIOFilterAttachedVMList(cluster, VMInfoStructs::IO_FILTER_HEAD, vms));
    ASSERT_EQ(1u, vms.size());
    EXPECT_EQ("vmOff", vms[0].strVMName);
    obj->SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(3));
    EXPECT_EQ(1, obj->GetIOFilterAttachedVMList(cluster, static_cast<VMInfoStructs::EIOFilterType>(9), vms));
    EXPECT_EQ(3, Code());

    EXPECT_EQ(1, obj->UninstallIOFilter(cluster, VMInfoStructs::IO_FILTER_HEAD));  // still attached
    EXPECT_EQ(7503, Code());
    // The overrides ended with their block, so the detach expects ZXTBLRH while the machine still
    // has PolicyA. It works once the policy name matches.
    EXPECT_EQ(1, obj->DetachIOFilterFromVM("vmOff", Guid("vmOff"), VMInfoStructs::IO_FILTER_HEAD));  // other policy
    VM("vmOff").strStoragePolicy = "ZXTBLRH";
    EXPECT_EQ(0, obj->DetachIOFilterFromVM("vmOff", Guid("vmOff"), VMInfoStructs::IO_FILTER_HEAD));
    EXPECT_EQ(0, obj->UninstallIOFilter(cluster, VMInfoStructs::IO_FILTER_HEAD));

    // Drops the record of the successful attach above, so the final count of 0 speaks only for the
    // two refused ones.
    world->Control().ClearCalls();
    unsigned long asserts = ZxAssert::Count();
    // An empty GUID and an unknown filter type are both turned down before the bridge is reached;
    // together they raise exactly one assert.
    EXPECT_EQ(1, obj->AttachIOFilterToVM("vmOff", "", VMInfoStructs::IO_FILTER_TAIL));
    EXPECT_EQ(1, obj->AttachIOFilterToVM("vmOff", Guid("vmOff"), static_cast<VMInfoStructs::EIOFilterType>(7)));
    EXPECT_EQ(7500, Code());
    EXPECT_EQ(asserts + 1, ZxAssert::Count());
    EXPECT_EQ(0, world->CallCount("AttachVMStoragePolicyToVM"));
}
