/*
 * Pins down the helpers that work on datastore paths, datastore types, disk block information,
 * machine lists and cloud host names. Most cases run on plain structures filled in by the test,
 * with no server or world behind them. Besides the results, the tests check what a failed call
 * leaves in its output parameters, because callers can see those values. Log captures and setting
 * overrides are local objects, so their effect ends with the test that made them.
 */
#include "vmware/VMwareUtils.h"

#include <gtest/gtest.h>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"

using namespace VMwareUtils;
using VMInfoStructs::SDatastoreInfo;
using VMInfoStructs::SDisk;
using VMInfoStructs::SVMInfo;

// The folder is all that lies between "] " and the last slash, so "a/b/c.vmdk" gives "a/b" and
// "c.vmdk", and a file at the root gives an empty folder. Spaces are allowed in all three parts.
TEST(VMwareUtils, ParseVMFileNameSplitsDatastoreFolderAndFile) {
    struct Case {
        const char* path;
        const char* ds;
        const char* folder;
        const char* file;
    } cases[] = {
        {"[ds1] vm1/vm1.vmx", "ds1", "vm1", "vm1.vmx"},
        {"[ds1] a/b/c.vmdk", "ds1", "a/b", "c.vmdk"},
        {"[ds1] vm1.vmx", "ds1", "", "vm1.vmx"},
        {"[my ds] my vm/my vm.vmx", "my ds", "my vm", "my vm.vmx"},
    };
    for (const auto& c : cases) {
        CWqString ds, folder, file;
        ASSERT_TRUE(ParseVMFileName(c.path, ds, folder, file)) << c.path;
        EXPECT_EQ(std::string(c.ds), ds.str()) << c.path;
        EXPECT_EQ(std::string(c.folder), folder.str()) << c.path;
        EXPECT_EQ(std::string(c.file), file.str()) << c.path;
    }
}

TEST(VMwareUtils, ParseVMFileNameFailuresLeaveTheOutputs) {
    // Without "] " right after the name, the name and the rest would be cut
    // in the wrong places ("[ds1]x y/a.vmx" read as datastore "ds1x").
    for (const char* bad : {"ds1/vm1.vmx", "[ds/1] vm1.vmx", "[ds1]", "[ds1] ", "", " [ds1] x", "[ds1]x", "[", "]",
                            "[ds1]x y/a.vmx", "[a]b c/d.vmx", "[d s]x y/z", "[ds1]\tx y", "[d\\]s] a.vmx"}) {
        // The outputs start with marker values, so a parser that filled in the datastore before
        // noticing a bad file part would be caught.
        CWqString ds("d"), folder("f"), file("x");
        EXPECT_FALSE(ParseVMFileName(bad, ds, folder, file)) << bad;
        EXPECT_EQ("d", ds.str());
        EXPECT_EQ("f", folder.str());
        EXPECT_EQ("x", file.str());
    }
    CWqString ds, folder, file;
    EXPECT_FALSE(ParseVMFileName(nullptr, ds, folder, file));
}

// An empty folder must not leave a stray slash. Parsing the built path has to give back the same
// three parts, including a datastore name with a space.
TEST(VMwareUtils, BuildVMFileNameRoundTrips) {
    EXPECT_EQ("[ds1] x.vmdk", BuildVMFileName("ds1", "", "x.vmdk").str());
    EXPECT_EQ("[ds1] vm1/x.vmdk", BuildVMFileName("ds1", "vm1", "x.vmdk").str());
    for (const char* folder : {"", "vm1", "a/b"}) {
        CWqString built = BuildVMFileName("ds 1", folder, "x.vmdk");
        CWqString ds, f, file;
        ASSERT_TRUE(ParseVMFileName(built.c_str(), ds, f, file));
        EXPECT_EQ("ds 1", ds.str());
        EXPECT_EQ(folder, f.str());
        EXPECT_EQ("x.vmdk", file.str());
    }
}

// Case does not matter, but the type has to match as a whole: "VMFS-L" is not VMFS and "NF" is not
// NFS. "nfs41" counts as both NFS and NFS 4.
TEST(VMwareUtils, DatastoreKinds) {
    struct Case {
        const char* type;
        bool nfs, nfs4, vmfs;
    } cases[] = {{"nfs41", true, true, false}, {"NFS", true, false, false}, {"vmfs", false, false, true},
                 {"VMFS-L", false, false, false}, {"", false, false, false}, {"NF", false, false, false}};
    for (const auto& c : cases) {
        SDatastoreInfo ds;
        ds.strType = c.type;
        EXPECT_EQ(c.nfs, IsNFSDatastore(ds)) << c.type;
        EXPECT_EQ(c.nfs4, IsNFS4Datastore(ds)) << c.type;
        EXPECT_EQ(c.vmfs, IsVMFSDatastore(ds)) << c.type;
    }
}

// Only 1 to 5 have names. The values on either side, 0 and 6, and a negative one give an empty
// string and must not read outside a table.
TEST(VMwareUtils, TransportModeNames) {
    const char* names[] = {"", "san", "hotadd", "nbd", "nbdssl", "nas", ""};
    for (int i = 0; i <= 6; ++i) EXPECT_EQ(names[i], GetTransportModeString(static_cast<EVcbTransportMode>(i)));
    EXPECT_EQ("", GetTransportModeString(static_cast<EVcbTransportMode>(-1)));
}

TEST(VMwareUtils, DiskBlockInformation) {
    SDisk ok;
    ok.eDiskType = VwDiskTypeVmfs;
    ok.bLayoutInfoCollected = true;
    // Each variant differs from the good disk in one field, so each refusal below has a single
    // cause.
    SDisk rdm = ok;
    rdm.eDiskType = VwDiskTypeVmfsRawDeviceMap;
    SDisk independent = ok;
    independent.bIndependent = true;
    SDisk missing = ok;
    missing.bLayoutInfoCollected = false;
    EXPECT_TRUE(IsDiskBlockInfoCollected(ok));
    EXPECT_TRUE(IsRDMDisk(rdm));
    EXPECT_FALSE(IsDiskBlockInfoCollected(rdm));
    EXPECT_FALSE(IsDiskBlockInfoCollected(independent));
    EXPECT_FALSE(IsDiskBlockInfoCollected(missing));

    SVMInfo withBlocks, without, noDisks;
    withBlocks.vecDisks = {ok, ok};
    withBlocks.nArchiveFileId = 7;
    without.vecDisks = {ok, missing};
    without.nArchiveFileId = 8;
    noDisks.nArchiveFileId = 9;
    // A machine without disks has none lacking the information, so the answer is true.
    EXPECT_TRUE(DoAllDisksHaveDiskBlockInfo(noDisks));
    EXPECT_FALSE(DoAllDisksHaveDiskBlockInfo(without));

    SDatastoreInfo ds;
    ds.vecVMs = {without, withBlocks};
    // An empty id list means every machine counts, and one machine with full information is enough
    // for false.
    EXPECT_FALSE(IsDiskBlockInfoAbsentForAllVMs({ds}, {}));
    EXPECT_FALSE(IsDiskBlockInfoAbsentForAllVMs({ds}, {7}));
    EvLogCapture log;
    // The filter drops machine 7, the one with the information. Machine 8 lacks it on one disk and
    // id 100 matches nothing, so the answer is true and is logged.
    EXPECT_TRUE(IsDiskBlockInfoAbsentForAllVMs({ds}, {8, 100}));
    EXPECT_TRUE(log.Contains("Disk Block information is absent for all VMs in the backup job"));
    // With no machines at all the information counts as absent, but a machine without disks counts
    // as having it, so the last check is false.
    EXPECT_TRUE(IsDiskBlockInfoAbsentForAllVMs({}, {}));
    ds.vecVMs = {noDisks};
    EXPECT_FALSE(IsDiskBlockInfoAbsentForAllVMs({ds}, {}));
}

// The match is in the second datastore and differs in case, so the search has to go through the
// whole list. A miss leaves the output as it was.
TEST(VMwareUtils, GetVMInfoFromListMatchesGuidWithoutCase) {
    SVMInfo a, b;
    a.strVMName = "a";
    a.strVMGuid = "421a-aa";
    b.strVMName = "b";
    b.strVMGuid = "421A-BB";
    SDatastoreInfo d1, d2;
    d1.vecVMs = {a};
    d2.vecVMs = {b};
    std::vector<SDatastoreInfo> list = {d1, d2};
    SVMInfo out;
    ASSERT_TRUE(GetVMInfoFromList(list, "421a-bb", out));
    EXPECT_EQ("b", out.strVMName);
    out.strVMName = "kept";
    EXPECT_FALSE(GetVMInfoFromList(list, "nope", out));
    EXPECT_EQ("kept", out.strVMName);
}

TEST(VMwareUtils, GetVMSDFilePathAndName) {
    SVMInfo vm;
    VMInfoStructs::SVMFile vmx, vmsd, noDot;
    vmx.strFileName = "[ds1] vm/vm.vmx";
    vmsd.strFileName = "[ds1] vm/A.VMSD";
    noDot.strFileName = "[ds1] vm/vmsd";
    vm.fileLayout.vecFiles = {vmx, noDot};
    std::string path = "p";
    CWqString name("n");
    // Having no such file is not an error: the call succeeds and leaves both outputs alone. "vmsd"
    // without a dot is a name, not an extension.
    EXPECT_TRUE(GetVMSDFilePathAndName(vm, path, name));
    EXPECT_EQ("p", path);
    EXPECT_EQ("n", name.str());
    vm.fileLayout.vecFiles.push_back(vmsd);
    ASSERT_TRUE(GetVMSDFilePathAndName(vm, path, name));
    EXPECT_EQ("[ds1] vm/A.VMSD", path);
    EXPECT_EQ("A.VMSD", name.str());
    // This replaces the second entry, ahead of the good file, so it is found first. The path is
    // set before parsing fails, while the name keeps its old value.
    vm.fileLayout.vecFiles[1].strFileName = "broken.vmsd";
    EvLogCapture log;
    name = "n";
    EXPECT_FALSE(GetVMSDFilePathAndName(vm, path, name));
    EXPECT_EQ("broken.vmsd", path);
    EXPECT_EQ("n", name.str());
    EXPECT_TRUE(log.Contains("Failed to parse VM File [broken.vmsd]"));
}

// The suffix must stand at the end of the name, in any case. A host equal to the suffix matches,
// and one shorter than it does not.
TEST(VMwareUtils, CloudHostedServersEndWithTheProviderSuffix) {
    EXPECT_TRUE(IsVMwareCloudOnAWS("vcenter.sddc-1-2-3.vmwarevmc.com"));
    EXPECT_TRUE(IsVMwareCloudOnAWS("VMWAREVMC.COM"));
    EXPECT_FALSE(IsVMwareCloudOnAWS("vmwarevmc.com.example.org"));
    EXPECT_FALSE(IsVMwareCloudOnAWS("com"));
    EXPECT_TRUE(IsVMwareCloudOnAzure("vc.x.avs.azure.com"));
    EXPECT_TRUE(IsVMwareCloudOnGCP("vcsa-1.gve.goog"));
    EXPECT_TRUE(IsVMwareOnCloud("vcsa-1.gve.goog"));
    EXPECT_FALSE(IsVMwareOnCloud("vcenter.local"));
    ZXPlatformStore::ScopedOverrides settings;
    // A configured suffix replaces the built-in one, so the default host stops matching; an empty
    // setting brings the default back.
    settings.Set("VirtualServer", "sVMwareCloudOnGCPSuffix", "cloud.example");
    EXPECT_TRUE(IsVMwareCloudOnGCP("vc.cloud.example"));
    EXPECT_FALSE(IsVMwareCloudOnGCP("vcsa-1.gve.goog"));
    settings.Set("VirtualServer", "sVMwareCloudOnGCPSuffix", "");
    EXPECT_TRUE(IsVMwareCloudOnGCP("vcsa-1.gve.goog"));
}
