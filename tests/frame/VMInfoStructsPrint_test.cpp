// Debug printers of the shared records: exact lines, indentation, level,
// and no credential in their output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VMInfoContexts.h"
#include "VMInfoStructs.h"
#include "platform/log/EvDebug.h"

using namespace VMInfoStructs;

namespace {

// Keeps just the message texts, in the order they were logged, so a whole output can be compared
// with one expected vector. Level and signature are dropped; a test that checks those has to read
// capture.Lines() itself.
std::vector<std::string> Texts(const EvLogCapture& capture) {
    std::vector<std::string> texts;
    for (const EvLogLine& line : capture.Lines()) texts.push_back(line.text);
    return texts;
}

// Builds a chain of three files: a base disk and two deltas. AddToChildList takes a delta whose
// parent is the base or a child already listed, so the older delta has to go in first. The maximum
// size 1ULL << 40 prints as 1099511627776, a value that needs more than 32 bits.
SDisk DiskWithChildren() {
    SDisk disk;
    disk.strFileName = "[ds] vm/vm.vmdk";
    disk.strDisplayName = "Hard disk 1";
    disk.strDiskGuid = "6000C29a";
    disk.eDiskType = VwDiskTypeVmfs;
    disk.llCurrSize = 1024;
    disk.llMaxSize = 1ULL << 40;
    for (int i = 1; i <= 2; ++i) {
        SDisk delta;
        delta.strFileName = "[ds] vm/vm-00000" + std::to_string(i) + ".vmdk";
        // The first delta names the base as its parent, the second names the first delta.
        delta.strParentPath = i == 1 ? disk.strFileName : "[ds] vm/vm-000001.vmdk";
        delta.eDiskType = VwDiskTypeVmfsSparse;
        disk.AddToChildList(delta);
    }
    return disk;
}

}  // namespace

TEST(VMInfoStructsPrint, DiskListLinesAndIndent) {
    const std::vector<SDisk> disks = {DiskWithChildren()};
    EvLogCapture capture;
    // The second argument is the extra indent in tabs, the third the log level that the captured
    // lines must carry.
    SDisk::DebugPrintDiskList(disks, 0, 2);
    const std::vector<EvLogLine> lines = capture.Lines();
    // The disk gives 7 lines, each of its two children 6 lines and a blank, and one more blank
    // closes the disk: 7 + 2 * (6 + 1) + 1 = 22. The count is asserted because the fixed indexes
    // below would run past the end if lines were missing.
    ASSERT_EQ(22u, lines.size());
    for (const EvLogLine& line : lines) {
        EXPECT_EQ(2, line.level);
        EXPECT_NE(std::string::npos, line.signature.find("DebugPrintDiskList")) << line.signature;
    }
    // A disk prints its type number bare (4) while a child prints it in brackets ([2]), so the two
    // lines need separate expected strings.
    const std::string diskType = std::string("\t disk [0] DiskType=4=[") + DiskType2Str(VwDiskTypeVmfs) + "]";
    const std::vector<std::string> expectedHead = {
        "\t disk [0] FileName=[[ds] vm/vm.vmdk]",
        "\t disk [0] DispName=[Hard disk 1]",
        "\t disk [0] Guid=[6000C29a]",
        diskType,
        "\t disk [0] CurrSize=[1024]",
        "\t disk [0] MaxSize=[1099511627776]",
        "\t disk [0] Parent=[]",
        "\t\t childDisk [0] FileName=[[ds] vm/vm-000001.vmdk]",
        "\t\t childDisk [0] DispName=[]",
        "\t\t childDisk [0] Guid=[]",
        std::string("\t\t childDisk [0] DiskType=[2]=[") + DiskType2Str(VwDiskTypeVmfsSparse) + "]",
        "\t\t childDisk [0] CurrSize=[0]",
        "\t\t childDisk [0] MaxSize=[0]",
        " ",
        "\t\t childDisk [1] FileName=[[ds] vm/vm-000002.vmdk]",
    };
    const std::vector<std::string> texts = Texts(capture);
    for (size_t i = 0; i < expectedHead.size(); ++i) EXPECT_EQ(expectedHead[i], texts[i]) << "line " << i;
    EXPECT_EQ(" ", texts[20]);
    EXPECT_EQ(" ", texts[21]);

    // The capture goes on collecting, so without Clear index 0 would still show the first run. An
    // indent of 2 adds two tabs to both kinds of line: disk lines go from one tab to three, child
    // lines from two to four.
    capture.Clear();
    SDisk::DebugPrintDiskList(disks, 2, 3);
    ASSERT_EQ(22u, capture.Lines().size());
    EXPECT_EQ(3, capture.Lines()[0].level);
    EXPECT_EQ("\t\t\t disk [0] FileName=[[ds] vm/vm.vmdk]", capture.Lines()[0].text);
    EXPECT_EQ("\t\t\t\t childDisk [0] FileName=[[ds] vm/vm-000001.vmdk]", capture.Lines()[7].text);
}

TEST(VMInfoStructsPrint, VMListWithFilesAndDisks) {
    SVMInfo vm;
    vm.strVMName = "vm1";
    vm.strVMGuid = "g1";
    vm.strGuestOSName = "Microsoft Windows Server 2019 (64-bit)";
    vm.strConfigFilePath = "[ds] vm1/vm1.vmx";
    vm.fileLayout.vecFiles.resize(1);
    vm.fileLayout.vecFiles[0].strFileName = "[ds] vm1/vm1.vmx";
    SDisk disk;
    disk.strFileName = "[ds] vm1/vm1.vmdk";
    vm.vecDisks.push_back(disk);

    EvLogCapture capture;
    SVMInfo::DebugPrintVMList({vm}, 0);
    const std::vector<std::string> texts = Texts(capture);
    // 3 machine lines, 1 file line, the layout's (empty) disks, 7 + 1 disk lines.
    ASSERT_EQ(12u, texts.size());
    // With indent 0 the machine heading has one tab; its details, files and disks are printed one
    // tab deeper.
    EXPECT_EQ("\t VM [0]=[vm1] GUID=[g1]", texts[0]);
    EXPECT_EQ("\t\t GuestOS=[Microsoft Windows Server 2019 (64-bit)]", texts[1]);
    EXPECT_EQ("\t\t ConfigFile=[[ds] vm1/vm1.vmx]", texts[2]);
    EXPECT_EQ("\t\t File Name:[0]=[[ds] vm1/vm1.vmx] ", texts[3]);
    EXPECT_EQ("\t\t disk [0] FileName=[[ds] vm1/vm1.vmdk]", texts[4]);
    // The disk fills indexes 4 to 10, so its closing blank is the last line.
    EXPECT_EQ(" ", texts[11]);
}

TEST(VMInfoStructsPrint, DatastoreHostAndAdapterLists) {
    SDatastoreInfo ds;
    ds.strName = "ds1";
    ds.strUuid = "u1";
    ds.strPath = "ds:///vmfs/volumes/u1/";
    ds.llCapacity = 2000;
    ds.llFreeSpace = 1000;
    EvLogCapture capture;
    SDatastoreInfo::DebugPrintDataStoreList({ds}, 0);
    const std::vector<std::string> dsTexts = {
        "\t Data Store[0]=[ds1] ", "\t Data UUID=[u1] ", "\t Data Path=[ds:///vmfs/volumes/u1/] ",
        "\t\t Total Space available for data store=[2000]",
        "\t\t Total Free Space available for data store=[1000]"};
    EXPECT_EQ(dsTexts, Texts(capture));

    capture.Clear();
    SHostStorageAdapterInfo adapter;
    adapter.strAdapterType = "FibreChannel";
    adapter.strFCWWPN = "wwpn";
    adapter.strFCNWWPN = "nwwpn";
    adapter.strIscsiAlias = "alias";
    adapter.strIscsiName = "iqn";
    adapter.strRemoteHost = "nfs";
    adapter.strRemotePath = "/export";
    SHostInfo named;
    named.strHostName = "esx1";
    named.bInCluster = true;
    named.strClusterName = "C1";
    named.vecStorageAdapters.push_back(adapter);
    SHostInfo unnamed;
    unnamed.vecVMs.resize(1);
    unnamed.vecVMs[0].strVMName = "orphan";
    // Indent 3 puts the host and cluster lines at four tabs, while adapter and VM headings stay at
    // two. A host without a name gets no heading line, yet its VMs are still listed.
    SHostInfo::DebugPrintHostList({named, unnamed}, 3);
    const std::vector<std::string> hostTexts = {
        "\t\t\t\t Host[0]=[esx1]",
        "\t\t\t\t ClusterName=[C1]",
        "\t\t AdapterType[0]=[FibreChannel] ",
        "\t\t strFCNWWPN=[nwwpn] ",
        "\t\t strFCWWPN=[wwpn] ",
        "\t\t strIscsiAlias=[alias] ",
        "\t\t strIscsiName=[iqn] ",
        "\t\t strRemoteHost=[nfs] ",
        "\t\t strRemotePath=[/export] ",
        "\t\t VM [0]=[orphan] GUID=[]",
        "\t\t\t GuestOS=[]",
        "\t\t\t ConfigFile=[]",
    };
    EXPECT_EQ(hostTexts, Texts(capture));
}

// Records that travel with credentials never put them into the log.
TEST(VMInfoStructsPrint, NoSecretReachesTheLog) {
    const std::string secret = "Pa55-w0rd!";
    MountCtx mount;
    mount.m_hostCredentials.strUser = "administrator";
    mount.m_hostCredentials.strPassword = secret;
    mount.m_vmInfo.strVMName = "vm";
    mount.m_vmInfo.vecDisks.push_back(DiskWithChildren());
    GuestCtx guest;
    guest.m_strGuestUser = "root";
    guest.m_strGuestPassword = secret;
    SHostInfo host;
    host.strHostName = "esx";
    host.vecVMs.push_back(mount.m_vmInfo);
    SDatastoreInfo ds;
    ds.strName = "ds";
    host.vecDatastores.push_back(ds);

    // The passwords sit in the contexts next to these records; the printers are handed the records
    // alone.
    EvLogCapture capture;
    SVMInfo::DebugPrintVMList({mount.m_vmInfo}, 0);
    SHostInfo::DebugPrintHostList({host}, 0);
    SDatastoreInfo::DebugPrintDataStoreList(host.vecDatastores, 0);
    SFilelayout::DebugFileList(mount.m_vmInfo.fileLayout, 0, 2);
    // An empty capture would satisfy the two searches below without proving anything.
    ASSERT_FALSE(capture.Lines().empty());
    EXPECT_EQ(std::string::npos, capture.All().find(secret));
    EXPECT_FALSE(capture.Contains(secret));
}
