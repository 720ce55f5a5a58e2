// Loading and initialising the disk kit stand-in as the agent host holds it.
// Every scenario runs in a process of its own: the kit is loaded once per
// process and stays loaded.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/vddk/client/KitLayout.h"
#include "platform/vddk/client/VddkControlClient.h"
#include "platform/vdisk/VDisk.h"
#include "tests/disk/DiskInfoTestSupport.h"
#include "vmware/config/VMXFile.h"

using ZxTest::DiskInfoProbe;
using ZxVddkSim::KitLayout;
using ZxVddkSim::KitVariant;
using ZxVddkSim::VddkControlClient;

namespace {
const char kGuid[] = "4211aaaa-bbbb-cccc-dddd-eeeeffff0000";
const char kPassword[] = "Kit-Pa55word!";

class KitLoaderTest : public ZxTest::KitSandbox {
protected:
    // The variant decides which exports the libraries offer, and withMount = false leaves the
    // mount library out of the folder. Installing must come before Init, which searches the
    // version folders.
    void Install(unsigned version, KitVariant variant = KitVariant::Full, bool withMount = true) {
        std::string error;
        ASSERT_TRUE(KitLayout::Install(BaseHome(), version, variant, withMount, &error)) << error;
    }
    std::string DiskLib(unsigned version) const { return KitLayout::DiskLibraryPath(BaseHome(), version); }
    std::string LogText(const char* module) const { return ZxTest::TempDir::Read(m_dir.File("logs/") + module); }
    // The proxy GUID is empty by default, which keeps the hot-add session key out of the
    // configuration file. A test that wants the key passes kGuid.
    static void Details(CVMDiskInfo& info, const char* proxyGuid = "") {
        info.SetVmHostDetails("vc.example:443", "backup", kPassword, proxyGuid, "esx1", "AA:BB", "", "");
    }
};

TEST_F(KitLoaderTest, EveryVersionFolderLoadsAndInitialisesTheKit) {
    // 652 needs the lock, since an unlocked 652 is upgraded to 673 when that folder exists.
    // Without a setting the search starts at 602.
    struct Case {
        const char* settings;
        unsigned folder;
    } cases[] = {
        {"", 602},
        {"nVDDKVersionPath=652\nbLockVDDKVersionPath=1\nnDisableHotaddMutex=1\n", 652},
        {"nVDDKVersionPath=673\n", 673},
        {"nVDDKVersionPath=700\n", 700},
        {"nVDDKVersionPath=701\n", 701},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        ZxTest::RunInChild([&] {
            WriteSettings(c.settings);
            Install(c.folder);
            DiskInfoProbe info;
            Details(info);
            ASSERT_TRUE(info.Init());
            EXPECT_TRUE(CVMDiskInfo::IsVixDiskLibInitialized());
            EXPECT_EQ(c.folder, DiskInfoProbe::ChosenVersion());
            // Opening the client after Init still works, because the library is already loaded in
            // this process and has recorded the earlier calls.
            VddkControlClient kit(DiskLib(c.folder));
            ASSERT_TRUE(kit.IsLoaded()) << kit.LoadError();
            auto init = kit.LastCall("VixDiskLib_InitEx");
            // The product asks for interface version 5.1 whichever folder was chosen. The
            // configuration file lies in the kit root, outside the version folder, so the versions
            // share it. The 3 callbacks are the log, warning and panic functions that
            // VixDiskLib_InitEx takes.
            EXPECT_EQ("5", init["major"]);
            EXPECT_EQ("1", init["minor"]);
            EXPECT_EQ(KitLayout::InstallFolder(BaseHome(), c.folder), init["libDir"]);
            EXPECT_EQ(KitRoot() + "/VixDiskLib.cfg", init["configFile"]);
            EXPECT_EQ("3", init["callbacks"]);
            EXPECT_FALSE(kit.LastCall("VixMntapi_Init").empty());
            EXPECT_NE(nullptr, g_vixDiskLib.VixDiskLib_AllocateConnectParams);
            EXPECT_NE(nullptr, g_vixMntApi.VixMntapi_GetVolumeInfo);
        });
    }
}

TEST_F(KitLoaderTest, LockedAndNewestVersionSettingsPickTheFolder) {
    // Starts from an empty set of folders, so that just the three installed below can be chosen.
    // They stay on disk for the three children, while the version choice and the loaded kit start
    // afresh in each. Every child also rewrites the settings, which replaces the version stored by
    // the one before.
    MakeVersionFolders({});
    Install(652);
    Install(673);
    Install(701);
    ZxTest::RunInChild([&] {
        WriteSettings("nVDDKVersionPath=652\nbLockVDDKVersionPath=1\n");
        DiskInfoProbe info;
        ASSERT_TRUE(info.Init());
        EXPECT_EQ(652u, DiskInfoProbe::ChosenVersion());
        EXPECT_EQ(652u, StoredVersion());
    });
    ZxTest::RunInChild([&] {
        WriteSettings("nVDDKVersionPath=652\n");
        DiskInfoProbe info;
        ASSERT_TRUE(info.Init());
        // The unlocked 652 moves to 673 and no further, although 701 is installed too.
        EXPECT_EQ(673u, DiskInfoProbe::ChosenVersion()) << "auto upgrade";
        EXPECT_EQ(673u, StoredVersion());
    });
    ZxTest::RunInChild([&] {
        // A connect to an older server stores the newest version, which the
        // first mount then loads.
        WriteSettings("bUseLatestVDDKVersionPath=1\n");
        // Server version 650 would normally store 673; bUseLatestVDDKVersionPath makes it 701.
        // Detection has to run before Init, because the first folder choice holds for the process.
        CVMDiskInfo::DetectVDDKVersionFromConnection(650);
        DiskInfoProbe info;
        ASSERT_TRUE(info.Init());
        EXPECT_EQ(701u, DiskInfoProbe::ChosenVersion());
    });
}

TEST_F(KitLoaderTest, NoVersionFolderFailsClearly) {
    ZxTest::RunInChild([&] {
        EvLogCapture log;
        DiskInfoProbe info;
        // A failed search leaves the chosen version at 0 and is not remembered, which is what lets
        // the second Init on the same object succeed.
        EXPECT_FALSE(info.Init());
        EXPECT_FALSE(CVMDiskInfo::IsVixDiskLibInitialized());
        EXPECT_EQ(0u, DiskInfoProbe::ChosenVersion());
        EXPECT_TRUE(log.Contains("No disk kit version folder found under [" + KitRoot() + "]"));
        // A kit installed later is found by the next attempt.
        Install(673);
        EXPECT_TRUE(info.Init());
        EXPECT_EQ(673u, DiskInfoProbe::ChosenVersion());
    });
}

TEST_F(KitLoaderTest, FolderWithoutTheMountLibraryIsASoftFailure) {
    ZxTest::RunInChild([&] {
        Install(602, KitVariant::Full, false);
        EvLogCapture log;
        DiskInfoProbe info;
        ASSERT_TRUE(info.Init());
        EXPECT_TRUE(log.Contains("Failed to load [libvixMntapi.so] from [" + KitLayout::MountLibraryPath(BaseHome(), 602)));
        EXPECT_TRUE(log.Contains("Can't load vixMntApi shared library"));
        EXPECT_TRUE(log.Contains("Treating failure to load libvixMntapi.so as a soft failure."));
        // The mount table stays empty while the disk table is filled, so code that uses mount
        // functions has to test the pointers even after a successful Init.
        EXPECT_EQ(nullptr, g_vixMntApi.VixMntapi_Init);
        EXPECT_NE(nullptr, g_vixDiskLib.VixDiskLib_Open);
        info.Shutdown();  // no mount library to end
    });
}

TEST_F(KitLoaderTest, MissingExportsOnlyLogAndTheirUsersFallBack) {
    ZxTest::RunInChild([&] {
        Install(602, KitVariant::Partial);
        EvLogCapture log;
        DiskInfoProbe info;
        Details(info);
        ASSERT_TRUE(info.Init());
        // The names come from the same KitLayout list that describes the variant, so the test
        // follows a change of that list.
        for (const std::string& name : KitLayout::OmittedNames(KitVariant::Partial))
            EXPECT_TRUE(log.Contains("Failed to load " + name + " Error=")) << name;
        // The trailing space ends the name, so a longer export name starting with VixDiskLib_Open
        // does not match.
        EXPECT_FALSE(log.Contains("Failed to load VixDiskLib_Open "));
        EXPECT_EQ(nullptr, g_vixDiskLib.VixDiskLib_QueryAllocatedBlocks);
        EXPECT_FALSE(log.Contains("Available Transport modes")) << "the listing is missing";
        VddkControlClient kit(DiskLib(602));
        ASSERT_TRUE(kit.IsLoaded()) << kit.LoadError();
        EXPECT_TRUE(kit.LastCall("VixMntapi_Init").empty()) << "a missing mount-library init is skipped";

        // Allocation without its release: the record is our own.
        {
            VixDiskLibConnectParamsWrapper params;
            std::string spec;
            info.InitConnectParams(params, spec, "", "vm-9");
            EXPECT_FALSE(params.IsKitRecord());
        }
        // Memory allocated by the kit could not be given back without the matching free function.
        // The wrapper therefore leaves the allocating export alone even though it may be present,
        // and the counter stays at 0.
        EXPECT_EQ(0u, kit.Counter("VixDiskLib_AllocateConnectParams"));
        // Error text without its release: the kit's text is not taken.
        VixDiskLibErrWrapper err(ZXVDDK_E_INVALID_ARG, __LINE__);
        EXPECT_EQ(0u, kit.Counter("VixDiskLib_GetErrorText"));
    });
}

TEST_F(KitLoaderTest, KitThatFailsToInitialiseIsNotMarkedInitialised) {
    ZxTest::RunInChild([&] {
        Install(602);
        VddkControlClient kit(DiskLib(602));
        ASSERT_TRUE(kit.IsLoaded()) << kit.LoadError();
        // The scripted failure hits one call, so the retry below passes. The error has a second
        // part in its upper 32 bits, and the log line shows just the lower part:
        // 0x0000000300000001 appears as Err=1.
        kit.ScriptFailure("VixDiskLib_InitEx", "", 0x0000000300000001ULL);
        EvLogCapture log;
        DiskInfoProbe info;
        EXPECT_FALSE(info.Init());
        EXPECT_TRUE(log.Contains("VixDiskLib_Init failed Err=1 "));
        // Loading and initialising are tracked apart. The libraries stay loaded after the failure,
        // and the second Init calls VixDiskLib_InitEx again, giving a count of 2.
        EXPECT_TRUE(DiskInfoProbe::Loaded());
        EXPECT_FALSE(CVMDiskInfo::IsVixDiskLibInitialized());
        // The next start makes the steps that failed again.
        EXPECT_TRUE(info.Init());
        EXPECT_TRUE(CVMDiskInfo::IsVixDiskLibInitialized());
        EXPECT_EQ(2u, kit.Counter("VixDiskLib_InitEx"));
    });
    ZxTest::RunInChild([&] {
        Install(602);
        VddkControlClient kit(DiskLib(602));
        ASSERT_TRUE(kit.IsLoaded()) << kit.LoadError();
        // A mount library that is present but fails to initialise makes Init fail, unlike one that
        // is missing from the folder. The log prints the code in hex: 24307 is 5ef3.
        kit.ScriptFailure("VixMntapi_Init", "", 24307);
        EvLogCapture log;
        DiskInfoProbe info;
        EXPECT_FALSE(info.Init());
        EXPECT_TRUE(log.Contains("VixMntapi_Init failed Err=5ef3 "));
        EXPECT_FALSE(CVMDiskInfo::IsVixDiskLibInitialized());
    });
}

TEST_F(KitLoaderTest, InitialisationWritesTheConfigurationFileAndRemovesTheStaleFilter) {
    ZxTest::RunInChild([&] {
        Install(700);
        // Kit 700 together with the proxy GUID is what yields "1" for NoNfcSession below; no
        // setting overrides it.
        WriteSettings("nVDDKVersionPath=700\nnDisableHotaddMutex=1\n");
        // The content does not matter, since the test looks only at whether Init deletes the file.
        m_dir.Write("home/libZxVddkFilter.so", "stale");
        DiskInfoProbe info;
        Details(info, kGuid);
        ASSERT_TRUE(info.Init());
        VMXFile cfg;
        ASSERT_TRUE(cfg.LoadFile(KitRoot() + "/VixDiskLib.cfg", false));
        EXPECT_EQ(m_dir.File("tmp/vmware-SYSTEM"), cfg.GetValue("tmpDirectory"));
        EXPECT_TRUE(std::filesystem::is_directory(m_dir.File("tmp/vmware-SYSTEM")));
        EXPECT_EQ("1", cfg.GetValue("vixDiskLib.transport.hotadd.NoNfcSession"));
        EXPECT_EQ("ventrik", cfg.GetValue("vixDiskLib.phoneHome.ProductName"));
        EXPECT_FALSE(std::filesystem::exists(m_dir.File("home/libZxVddkFilter.so")));
    });
}

TEST_F(KitLoaderTest, KitMessagesLandInTheKitsOwnLogAndNoPasswordInAnyLog) {
    ZxTest::RunInChild([&] {
        Install(602);
        VddkControlClient kit(DiskLib(602));
        ASSERT_TRUE(kit.IsLoaded()) << kit.LoadError();
        // The account must exist before ConnectEx, so that the real password passes through the
        // kit and has a chance to reach a log.
        kit.AddAccount("backup", kPassword);
        DiskInfoProbe info;
        Details(info);
        ASSERT_TRUE(info.Init());
        EXPECT_TRUE(kit.EmitLog(-1, "Stand-in panic for the test"));

        VixDiskLibConnectParamsWrapper params;
        std::string spec;
        info.InitConnectParams(params, spec, "", "vm-5");
        VixDiskLibConnection conn = nullptr;
        ASSERT_EQ(0u, g_vixDiskLib.VixDiskLib_ConnectEx(params.GetPtr(), 1, nullptr, "nbd", &conn));
        // The kit records that a password arrived, not its value. The managed object reference
        // passed as "vm-5" becomes the spec "moref=vm-5".
        EXPECT_EQ("given", kit.LastCall("VixDiskLib_ConnectEx")["password"]);
        EXPECT_EQ("moref=vm-5", kit.LastCall("VixDiskLib_ConnectEx")["vmxSpec"]);
        EXPECT_EQ(0u, g_vixDiskLib.VixDiskLib_Disconnect(conn));

        const std::string kitLog = LogText("VixDiskLib.log");
        const std::string ownLog = LogText("VirtualServer.log");
        EXPECT_NE(std::string::npos, kitLog.find("initialised")) << kitLog;
        EXPECT_NE(std::string::npos, kitLog.find("Stand-in panic for the test"));
        EXPECT_EQ(std::string::npos, ownLog.find("Stand-in panic for the test"));
        EXPECT_NE(std::string::npos, ownLog.find("Successfully loaded VDDK Lib (libvixDiskLib.so)"));
        // Scans whatever files the log folder holds, so a log added later is covered without
        // changing the test.
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.File("logs")))
            EXPECT_EQ(std::string::npos, ZxTest::TempDir::Read(entry.path().string()).find(kPassword))
                << entry.path();
    });
}

TEST_F(KitLoaderTest, DestructionReleasesDisksAndConnectionsOfTheKit) {
    ZxTest::RunInChild([&] {
        Install(602);
        VddkControlClient kit(DiskLib(602));
        ASSERT_TRUE(kit.IsLoaded()) << kit.LoadError();
        // Maps the datastore name to a real folder: "[ds1] vm1/vm1.vmdk" opens the file created
        // below at ds1/vm1/vm1.vmdk in the test folder.
        kit.SetDatastore("ds1", m_dir.File("ds1"));
        kit.AddAccount("backup", kPassword);
        ZxVDisk::CreateOptions options;
        options.ullCapacityBytes = 1024 * 1024;
        std::filesystem::create_directories(m_dir.File("ds1/vm1"));
        ASSERT_TRUE(ZxVDisk::CreateDisk(m_dir.File("ds1/vm1/vm1.vmdk"), options).ok());
        EvLogCapture log;
        {
            // The inner block exists to run the destructor while the client can still read the
            // counters. Locals go in reverse order, so the connection parameters are gone before
            // info closes the disk and the connection.
            DiskInfoProbe info;
            Details(info);
            ASSERT_TRUE(info.Init());
            VixDiskLibConnectParamsWrapper params;
            std::string spec;
            info.InitConnectParams(params, spec, "[ds1] vm1/vm1.vmx", "");
            VixDiskLibConnection conn = nullptr;
            ASSERT_EQ(0u, g_vixDiskLib.VixDiskLib_ConnectEx(params.GetPtr(), 1, nullptr, "nbd", &conn));
            VixDiskLibHandle disk = nullptr;
            ASSERT_EQ(0u, g_vixDiskLib.VixDiskLib_Open(conn, "[ds1] vm1/vm1.vmdk", ZXVDDK_FLAG_OPEN_READ_ONLY, &disk));
            // The VM handle takes the connection and its m_disks entry takes the open disk. Once
            // _AddVMHandle has the VM handle, info is responsible for both, so the test must not
            // close or delete them itself.
            auto* vm = new CVMDiskInfoVMHandle(conn, "vm1", "g1", "", "[ds1] vm1/vm1.vmx", "", "", "");
            bool readOnly = true;
            vm->m_disks.push_back(new CVMDiskInfoDiskHandle(disk, "vm1.vmdk", "[ds1] vm1/vm1.vmdk", "2000",
                                                            ZXVDDK_FLAG_OPEN_READ_ONLY, "nbd", "ds1",
                                                            DiskProvisioningNotGiven, readOnly));
            info._AddVMHandle(vm);
            EXPECT_EQ(1u, kit.Counter("openDisks"));
            EXPECT_EQ(1u, kit.Counter("openConnections"));
        }
        EXPECT_EQ(0u, kit.Counter("openDisks"));
        EXPECT_EQ(0u, kit.Counter("openConnections"));
        // Exactly one close shows that the disk handle was released once and not a second time
        // along with its VM.
        EXPECT_EQ(1u, kit.Counter("closes"));
        EXPECT_TRUE(log.Contains("VM [vm1] is still connected for disk access"));
    });
}

TEST_F(KitLoaderTest, ShutdownEndsTheKitAndALaterInitReusesTheLoadedLibraries) {
    ZxTest::RunInChild([&] {
        Install(602);
        VddkControlClient kit(DiskLib(602));
        ASSERT_TRUE(kit.IsLoaded()) << kit.LoadError();
        EvLogCapture log;
        DiskInfoProbe info;
        ASSERT_TRUE(info.Init());
        // A different, temporary object does the shutdown. Its effect is visible through info
        // because the kit state belongs to the process and not to one CVMDiskInfo.
        DiskInfoProbe().Shutdown();
        EXPECT_FALSE(DiskInfoProbe::Loaded());
        EXPECT_FALSE(CVMDiskInfo::IsVixDiskLibInitialized());
        EXPECT_EQ(0u, DiskInfoProbe::ModuleCount());
        EXPECT_EQ(1u, kit.Counter("VixMntapi_Exit"));
        EXPECT_EQ(0u, kit.Counter("VixDiskLib_Exit")) << "the disk library's exit is never called";
        ASSERT_TRUE(info.Init());
        EXPECT_EQ(2u, kit.Counter("VixDiskLib_InitEx"));
        size_t loads = 0;
        // Adds 1 for each line that begins with the message. Two lines mean one for the disk
        // library and one for the mount library; loading both again in the second Init would give
        // 4.
        for (const EvLogLine& l : log.Lines()) loads += l.text.find("Successfully loaded VDDK Lib") == 0;
        EXPECT_EQ(2u, loads) << "each library is loaded once";
    });
}
}  // namespace
