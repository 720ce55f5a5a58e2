// Opening and closing the disks of a machine of the simulated vCenter through
// the disk kit stand-in: open flags, the roads a disk takes, the failed-disk
// set, the unaligned tail of SAN disks opened for writing, the close order,
// and the explanation of a failed open.
#include <gtest/gtest.h>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/vddk/VddkControl.h"
#include "tests/disk/KitWorldFixture.h"

using ZxTest::DiskInfoProbe;

namespace {
const char kHost[] = "127.0.0.1";

class OpenDiskTest : public ZxTest::KitWorldTest {
protected:
    static VMInfoStructs::SDatastoreInfo Datastore(const char* type = "VMFS", int blockSizeMB = 1) {
        VMInfoStructs::SDatastoreInfo ds;
        ds.strName = "ds1";
        ds.strType = type;
        ds.nBlockSizeMB = static_cast<unsigned>(blockSizeMB);
        return ds;
    }
    bool Open(size_t index, bool readOnly = true, const VMInfoStructs::SDatastoreInfo& ds = Datastore(),
              DiskProvisioningType_t provisioning = DiskProvisioningNotGiven) {
        return m_info->OpenDisk(m_vm->strName, m_vm->strGuid, "disk" + std::to_string(index + 1),
                                m_vm->disks[index].strFile, "200" + std::to_string(index), kHost, ds, provisioning,
                                readOnly, false, "");
    }
    CVMDiskInfoDiskHandle* Disk(size_t index) { return VMHandle()->m_disks.at(index); }
    bool Failed(size_t index) { return VMHandle()->m_failedDiskPaths.count(m_vm->disks[index].strFile) == 1; }
};

TEST_F(OpenDiskTest, FlagsFollowTheOpenAndTheSettings) {
    struct Case {
        const char* settings;
        bool readOnly;
        uint32_t flags;
        const char* text;
        bool unrecognized;
    } cases[] = {
        {"", true, 0x4, " Readonly ", false},
        {"", false, 0x0, " ", false},
        {"vStorageOpenUnbuffered=1\n", true, 0x5, " Readonly Unbuffered ", false},
        {"vStorageCompressionScheme=1\n", true, 0x14, " Readonly zlib ", false},
        {"vStorageCompressionScheme=zlib\n", false, 0x10, " zlib ", false},
        {"vStorageCompressionScheme=FastLZ\n", true, 0x24, " Readonly fastlz ", false},
        {"vStorageCompressionScheme=skipz\nvStorageOpenUnbuffered=2\n", false, 0x41, " Unbuffered skipz", false},
        {"vStorageCompressionScheme=lz4\n", true, 0x4, " Readonly ", true},
    };
    ZxTest::RunInChild([&] {
        StartKit();
        ASSERT_TRUE(ConnectVM("", VCB_TRANSPORT_NBD, false));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.settings);
            WriteSettings(c.settings);
            EvLogCapture log;
            ASSERT_TRUE(Open(0, c.readOnly));
            EXPECT_EQ(std::to_string(c.flags), m_kit->LastCall("VixDiskLib_Open")["flags"]);
            EXPECT_EQ(c.flags, Disk(0)->m_nFlags);
            EXPECT_EQ(c.text, Disk(0)->m_sFlags);
            EXPECT_EQ(c.unrecognized, log.Contains("Unrecognized compression scheme [lz4]"));
            EXPECT_TRUE(m_info->CloseDisks(m_vm->strName, m_vm->strGuid));
        }
    });
}

TEST_F(OpenDiskTest, OpenDisksAreFoundByNameOrPathAndOpenOnlyOnce) {
    ZxTest::RunInChild([&] {
        StartKit();
        ASSERT_TRUE(ConnectVM("", VCB_TRANSPORT_NBD));
        ASSERT_TRUE(Open(0));
        CVMDiskInfoDiskHandle* first = Disk(0);
        EXPECT_EQ(eDiskAccessKit, first->m_nKind);
        EXPECT_TRUE(first->m_bOpen);
        EXPECT_EQ("nbd", first->m_sTransportMode);
        EXPECT_EQ("ds1", first->m_sDatastore);
        EXPECT_EQ(kHost, VMHandle()->m_sHost);

        EvLogCapture log;
        EXPECT_FALSE(m_info->OpenDisk(m_vm->strName, m_vm->strGuid, "disk1", "[ds1] other.vmdk", "2001", kHost,
                                      Datastore(), DiskProvisioningNotGiven, true, false, ""));
        EXPECT_TRUE(log.Contains("Disk [disk1] is already open for VM [vm1] [" + m_vm->strGuid + "] with path [" +
                                 m_vm->disks[0].strFile + "] cannot open at path [[ds1] other.vmdk]"));
        ASSERT_EQ(1u, VMHandle()->m_disks.size());
        EXPECT_EQ(first, Disk(0));
        EXPECT_TRUE(first->m_bOpen);
        EXPECT_EQ(1u, m_kit->Counter("opens"));

        for (const std::string& key : {std::string("disk1"), m_vm->disks[0].strFile}) {
            VmdkHandle handle{};
            ASSERT_TRUE(m_info->GetDiskHandle(m_vm->strName, m_vm->strGuid, key, handle));
            CVMDiskInfoVMHandle* vm = nullptr;
            EXPECT_EQ(first, m_info->_DiskOfHandle(handle, &vm));
            EXPECT_EQ(VMHandle(), vm);
        }
        VmdkHandle handle{};
        EXPECT_FALSE(m_info->GetDiskHandle(m_vm->strName, m_vm->strGuid, "disk9", handle));
        EXPECT_TRUE(log.Contains("Unable to find open Disk Handle for vm1 disk9"));
        EXPECT_FALSE(m_info->GetDiskHandle("vm9", "guid9", "disk1", handle));
        EXPECT_TRUE(log.Contains("Unable to find open VM Handle for vm9"));

        // Arguments missing, or no such machine: nothing is asked of the kit.
        EXPECT_FALSE(m_info->OpenDisk(m_vm->strName, m_vm->strGuid, "", m_vm->disks[0].strFile, "2000", kHost,
                                      Datastore(), DiskProvisioningNotGiven, true, false, ""));
        EXPECT_TRUE(log.Contains("Invalid parameter [vm1] [" + m_vm->strGuid + "] [] [" + m_vm->disks[0].strFile +
                                 "]"));
        EXPECT_FALSE(m_info->OpenDisk("vm9", "guid9", "disk1", m_vm->disks[0].strFile, "2000", kHost, Datastore(),
                                      DiskProvisioningNotGiven, true, false, ""));
        EXPECT_TRUE(log.Contains("Unable to find open VM Handle for [vm9] [guid9]"));
        DiskInfoProbe::SetInitialized(false);
        EXPECT_FALSE(Open(0));
        EXPECT_TRUE(log.Contains("VixDiskLib is not loaded"));
        EXPECT_FALSE(m_info->CloseDisks(m_vm->strName, m_vm->strGuid));
        DiskInfoProbe::SetInitialized(true);
        EXPECT_EQ(1u, m_kit->Counter("VixDiskLib_Open"));
    });
}

TEST_F(OpenDiskTest, CloseDisksClosesInReverseOrderAndKeepsTheConnection) {
    ZxTest::RunInChild([&] {
        StartKit("", "", "", "", {1 << 20, 1 << 20});
        ASSERT_TRUE(ConnectVM("", VCB_TRANSPORT_NBD));
        m_info->IncrementMaxNDBHandlesAllowed(2, true);
        for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(Open(i));
        std::vector<std::string> pointers;
        for (size_t i = 0; i < 3; ++i) {
            char text[32];
            snprintf(text, sizeof(text), "[0x%p]", static_cast<void*>(Disk(i)));
            pointers.push_back(text);
        }
        EvLogCapture log;
        EXPECT_TRUE(m_info->CloseDisks(m_vm->strName, m_vm->strGuid));
        const std::string all = log.All();
        const size_t third = all.find("Closing disk handle " + pointers[2]);
        const size_t second = all.find("Closing disk handle " + pointers[1]);
        const size_t first = all.find("Closing disk handle " + pointers[0]);
        ASSERT_NE(std::string::npos, first);
        EXPECT_LT(third, second);
        EXPECT_LT(second, first);
        EXPECT_TRUE(VMHandle()->m_disks.empty());
        EXPECT_EQ(0u, m_kit->Counter("openDisks"));
        EXPECT_EQ(1u, m_kit->Counter("openConnections"));
        EXPECT_TRUE(m_info->HostArgs(kHost)->m_pDiskHandles->empty());
        EXPECT_TRUE(m_info->CloseDisks(m_vm->strName, m_vm->strGuid));
        EXPECT_FALSE(m_info->CloseDisks("vm9", "guid9"));
    });
}

TEST_F(OpenDiskTest, NFSDatastoreOpensFailOnlyWhenNasIsTheOnlyTransport) {
    ZxTest::RunInChild([&] {
        StartKit();
        // The NFS road is not available here, so an NFS open always fails.
        ASSERT_TRUE(ConnectVM("", VCB_TRANSPORT_NAS));
        EXPECT_FALSE(Open(0, true, Datastore("NFS")));
        EXPECT_EQ(253, m_info->GetLastError());
        EXPECT_TRUE(Failed(0));
        EXPECT_TRUE(VMHandle()->m_disks.empty());
        ASSERT_TRUE(m_info->Disconnect(m_vm->strName, m_vm->strGuid));

        // NAS allowed beside other transports: on through the kit.
        m_kit->SetTransportModes("nbd");
        ASSERT_TRUE(ConnectVM());
        ASSERT_TRUE(VMHandle()->m_bNASAllowed);
        ASSERT_TRUE(Open(0, true, Datastore("NFS")));
        EXPECT_EQ("nbd", Disk(0)->m_sTransportMode);
        EXPECT_FALSE(Failed(0));
    });
}

TEST_F(OpenDiskTest, ProxyLessOpenWithoutItsBlockInfoFailsAndIsRemembered) {
    ZxTest::RunInChild([&] {
        StartKit();
        ASSERT_TRUE(ConnectVM());
        DiskInfoProbe::SetProxyLess(true);
        EvLogCapture log;
        EXPECT_FALSE(Open(0));
        EXPECT_TRUE(log.Contains("Failed to get VMDK information for the VM :[vm1]"));
        EXPECT_TRUE(Failed(0));
        EXPECT_TRUE(VMHandle()->m_disks.empty());
        EXPECT_EQ(0u, m_kit->Counter("VixDiskLib_Open"));
        DiskInfoProbe::SetProxyLess(false);
    });
}

TEST_F(OpenDiskTest, ATransportOutsideTheListIsClosedAndTheOpenFails) {
    ZxTest::RunInChild([&] {
        StartKit();
        ASSERT_TRUE(ConnectVM());  // "san:hotadd:nbd"
        m_kit->SetTransportModes("", "nbdssl");
        EvLogCapture log;
        EXPECT_FALSE(Open(0));
        EXPECT_TRUE(log.Contains("The selected transport mode: [san:hotadd:nbd] doesn't match the transport Mode used "
                                 "by vStorage : [nbdssl]"));
        EXPECT_EQ(1u, m_kit->Counter("opens"));
        EXPECT_EQ(1u, m_kit->Counter("closes"));
        EXPECT_TRUE(Failed(0));
        EXPECT_TRUE(VMHandle()->m_disks.empty());
    });
}

TEST_F(OpenDiskTest, SanWriteOpensMonitorTheUnalignedTail) {
    struct Case {
        const char* name;
        size_t disk;
        bool readOnly;
        DiskProvisioningType_t provisioning;
        int blockSizeMB;
        bool tail;
        uint64_t firstSector, capacitySectors;
    } cases[] = {
        {"1 MiB + 512 bytes on 1 MB blocks", 1, false, DiskProvisioningNotGiven, 1, true, 2048, 2049},
        {"3 MiB + 512 bytes on 2 MB blocks", 2, false, DiskProvisioningThin, 2, true, 4096, 6145},
        {"whole blocks", 0, false, DiskProvisioningNotGiven, 1, false, 0, 2048},
        {"eager-zeroed", 1, false, DiskProvisioningEagerZeroedThick, 1, false, 0, 2049},
        {"read-only", 1, true, DiskProvisioningNotGiven, 1, false, 0, 2049},
    };
    ZxTest::RunInChild([&] {
        StartKit("", "", "", "", {(1 << 20) + 512, (3 << 20) + 512});
        ASSERT_TRUE(ConnectVM("", EVcbTransportMode(0), false));
        m_kit->SetTransportModes("san");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EvLogCapture log;
            ASSERT_TRUE(Open(c.disk, c.readOnly, Datastore("VMFS", c.blockSizeMB), c.provisioning));
            CVMDiskInfoDiskHandle* disk = Disk(0);
            EXPECT_EQ("san", disk->m_sTransportMode);
            EXPECT_EQ(c.tail, disk->m_bUnalignedTail);
            EXPECT_EQ(c.firstSector, disk->m_nFirstUnalignedSector);
            const std::string tailLog = "Will monitor writes to the unaligned portion of the disk  sectors [" +
                                        std::to_string(c.firstSector) + "-" + std::to_string(c.capacitySectors) + "]";
            EXPECT_EQ(c.tail, log.Contains(tailLog));
            EXPECT_TRUE(m_info->CloseDisks(m_vm->strName, m_vm->strGuid));
        }
    });
}

TEST_F(OpenDiskTest, UnknownBlockSizeMovesTheSanWriteOpenToASecondConnectionInNbd) {
    ZxTest::RunInChild([&] {
        StartKit();
        ASSERT_TRUE(ConnectVM("", EVcbTransportMode(0), false));
        m_kit->SetTransportModes("san:nbd");
        EvLogCapture log;
        ASSERT_TRUE(Open(0, false, Datastore("VMFS", 0)));
        EXPECT_TRUE(log.Contains("Unknown block size for datastore [ds1], forcing NBD"));
        CVMDiskInfoDiskHandle* disk = Disk(0);
        EXPECT_EQ("nbd", disk->m_sTransportMode);
        EXPECT_TRUE(disk->m_bReopenedByNBD);
        EXPECT_TRUE(disk->m_bOpen);
        EXPECT_FALSE(disk->m_bUnalignedTail);
        EXPECT_NE(nullptr, VMHandle()->m_hNBDConnection);
        EXPECT_EQ("nbd", LastConnect()["transportModes"]);
        EXPECT_EQ("0", LastConnect()["readOnly"]);
        EXPECT_EQ(2u, m_kit->Counter("openConnections"));
        EXPECT_EQ(1u, m_kit->Counter("openDisks"));
        EXPECT_TRUE(m_info->Disconnect(m_vm->strName, m_vm->strGuid));
        EXPECT_EQ(0u, m_kit->Counter("openConnections"));
    });
}

TEST_F(OpenDiskTest, TransportAgainstWhatTheProxyIs) {
    struct Case {
        const char* modes;
        const char* proxyGuid;
        const char* proxyHost;
        bool ok;
        int error;
        const char* log;
    } cases[] = {
        {"san:hotadd:nbd", "", "", true, 0, nullptr},
        {"san:hotadd:nbd", "4211aaaa-bbbb-cccc-dddd-eeeeffff0000", "", true, 0, nullptr},
        {"san", "", "", true, 0, nullptr},
        {"san", "4211aaaa-bbbb-cccc-dddd-eeeeffff0000", "esx1", false, 170, "Attempted SAN mode from inside a VM"},
        {"hotadd", "", "esx1", false, 288, "Attempted HotAdd from a physical machine"},
        {"hotadd", "4211aaaa-bbbb-cccc-dddd-eeeeffff0000", "", false, 179,
         "Attempted HotAdd from a VM in a different vCenter"},
        {"hotadd", "4211aaaa-bbbb-cccc-dddd-eeeeffff0000", "esx1", true, 0, nullptr},
    };
    ZxTest::RunInChild([&] {
        WriteSettings("nDisableHotaddMutex=1\n");
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.modes) + " proxy [" + c.proxyGuid + "] host [" + c.proxyHost + "]");
            DiskInfoProbe info;
            info.SetVmHostDetails("vc", "u", "p", c.proxyGuid, c.proxyHost, "", "", "");
            EvLogCapture log;
            EXPECT_EQ(c.ok, info.VerifyTransportModeForProxy(c.modes));
            EXPECT_EQ(c.error, info.GetLastError());
            if (c.log) {
                EXPECT_TRUE(log.Contains(c.log));
            }
        }
    });
}

TEST_F(OpenDiskTest, FailedOpenIsExplainedByVersionsTransportAndReach) {
    struct Case {
        const char* name;
        unsigned kitVersion;
        uint32_t hostVersion;
        const char* modes;
        int error;
        bool portDetails;  // the sentence on port 902 of the host
    } cases[] = {
        {"old kit, new host", 602, 700, "nbd", 214, false},
        {"new kit, old host", 652, 510, "nbd", 213, false},
        {"hot-add on a physical proxy", 700, 700, "hotadd", 288, false},
        {"san only", 700, 700, "san", 169, false},
        {"nbd host without its port", 700, 700, "nbd", 0, true},
    };
    ZxTest::RunInChild([&] {
        WriteSettings("");
        const std::string node = ZXPlatformInfo().getPhysicalMachine();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            DiskInfoProbe info;
            DiskInfoProbe::SetKitVersion(c.kitVersion);
            CVMDiskInfoVMHandle vm(nullptr, "vm1", "guid1", "", "", "vm-1", "", "");
            vm.m_sTransportModes = c.modes;
            vm.m_sHost = kHost;
            vm.m_nHostVersion = c.hostVersion;
            bool readOnly = true;
            CVMDiskInfoDiskHandle disk(nullptr, "disk1", "[ds1] vm1/vm1.vmdk", "2000", 0, "", "ds1",
                                       DiskProvisioningNotGiven, readOnly);
            info.InterpretDiskOpenError(&vm, &disk);
            EXPECT_EQ(c.error, info.GetLastError());
            const std::string details =
                c.portDetails ? "Access node [" + node +
                                    "] is unable to communicate with port 902 on host [127.0.0.1] for nbd access.  "
                              : std::string();
            EXPECT_EQ(details, info.GetLastErrorDetails());
        }
    });
}
}  // namespace
