/*
 * Checks how VMXFile reads, changes and writes VMware configuration files, and how it builds an
 * SVMInfo from them. Loading splits the text into key/value pairs and raw lines, GetVMInfo turns
 * the pairs into disks and network cards, and saving writes pairs and raw lines back in order. The
 * tests use real-looking data files for whole models and short texts for single rules such as
 * escapes, duplicate keys and odd lines. File handling is covered as well: failed saves,
 * permissions and symbolic links. LoadText and SaveText wrap the way through a temporary folder,
 * and ExpectDisks compares a disk list with a table.
 */
#include "vmware/config/VMXFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log/EvDebug.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/config/ConfigTestUtil.h"

using ZxConfigTest::DataPath;
using ZxConfigTest::ReadData;
using ZxTest::TempDir;

namespace {
// Writes the text to t.vmx and loads it from there, so the test runs through the file reader. A
// later call with the same folder replaces the file.
VMXFile LoadText(const TempDir& dir, const std::string& text, bool expectOk = true) {
    VMXFile vmx;
    EXPECT_EQ(vmx.LoadFile(dir.Write("t.vmx", text), false), expectOk) << text;
    return vmx;
}

// Saves a copy, so the caller can pass a const object and go on editing the original between two
// saves.
std::string SaveText(const TempDir& dir, const VMXFile& vmx) {
    VMXFile copy = vmx;
    EXPECT_TRUE(copy.SaveFile(dir.File("out.vmx"), false));
    return TempDir::Read(dir.File("out.vmx"));
}

struct ExpectDisk {
    const char* bus;
    unsigned ctrl, unit, kind;
    bool independent, persistent, multiWriter;
    const char* file;  // null: not checked
};

void ExpectDisks(const VMInfoStructs::SVMInfo& info, const std::vector<ExpectDisk>& disks) {
    // Ends this helper alone when the sizes differ; the calling test goes on. It keeps the loop
    // from reading past the shorter list.
    ASSERT_EQ(info.vecDisks.size(), disks.size());
    EXPECT_EQ(info.llNumDisks, disks.size());
    for (size_t i = 0; i < disks.size(); ++i) {
        const VMInfoStructs::SDisk& d = info.vecDisks[i];
        // Adds the index to each failure message, since the checks below look the same for every
        // disk.
        SCOPED_TRACE(i);
        EXPECT_EQ(d.strBusType, disks[i].bus);
        EXPECT_EQ(d.nBusNumber, disks[i].ctrl);
        EXPECT_EQ(d.nUnitNumber, disks[i].unit);
        EXPECT_EQ(d.nDeviceKind, disks[i].kind);
        EXPECT_EQ(d.bIndependent, disks[i].independent);
        EXPECT_EQ(d.bPersistent, disks[i].persistent);
        EXPECT_EQ(d.bMultiWriter, disks[i].multiWriter);
        if (disks[i].file) {
            EXPECT_EQ(d.strFileName, disks[i].file);
        }
    }
}
}  // namespace

// Loads and saves without an edit, once through files and once in memory, and demands identical
// bytes. This holds the line order, the comments and the original escapes in place.
TEST(VMXFile, EsxFileSurvivesLoadAndSaveByteForByte) {
    for (const char* name : {"esx-app-server.vmx", "esx8-db-node.vmx"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        VMXFile vmx;
        // Uses the form that takes file name and folder separately; the save below does the same.
        ASSERT_TRUE(vmx.LoadFile(name, std::string(ZX_SOURCE_DIR) + "/tests/vmware/config/data", true));
        ASSERT_TRUE(vmx.SaveFile("copy.vmx", dir.Path(), true));
        EXPECT_EQ(TempDir::Read(dir.File("copy.vmx")), ReadData(name));
        // The copy must be the sole file in the folder afterwards.
        EXPECT_EQ(ZxConfigTest::ListFolder(dir.Path()), std::vector<std::string>{"copy.vmx"})
            << "no temporary file left";

        VMXFile inMemory;
        ASSERT_TRUE(inMemory.LoadText(ReadData(name), true)) << "text in memory reads as the file does";
        std::string text;
        ASSERT_TRUE(inMemory.SaveText(text, name));
        EXPECT_EQ(text, ReadData(name));
    }
}

// In the file a character that would disturb a line is written as "|" and two hex digits, such as
// |22 for a double quote or |0D|0A for a line end. GetValue returns the decoded text.
TEST(VMXFile, ValuesAreReadWithTheirEscapesDecoded) {
    VMXFile vmx;
    ASSERT_TRUE(vmx.LoadFile(DataPath("esx-app-server.vmx"), false));
    EXPECT_EQ(vmx.GetValue("displayName"), "app-srv-01 \"prod\" – Zürich");
    EXPECT_EQ(vmx.GetValue("annotation"), "Owner: Ops\r\nTicket | 4711");
    EXPECT_EQ(vmx.GetValue("sata0:0.fileName"), "/vmfs/volumes/isos/Windows Server 2022 (x64).iso");
    EXPECT_EQ(vmx.GetValue("guestinfo.userdata").size(), 18000u) << "long lines are read whole";
    EXPECT_EQ(vmx.GetValue("MEMSIZE"), "16384") << "keys ignore case";
}

TEST(VMXFile, EsxModelListsDisksAndAdapters) {
    VMXFile vmx;
    ASSERT_TRUE(vmx.LoadFile(DataPath("esx-app-server.vmx"), true));
    // Created after the load, so it is the model building that the check for unknown device types
    // looks at.
    EvLogCapture log;
    VMInfoStructs::SVMInfo info;
    // GetVMInfo has no source for this path and must not clear what the caller put there.
    info.strConfigFilePath = "[ds1] app-srv-01/app-srv-01.vmx";
    ASSERT_TRUE(vmx.GetVMInfo(info));
    EXPECT_EQ(info.strConfigFilePath, "[ds1] app-srv-01/app-srv-01.vmx") << "members not read stay";
    EXPECT_EQ(info.strVMName, "app-srv-01 \"prod\" – Zürich");
    EXPECT_EQ(info.strHardwareVersion, "19");
    EXPECT_EQ(info.strGuestOSName, "windows2019srv-64");
    EXPECT_EQ(info.strBiosUuid, "421b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    // The VM's GUID is taken from the BIOS UUID; the instance UUID is a different value and has
    // its own member.
    EXPECT_EQ(info.strVMGuid, info.strBiosUuid);
    EXPECT_EQ(info.strInstanceUuid, "501b2c3d-4e5f-6071-8293-a4b5c6d7e8fa");
    EXPECT_EQ(info.llNumCPUs, 4u);
    EXPECT_EQ(info.llMemorySizeMB, 16384);
    EXPECT_EQ(info.llVideoMemorySize, 8388608u);
    EXPECT_EQ(info.strFirmware, "efi");

    // scsi1:1 is not present.
    ExpectDisks(info, {
        {"scsi", 0, 0, 1, false, true, false, "app-srv-01.vmdk"},
        {"scsi", 0, 1, 1, true, true, false,
         "/vmfs/volumes/5f3a1c22-8d1e4b10-77aa-0025b5a0001f/app-srv-01/app-srv-01_1.vmdk"},
        {"scsi", 0, 10, 1, false, true, false, "app-srv-01_2.vmdk"},
        {"scsi", 1, 0, 1, true, false, true, "/vmfs/volumes/datastore2/shared/quorum.vmdk"},
        {"sata", 0, 0, 2, false, true, false, "/vmfs/volumes/isos/Windows Server 2022 (x64).iso"},
        {"nvme", 0, 0, 1, false, true, false, "app-srv-01_4.vmdk"},
    });
    // GetVMInfo logs a message for a device it cannot classify; NVMe disks must not cause one.
    EXPECT_FALSE(log.Contains("Unknown device type")) << "an NVMe disk carries no device type";

    ASSERT_EQ(info.nNumNetworkCards, 3u);
    const VMInfoStructs::SVMNetworkCard& e0 = info.vecNetworkCards[0];
    EXPECT_EQ(e0.strMacAddress, "00:50:56:9b:4e:21");
    EXPECT_EQ(e0.strAdapterType, "vmxnet3");
    EXPECT_EQ(e0.strNetworkId, "dvportgroup-1043");
    EXPECT_TRUE(e0.bConnectAtPowerOn);
    const VMInfoStructs::SVMNetworkCard& e1 = info.vecNetworkCards[1];
    EXPECT_EQ(e1.strLabel, "Backup LAN");
    EXPECT_EQ(e1.strNetworkName, "Backup LAN");
    EXPECT_EQ(e1.strMacAddress, "00:50:56:3f:00:12") << "a static address stands in for the generated one";
    EXPECT_EQ(info.vecNetworkCards[2].strNetworkId, "8a1d2f3e-0b4c-4d5e-9f60-7a8b9c0d1e2f");
}

// A SCSI disk without a device type (as hand-written and converted files
// have it) is a disk like the other buses' disks; a present SCSI device with
// neither type nor file is still unknown.
TEST(VMXFile, ScsiDiskWithoutDeviceTypeIsADisk) {
    TempDir dir;
    VMXFile vmx = LoadText(dir,
                           "displayName = \"vm\"\nscsi0.present = \"TRUE\"\n"
                           "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"vm.vmdk\"\n"
                           "scsi0:1.present = \"TRUE\"\n");
    // Both devices end up in the list as kind 1, the second with an empty file name. The log is
    // the one place where they differ, which is why it is checked for each address.
    EvLogCapture log;
    VMInfoStructs::SVMInfo info;
    ASSERT_TRUE(vmx.GetVMInfo(info));
    ExpectDisks(info, {{"scsi", 0, 0, 1, false, true, false, "vm.vmdk"}, {"scsi", 0, 1, 1, false, true, false, ""}});
    EXPECT_FALSE(log.Contains("Unknown device type [] at [scsi0:0]")) << log.All();
    EXPECT_TRUE(log.Contains("Unknown device type [] at [scsi0:1]")) << log.All();
}

// A file with CR LF line ends, mixed-case keys and no line end after its last line. It is not kept
// byte for byte: pairs are written anew with a plain line feed, while raw lines keep the CR LF
// they came with.
TEST(VMXFile, WorkstationFileWithCrLfAndMixedCaseKeys) {
    VMXFile vmx;
    ASSERT_TRUE(vmx.LoadFile(DataPath("workstation-ubuntu.vmx"), true));
    EXPECT_EQ(vmx.GetValue("nvram"), "Ubuntu 22.04 Desktop.nvram") << "last line without a line end";
    EXPECT_EQ(vmx.GetValue("serial0.fileName"), "C:\\Users\\Jo Muster\\Documents\\serial.log");
    VMInfoStructs::SVMInfo info;
    ASSERT_TRUE(vmx.GetVMInfo(info));
    ASSERT_EQ(info.vecDisks.size(), 3u);
    EXPECT_EQ(info.vecDisks[0].strFileName, "Ubuntu 22.04 Desktop.vmdk");
    EXPECT_EQ(info.vecDisks[1].strBusType, "ide");
    EXPECT_EQ(info.vecDisks[1].nBusNumber, 0u);
    EXPECT_EQ(info.vecDisks[1].nDeviceKind, 1u) << "ide without a device type is a disk";
    EXPECT_EQ(info.vecDisks[2].nDeviceKind, 2u);
    ASSERT_EQ(info.vecNetworkCards.size(), 1u) << "Ethernet0.Present matches ethernet0.present";
    EXPECT_EQ(info.vecNetworkCards[0].strMacAddress, "00:0C:29:5E:8A:14");

    TempDir dir;
    ASSERT_TRUE(vmx.SaveFile(dir.File("ws.vmx"), false));
    std::string saved = TempDir::Read(dir.File("ws.vmx"));
    // The first line is a pair and ends with a line feed; the second is a raw line and still has
    // its carriage return.
    const std::string head =
        ".encoding = \"windows-1252\"\n#!C:\\Program Files (x86)\\VMware\\VMware Workstation\\vmware.exe\r\n"
        "config.version = \"8\"\n";
    EXPECT_EQ(saved.compare(0, head.size(), head), 0) << "pairs end with a line feed, raw lines keep theirs";
    // Blank lines are raw lines with the same text, and a repeated raw line is kept just once, at
    // its last position.
    EXPECT_NE(saved.find("mem.hotadd = \"TRUE\"\n# disks\r\nscsi0.present"), std::string::npos)
        << "of two blank lines only the last remains";
    EXPECT_NE(saved.find("autodetect = \"TRUE\"\n\r\n# network\r\nEthernet0.Present = \"TRUE\"\n"),
              std::string::npos);
    const std::string tail = "\nnvram = \"Ubuntu 22.04 Desktop.nvram\"\n";
    // The sizes are unsigned, so for a shorter text the subtraction below would wrap to a huge
    // offset.
    ASSERT_GT(saved.size(), tail.size());
    EXPECT_EQ(saved.substr(saved.size() - tail.size()), tail) << "a line end is added to the last line";
}

// Covers a machine with more devices than the fixed scan reaches. Units past it are appended after
// the scanned ones, so the list is not sorted as a whole: scsi 0:16 comes after nvme 0:14.
TEST(VMXFile, Esx8ModelListsEveryUnitAndAdapter) {
    VMXFile vmx;
    ASSERT_TRUE(vmx.LoadFile(DataPath("esx8-db-node.vmx"), true));
    EvLogCapture log;
    VMInfoStructs::SVMInfo info;
    ASSERT_TRUE(vmx.GetVMInfo(info));
    EXPECT_EQ(info.strHardwareVersion, "20");
    EXPECT_EQ(info.llNumCPUs, 16u);

    // The fixed scan first (scsi 0-3:0-15, ide, sata, nvme 0-3:0-14), then
    // the units beyond it by bus, controller and unit. The tape drive handed
    // through on scsi1:0 is no disk; scsi0:40 is not present.
    ExpectDisks(info, {
        {"scsi", 0, 0, 1, false, true, false, "db-node-02.vmdk"},
        {"scsi", 0, 1, 1, false, true, false, nullptr},
        {"scsi", 0, 15, 1, false, true, false, nullptr},
        {"scsi", 3, 3, 1, true, true, true, nullptr},
        {"ide", 0, 0, 1, false, true, false, "db-node-02-legacy.vmdk"},
        {"sata", 0, 0, 2, false, true, false, nullptr},
        {"nvme", 0, 0, 1, false, true, false, nullptr},
        {"nvme", 0, 14, 1, false, true, false, nullptr},
        {"scsi", 0, 16, 1, false, true, false, "db-node-02_3.vmdk"},
        {"scsi", 0, 33, 1, true, true, false, nullptr},
        {"scsi", 0, 64, 1, false, true, false, "db-node-02_5.vmdk"},
        {"scsi", 3, 20, 1, false, true, false, nullptr},
        {"nvme", 0, 15, 1, false, true, false, "db-node-02_10.vmdk"},
        {"nvme", 1, 40, 1, false, true, false, nullptr},
    });
    EXPECT_FALSE(log.Contains("Unknown device type")) << "ata-hardDisk and NVMe are known";

    // Ten adapters, ethernet7 not present.
    const char* macs[] = {"00:50:56:a1:3c:10", "00:50:56:a1:3c:11", "00:50:56:a1:3c:12",
                          "00:50:56:a1:3c:13", "00:50:56:a1:3c:14", "00:50:56:3f:a0:05",
                          "00:50:56:a1:3c:16", "00:50:56:a1:3c:18", "00:50:56:a1:3c:19"};
    ASSERT_EQ(info.nNumNetworkCards, 9u);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(info.vecNetworkCards[i].strMacAddress, macs[i]) << i;
    EXPECT_EQ(info.vecNetworkCards[4].strNetworkId, "1f6a0b3c-9d2e-4f81-a7b5-c3d9e0f1a2b4");
    EXPECT_EQ(info.vecNetworkCards[7].strAdapterType, "sriov");
    EXPECT_EQ(info.vecNetworkCards[7].strNetworkId, "dvportgroup-2009");
    EXPECT_EQ(info.vecNetworkCards[8].strNetworkName, "Heartbeat");
}

// Numbers are compared as numbers: ethernet2 comes before ethernet10, although the file and a text
// sort have it the other way round. Names without a usable number, ethernetX and scsi0:x, are
// passed over, and so is ethernet99999. Controller 4 and the units 100 and 30 lie outside the
// fixed scan and are still found, whatever the case of the key.
TEST(VMXFile, AdaptersAndDevicesBeyondTheScanComeInNumberOrder) {
    TempDir dir;
    VMXFile vmx = LoadText(dir,
                           "ethernet10.present = \"TRUE\"\nethernet10.generatedAddress = \"a\"\n"
                           "Ethernet2.Present = \"TRUE\"\nethernet2.generatedAddress = \"b\"\n"
                           "ethernet99999.present = \"TRUE\"\nethernetX.present = \"TRUE\"\n"
                           "scsi0:100.present = \"TRUE\"\nscsi0:100.deviceType = \"scsi-hardDisk\"\n"
                           "SCSI4:0.present = \"TRUE\"\nscsi4:0.deviceType = \"scsi-hardDisk\"\n"
                           "scsi0:x.present = \"TRUE\"\nsata0:30.present = \"TRUE\"\n");
    VMInfoStructs::SVMInfo info;
    ASSERT_TRUE(vmx.GetVMInfo(info));
    ASSERT_EQ(info.vecNetworkCards.size(), 2u);
    EXPECT_EQ(info.vecNetworkCards[0].strMacAddress, "b");
    EXPECT_EQ(info.vecNetworkCards[1].strMacAddress, "a");
    ASSERT_EQ(info.vecDisks.size(), 3u);
    EXPECT_EQ(info.vecDisks[0].nUnitNumber, 100u);
    EXPECT_EQ(info.vecDisks[1].nBusNumber, 4u);
    EXPECT_EQ(info.vecDisks[2].strBusType, "sata");
    EXPECT_EQ(info.vecDisks[2].nUnitNumber, 30u);
}

// The display name holds a dash and an emoji in UTF-8, which must pass into the model unchanged.
TEST(VMXFile, FusionModelListsEveryAdapterAndKeepsUtf8) {
    VMXFile vmx;
    ASSERT_TRUE(vmx.LoadFile(DataPath("fusion-macos.vmx"), true));
    VMInfoStructs::SVMInfo info;
    ASSERT_TRUE(vmx.GetVMInfo(info));
    EXPECT_EQ(info.strVMName, "macOS Ventura – Entwicklung 🍎");
    ASSERT_EQ(info.vecNetworkCards.size(), 4u);
    EXPECT_EQ(info.vecNetworkCards[2].strMacAddress, "00:0c:29:11:22:51");
    // A list of four cards ends with this address, so the search for adapters must not stop after
    // the first four numbers.
    EXPECT_EQ(info.vecNetworkCards[3].strMacAddress, "00:0c:29:11:22:5b") << "a fifth adapter is listed";
    ASSERT_EQ(info.vecDisks.size(), 4u);
    EXPECT_EQ(info.vecDisks[0].strFileName, "/Users/jo/Downloads/Install macOS Ventura.iso");
    EXPECT_EQ(info.vecDisks[1].strFileName, "Zusatz.vmdk");
    EXPECT_EQ(info.vecDisks[2].strBusType, "nvme");
    EXPECT_EQ(info.vecDisks[3].nUnitNumber, 1u);
}

// Lists which lines count as pairs. A quoted value may contain "=", as in "x = y", but an unquoted
// one may not, so x = y = z is left as a raw line. Blanks and tabs around key and value are
// dropped, and the quotes do not belong to the value.
TEST(VMXFile, LineParsingTable) {
    VMXFile vmx;
    struct Row {
        const char* line;
        bool pair;
        const char* key;
        const char* value;
    } rows[] = {
        {"a = \"b\"\n", true, "a", "b"},
        {"  key\t=  \"x = y\"  \r\n", true, "key", "x = y"},
        {"k = \"\"\n", true, "k", ""},
        {"k = unquoted value\n", true, "k", "unquoted value"},
        {"x = y = z\n", false, "", ""},
        {"a==b\n", false, "", ""},
        {"# comment\n", false, "", ""},
        {"\n", false, "", ""},
    };
    for (const Row& r : rows) {
        CWqString key, value;
        EXPECT_EQ(vmx.ParseVMXLine(r.line, key, value), r.pair) << r.line;
        // For a line that is no pair, nothing is said about key and value, so they are not
        // checked.
        if (r.pair) {
            EXPECT_EQ(key.str(), r.key);
            EXPECT_EQ(value.str(), r.value);
        }
    }
}

// Uses one object for three failing loads to show what each leaves behind. An empty file and a
// file without any pair both fail, and a missing file clears what an earlier load had read.
TEST(VMXFile, LoadFailures) {
    TempDir dir;
    EvLogCapture log;
    VMXFile vmx;
    EXPECT_FALSE(vmx.LoadFile(dir.Write("empty.vmx", ""), false));
    EXPECT_TRUE(log.Contains("File size for file: [" + dir.File("empty.vmx") + "] is zero"));
    EXPECT_FALSE(vmx.LoadFile(dir.Write("raw.vmx", "# only\n\njunk\n"), false));
    EXPECT_TRUE(log.Contains("Failed to load the config file: [" + dir.File("raw.vmx") + "]"));
    // The three entries are the raw lines "# only", the blank one and "junk"; they stay although
    // LoadFile returned false.
    EXPECT_EQ(vmx.GetKeys().size(), 3u) << "what was read stays";
    EXPECT_FALSE(vmx.LoadFile(dir.File("absent.vmx"), false));
    EXPECT_TRUE(log.Contains("Failed to open file [" + dir.File("absent.vmx") + "], error: [No such file or directory]"));
    EXPECT_TRUE(vmx.GetKeys().empty());
    VMInfoStructs::SVMInfo info;
    // With no keys left GetVMInfo refuses to fill the record and returns false.
    EXPECT_FALSE(vmx.GetVMInfo(info));
    EXPECT_TRUE(log.Contains("VMXFile not loaded"));
}

// A key that occurs twice keeps its first spelling but takes the later value and the later
// position: scsi0:0.present is saved as FALSE behind mode. Of the three blank lines the last one
// survives, and the unquoted value of name gains quotes.
TEST(VMXFile, DuplicateKeysRawLinesAndLineOrder) {
    TempDir dir;
    VMXFile vmx = LoadText(dir,
                           "scsi0:0.present = \"TRUE\"\n\n# c\n\nname = plain\nmode = \"a=b\"\n\n"
                           "scsi0:0.Present = \"FALSE\"\nempty = \"\"\nbad = a = b\n");
    EXPECT_EQ(vmx.GetValue("SCSI0:0.PRESENT"), "FALSE");
    EXPECT_EQ(SaveText(dir, vmx),
              "# c\nname = \"plain\"\nmode = \"a=b\"\n\nscsi0:0.present = \"FALSE\"\nempty = \"\"\nbad = a = b\n");

    vmx.SetValue("new.key", "v");
    vmx.SetValue("name", "changed");
    // Removing a key gives up its place in the file, so setting it again adds it at the end, after
    // new.key. Changing name without removing it leaves that line where it was.
    vmx.RemoveValue("mode");
    vmx.SetValue("mode", "again");
    // A raw line is addressed by its whole text including the line end. Once it has a value, its
    // text becomes the key and is written in quotes, because it contains "=".
    vmx.SetValue("bad = a = b\n", "fixed");
    EXPECT_EQ(SaveText(dir, vmx),
              "# c\nname = \"changed\"\n\nscsi0:0.present = \"FALSE\"\nempty = \"\"\n\"bad = a = b\" = \"fixed\"\n"
              "new.key = \"v\"\nmode = \"again\"\n")
        << "a raw line given a value becomes a pair in place";
}

// The last line is read as "note\r" and completed with a line feed, which makes it equal to the
// first one. Equal raw lines are merged, and the later position stays.
TEST(VMXFile, RawLinesThatSaveAlikeAreOneLine) {
    TempDir dir;
    VMXFile vmx = LoadText(dir, "note\r\na = \"1\"\nnote\r");
    EXPECT_EQ(SaveText(dir, vmx), "a = \"1\"\nnote\r\n") << "a line end is added to the last line when read";
}

// Lines other tools leave in a file: one with nothing before its "=", and
// ones holding a NUL byte, which differ only after it. Each is written back
// as read.
TEST(VMXFile, LinesWithoutKeyOrWithANulByteSurviveASave) {
    TempDir dir;
    // The length of 43 is needed because the text contains NUL bytes; built from a plain C string
    // it would end inside the value of b.
    const std::string text("a = \"1\"\n= \"v\"\nb = \"x\0y\"\n# z\0w\n# z\0q\nc = \"2\"", 43);
    VMXFile vmx = LoadText(dir, text);
    EXPECT_EQ(vmx.GetValue("a"), "1");
    EXPECT_EQ(vmx.GetValue("c"), "2");
    EXPECT_EQ(vmx.GetValue("b"), "") << "a line with a NUL is no pair";
    // Six lines give six entries. The two comments differ only behind their NUL, so a comparison
    // that stops at the NUL would merge them and lose a line.
    EXPECT_EQ(vmx.GetKeys().size(), 6u);
    EXPECT_EQ(SaveText(dir, vmx), text + "\n");
}

TEST(VMXFile, ValuesThatWouldBreakALineAreEscaped) {
    TempDir dir;
    VMXFile vmx = LoadText(dir, "displayName = \"vm\"\n");
    // If this value were written as it is, its quote and line feed would end the line early and
    // start a second pair for scsi0:1.fileName.
    const std::string hostile = "x\"\nscsi0:1.fileName = \"[other] victim.vmdk\r|7C";
    vmx.SetValue("displayName", hostile);
    std::string saved = SaveText(dir, vmx);
    // The quote becomes |22, the line feed |0A, the carriage return |0D and the bar |7C. The
    // literal text |7C in the value therefore turns into |7C7C, which reads back as |7C and not as
    // a single bar.
    EXPECT_EQ(saved, "displayName = \"x|22|0Ascsi0:1.fileName = |22[other] victim.vmdk|0D|7C7C\"\n");
    VMXFile again;
    ASSERT_TRUE(again.LoadFile(dir.File("out.vmx"), false));
    EXPECT_EQ(again.GetValue("displayName"), hostile);
    // One key shows that no part of the value has become a line of its own.
    EXPECT_EQ(again.GetKeys().size(), 1u);
}

// The escape |00 is left as text when read, whereas |7C00 decodes to the same three characters.
// Both lines still save as they were, because an unchanged value is written in the form it was
// read. An incomplete escape such as |0 is plain text.
TEST(VMXFile, AnEncodedNulStaysEncoded) {
    TempDir dir;
    const std::string text = "a = \"x|00y\"\nb = \"|00\"\nc = \"|7C00\"\nd = \"z|0\"\n";
    VMXFile vmx = LoadText(dir, text);
    EXPECT_EQ(vmx.GetValue("a"), "x|00y") << "a value cannot hold a NUL byte";
    EXPECT_EQ(vmx.GetValue("b"), "|00");
    EXPECT_EQ(vmx.GetValue("c"), "|00");
    EXPECT_EQ(vmx.GetValue("d"), "z|0");
    EXPECT_EQ(SaveText(dir, vmx), text);
    // In a value that is set, |00 is written as it stands and its bar is not escaped, unlike the
    // bar of |7C in the test above.
    vmx.SetValue("a", "x|00y|00");
    EXPECT_EQ(SaveText(dir, vmx), "a = \"x|00y|00\"\n" + text.substr(text.find('\n') + 1));
}

// A key that contains "=" needs quotes around it, or the line would be split at the wrong place.
// Hex digits are accepted in either case, so |7c is a bar as well.
TEST(VMXFile, OddValuesAndKeysReadBackUnchanged) {
    TempDir dir;
    VMXFile vmx = LoadText(dir, "\"a=b\" = \"c\"\nraw = \"C:|5Cdir |7c x\"\n");
    EXPECT_EQ(vmx.GetValue("a=b"), "c");
    EXPECT_EQ(vmx.GetValue("raw"), "C:\\dir | x");
    // Blanks at either end are written as |20 so that they survive reading; those inside the value
    // stay plain.
    vmx.SetValue("padded", " two blanks ");
    EXPECT_EQ(SaveText(dir, vmx),
              "\"a=b\" = \"c\"\nraw = \"C:|5Cdir |7c x\"\npadded = \"|20two blanks|20\"\n")
        << "an unchanged value keeps the escapes it was read with";
    VMXFile again;
    ASSERT_TRUE(again.LoadFile(dir.File("out.vmx"), false));
    EXPECT_EQ(again.GetValue("a=b"), "c");
    EXPECT_EQ(again.GetValue("padded"), " two blanks ");
}

// Pins when the default applies: for absent or empty values, not for malformed ones. So "1" is
// false even though the default is true, and "x" gives 0 and not 7. Of "42abc" the leading digits
// count.
TEST(VMXFile, ValueAccessors) {
    TempDir dir;
    VMXFile vmx = LoadText(dir, "b1 = \"True\"\nb2 = \"1\"\nn1 = \"42abc\"\nn2 = \"x\"\ne = \"\"\ng = \"\"\n");
    EXPECT_TRUE(vmx.GetValueAsBool("b1", false));
    EXPECT_FALSE(vmx.GetValueAsBool("b2", true));
    EXPECT_TRUE(vmx.GetValueAsBool("e", true));
    EXPECT_EQ(vmx.GetValueAsInt("n1", 7), 42);
    EXPECT_EQ(vmx.GetValueAsInt("n2", 7), 0);
    EXPECT_EQ(vmx.GetValueAsInt("e", 7), 7);
    EXPECT_EQ(vmx.GetValueAsInt("absent", 9), 9);
    vmx.SetValueAsGuid("uuid.bios", "00112233-4455-6677-8899-aabbccddeeff");
    // The GUID is stored as 16 hex bytes split by blanks, with a hyphen between the eighth and the
    // ninth; reading it as a GUID restores the usual form.
    EXPECT_EQ(vmx.GetValue("uuid.bios"), "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff");
    EXPECT_EQ(vmx.GetValueAsGuid("uuid.bios"), "00112233-4455-6677-8899-aabbccddeeff");
    // UpdateValue returns whether it changed anything. It ignores case when it compares, so "True"
    // is not replaced by "TRUE".
    EXPECT_FALSE(vmx.UpdateValue("b1", "TRUE"));
    EXPECT_EQ(vmx.GetValue("b1"), "True");
    EXPECT_TRUE(vmx.UpdateValue("b1", "false"));
    EXPECT_FALSE(vmx.UpdateValue("absent", "")) << "an absent key reads as empty";
    EXPECT_TRUE(vmx.GetValue("absent").empty());
    vmx.SetValue(std::string("ethernet0"), "present", "TRUE");
    EXPECT_EQ(vmx.GetValue(std::string("ETHERNET0"), "Present"), "TRUE");
}

// The file is rejected when a key ending in fileName is empty and the same device has the type
// scsi-hardDisk. The rows show that both spellings are matched exactly: "SCSI-hardDisk" and
// "filename" let the file pass. A fileName without a device in front does not count either.
TEST(VMXFile, ValidationOfEmptyDiskPaths) {
    TempDir dir;
    struct Row {
        const char* text;
        bool valid;
    } rows[] = {
        {"scsi0:1.fileName = \"\"\nscsi0:1.deviceType = \"scsi-hardDisk\"\n", false},
        {"scsi0:1.fileName = \"\"\nscsi0:1.deviceType = \"SCSI-hardDisk\"\n", true},
        {"scsi0:1.filename = \"\"\nscsi0:1.deviceType = \"scsi-hardDisk\"\n", true},
        {"scsi0:1.fileName = \"a.vmdk\"\nscsi0:1.deviceType = \"scsi-hardDisk\"\n", true},
        {"fileName = \"\"\n.deviceType = \"scsi-hardDisk\"\n", true},
    };
    for (const Row& r : rows) {
        EvLogCapture log;
        VMXFile vmx;
        EXPECT_EQ(vmx.LoadFile(dir.Write("v.vmx", r.text), true), r.valid) << r.text;
        EXPECT_EQ(log.Contains("Invalid VMX file. Empty VMFS paths found for [scsi0:1.fileName]"), !r.valid);
    }
}

// The text is searched for in raw lines too, so the comment that mentions ethernet goes along with
// the key.
TEST(VMXFile, KeyRemovalBySubstring) {
    TempDir dir;
    VMXFile vmx = LoadText(dir, "ethernet0.present = \"TRUE\"\n# ethernet note\nEthernet1.present = \"TRUE\"\nx = \"1\"\n");
    vmx.RemoveKeysWithSubStr("ethernet");
    EXPECT_EQ(SaveText(dir, vmx), "Ethernet1.present = \"TRUE\"\nx = \"1\"\n") << "the test is case-sensitive";
}

// A save that fails must leave the old file complete, and the edit must stay in memory so that a
// later save can still succeed.
TEST(VMXFile, FailedSaveLeavesTheOldFileAndReportsFailure) {
    TempDir dir;
    std::string original = ReadData("esx-app-server.vmx");
    std::string target = dir.Write("app.vmx", original);
    // A mode set here on purpose, so that the check at the end can tell whether the replaced file
    // took it over.
    chmod(target.c_str(), 0640);
    VMXFile vmx;
    ASSERT_TRUE(vmx.LoadFile(target, false));
    vmx.SetValue("displayName", "renamed");
    {
        EvLogCapture log;
        // The loaded file has a value of 18000 characters, so writing it passes 4096 bytes and
        // fails midway. The block ends the limit before the next saves.
        ZxConfigTest::ScopedFileSizeLimit limit(4096);  // the disk fills up
        EXPECT_FALSE(vmx.SaveFile(target, false));
        EXPECT_TRUE(log.Contains("Failed to write file [" + target + "], error: [File too large]"));
    }
    EXPECT_EQ(TempDir::Read(target), original);
    // The partly written output must be removed as well, not just kept away from the target.
    EXPECT_EQ(ZxConfigTest::ListFolder(dir.Path()), std::vector<std::string>{"app.vmx"});

    // A missing target folder is an error here; SaveFile does not create it.
    EXPECT_FALSE(vmx.SaveFile("x.vmx", dir.File("no-such-folder"), false));

    ASSERT_TRUE(vmx.SaveFile(target, false));
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replacement keeps the permissions";
    EXPECT_NE(TempDir::Read(target).find("displayName = \"renamed\""), std::string::npos);
}

// Saving through a link must change the file behind it. Replacing the path itself would put a
// regular file where the link was and leave real.vmx with the old value.
TEST(VMXFile, SaveThroughASymbolicLinkKeepsTheLink) {
    TempDir dir;
    std::string real = dir.Write("real.vmx", "a = \"1\"\n");
    ASSERT_EQ(symlink(real.c_str(), dir.File("link.vmx").c_str()), 0);
    VMXFile vmx;
    ASSERT_TRUE(vmx.LoadFile(dir.File("link.vmx"), false));
    vmx.SetValue("a", "2");
    ASSERT_TRUE(vmx.SaveFile(dir.File("link.vmx"), false));
    struct stat st;
    // Uses lstat because stat would follow the link and describe real.vmx.
    ASSERT_EQ(lstat(dir.File("link.vmx").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(TempDir::Read(real), "a = \"2\"\n");
}

// Dump prints to standard output, which is captured around the call. The value of
// guestinfo.password appears as three asterisks, while the ordinary pair and the raw line are
// printed in full.
TEST(VMXFile, DumpMasksGuestSecrets) {
    TempDir dir;
    VMXFile vmx = LoadText(dir, "a = \"1\"\n# note\nguestinfo.password = \"hunter2\"\n");
    testing::internal::CaptureStdout();
    vmx.Dump();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "--------------- DUMPING ---------------\na = \"1\"\n# note\nguestinfo.password = \"***\"\n"
              "---------------------------------------\n");
}
