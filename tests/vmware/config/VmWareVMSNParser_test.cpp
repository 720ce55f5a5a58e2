/*
 * Checks how VmWareVMSNParser extracts the configuration text from snapshot-state files assembled
 * by VmsnBuilder. The parser goes from the file header through the group entries to the Snapshot
 * group, walks its tags to cfgFile and writes that data up to the first NUL. A failure shows as a
 * false return plus a text from GetErrorString, which the tests compare to tell which step gave
 * up.
 */
#include "vmware/config/VmWareVMSNParser.h"

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"
#include "tests/vmware/config/ConfigTestUtil.h"
#include "vmware/config/VMXFile.h"

using ZxConfigTest::VmsnBuilder;
using ZxTest::TempDir;
using namespace std::string_literals;

namespace {
const std::string c_vmx = ".encoding = \"UTF-8\"\ndisplayName = \"db01\"\nscsi0:0.present = \"TRUE\"\n";

std::string Error(const VmWareVMSNParser& p) {
    std::string text;
    p.GetErrorString(text);
    return text;
}

// Opens the bytes as a snapshot-state file and extracts its configuration.
bool Extract(const TempDir& dir, const std::string& bytes, VmWareVMSNParser& parser) {
    dir.Write("s.vmsn", bytes);
    // ASSERT macros need a function that returns void, so a failed Open is recorded here and the
    // extraction is still attempted.
    EXPECT_TRUE(parser.Open("s.vmsn", dir.Path()));
    return parser.SaveAsVMXFile("s.vmx", dir.Path());
}
}  // namespace

TEST(VmWareVMSNParser, ExtractsTheConfigurationWhereverItsTagStands) {
    TempDir dir;
    // Layout 0 starts with the Snapshot group and its cfgFile tag. Layout 1 puts a group with a
    // tag of the same name before it, and layout 2 also adds two similarly named tags ahead of the
    // wanted one.
    for (int layout = 0; layout < 3; ++layout) {
        SCOPED_TRACE(layout);
        VmsnBuilder b;
        if (layout > 0) VmsnBuilder::AddTag(b.AddGroup("Checkpoint"), "cfgFile", "wrong group\0"s);
        VmsnBuilder::Group& snap = b.AddGroup("Snapshot");
        if (layout == 2) {
            VmsnBuilder::AddTag(snap, "cfgFileName", "db01.vmx");  // a longer name does not match
            VmsnBuilder::AddTag(snap, "cfgFil", "short");
        }
        // Neither the 32 NULs nor the text behind them may reach s.vmx.
        VmsnBuilder::AddTag(snap, "cfgFile", c_vmx + std::string(32, '\0') + "after the text");
        VmsnBuilder::AddTag(b.AddGroup("memory"), "regions", std::string(1000, '\n'));
        VmWareVMSNParser parser;
        ASSERT_TRUE(Extract(dir, b.Build(), parser)) << Error(parser);
        EXPECT_EQ(TempDir::Read(dir.File("s.vmx")), c_vmx);
        EXPECT_TRUE(Error(parser).empty());
        ASSERT_TRUE(parser.SaveAsVMXFile("again.vmx", dir.Path())) << "each extraction starts afresh";
        EXPECT_EQ(TempDir::Read(dir.File("again.vmx")), c_vmx);
    }
    // This loads the s.vmx left by the last layout, showing that the extracted text parses as an
    // ordinary configuration file.
    VMXFile vmx;
    ASSERT_TRUE(vmx.LoadFile(dir.File("s.vmx"), true));
    EXPECT_EQ(vmx.GetValue("displayName"), "db01");
}

TEST(VmWareVMSNParser, FirstTagIsFoundWhateverTheGroupSize) {
    TempDir dir;
    VmsnBuilder b;
    VmsnBuilder::Group& snap = b.AddGroup("Snapshot");
    // A declared size of 0 does not hide the first tag; the size limits how far the walk continues
    // after it.
    snap.sizeOverride = 0;
    VmsnBuilder::AddTag(snap, "cfgFile", c_vmx + '\0');
    VmWareVMSNParser parser;
    ASSERT_TRUE(Extract(dir, b.Build(), parser)) << Error(parser);
    EXPECT_EQ(TempDir::Read(dir.File("s.vmx")), c_vmx);
}

TEST(VmWareVMSNParser, NameChecksAndMissingParts) {
    TempDir dir;
    VmWareVMSNParser parser;
    // The non-null start value gives the check below its meaning: GetDataBlob must clear data even
    // when no file is open.
    char* data = reinterpret_cast<char*>(1);
    unsigned int size = 0;
    EXPECT_FALSE(parser.GetDataBlob("Snapshot", "cfgFile", data, size));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(Error(parser), "[Error] File Has not been opened");
    EXPECT_FALSE(parser.Open("absent.vmsn", dir.Path()));
    EXPECT_EQ(Error(parser), "[Error] Failed to open file " + dir.File("absent.vmsn") + " Error(2)");

    VmsnBuilder b;
    VmsnBuilder::AddTag(b.AddGroup("Snapshot"), "other", "x");
    // The right tag name in the wrong group: a search in Snapshot must not return it.
    VmsnBuilder::AddTag(b.AddGroup("memory"), "cfgFile", "x");
    dir.Write("s.vmsn", b.Build());
    ASSERT_TRUE(parser.Open("s.vmsn", dir.Path()));
    // Names are compared with case, and others are refused by name rather than reported as not
    // found. That holds for memory below too, although the file contains that group and tag.
    EXPECT_FALSE(parser.GetDataBlob("snapshot", "cfgFile", data, size));
    EXPECT_EQ(Error(parser), "[Error] invalid section name (not implemented)");
    EXPECT_FALSE(parser.GetDataBlob("Snapshot", "CfgFile", data, size));
    EXPECT_EQ(Error(parser), "[Error] invalid Tag name (not implemented)");
    EXPECT_FALSE(parser.SaveDataBlobToFile("x.vmx", dir.Path(), "memory", "cfgFile"));
    EXPECT_EQ(Error(parser), "[Error] invalid section name (not implemented)");
    EXPECT_FALSE(parser.GetDataBlob("Snapshot", "cfgFile", data, size));
    EXPECT_EQ(Error(parser), "GetTagData: [Error] Unable to find Tag [cfgFile]");
    EXPECT_TRUE(parser.Close());
    EXPECT_EQ(Error(parser), "GetTagData: [Error] Unable to find Tag [cfgFile]") << "the text survives Close";

    VmsnBuilder noSnap;
    // Group names must match in full; Snapshot2 merely begins with the wanted name.
    VmsnBuilder::AddTag(noSnap.AddGroup("Snapshot2"), "cfgFile", "x\0"s);
    EXPECT_FALSE(Extract(dir, noSnap.Build(), parser));
    EXPECT_EQ(Error(parser), "[Error] Section Snapshot Not Found.");

    VmsnBuilder noZero;
    // With no NUL to mark the end of the text, the data is refused; 13 is the length of this
    // string.
    VmsnBuilder::AddTag(noZero.AddGroup("Snapshot"), "cfgFile", "no terminator");
    EXPECT_FALSE(Extract(dir, noZero.Build(), parser));
    EXPECT_EQ(Error(parser), "[Error] Invalid size (13) Failed to Write file " + dir.File("s.vmx"));
    EXPECT_EQ(ZxConfigTest::ListFolder(dir.Path()), std::vector<std::string>{"s.vmsn"}) << "no empty file is left";
}

TEST(VmWareVMSNParser, DamagedFilesFailWithoutHugeAllocations) {
    TempDir dir;
    VmsnBuilder good;
    VmsnBuilder::Group& snap = good.AddGroup("Snapshot");
    snap.endMarker = false;  // the tag's data ends the file
    VmsnBuilder::AddTag(snap, "cfgFile", c_vmx + '\0');
    const std::string bytes = good.Build();
    // The header takes 12 bytes and the single group entry 80, so the first tag starts at 92. It
    // opens with 2 bytes, then the 7 letters of cfgFile, then an 8-byte size.
    const size_t tagStart = 12 + 80;

    struct Row {
        std::string bytes;
        const char* error;
    };
    std::string hugeSize = bytes;
    // Eight 0xff bytes read as 18446744073709551615, the largest 64-bit value, which has to be
    // rejected as a size instead of being allocated.
    for (int i = 0; i < 8; ++i) hugeSize[tagStart + 2 + 7 + i] = '\xff';
    std::string pastEnd = bytes;
    // The low byte of the size comes first. The text has 66 characters plus a NUL, so 67 becomes
    // 68.
    pastEnd[tagStart + 2 + 7] += 1;  // one byte more than the file holds
    std::string manyGroups = bytes;
    // Bytes 8 to 11 hold the group count, raised here to 4294967295. Renaming the one real group
    // keeps the search going until the file runs out of entries.
    manyGroups[8] = manyGroups[9] = manyGroups[10] = manyGroups[11] = '\xff';
    manyGroups.replace(12, 8, "Other\0\0\0"s);
    std::string farOffset = bytes;
    // The group's offset follows its 64-byte name; this value lies far beyond any position the
    // file can be read at.
    for (int i = 0; i < 8; ++i) farOffset[12 + 64 + i] = '\x7f';
    std::string unterminatedName = bytes;
    // The name fills its whole field with no NUL, so it must be compared within those 64 bytes.
    unterminatedName.replace(12, 64, std::string(64, 'S'));

    // The cuts fall inside successive fields: byte 7 in the header, 52 in the group entry, and tag
    // bytes 1, 5, 12 and 20 in the leading pair, the name, the size and the part after the size.
    const Row rows[] = {
        {bytes.substr(0, 7), "[Error] Failed to Read file "},
        {bytes.substr(0, 12 + 40), "[Error] Failed to Read Group Header "},
        {bytes.substr(0, tagStart + 1), "GetTagData: [Error] Failed to Read file1."},
        {bytes.substr(0, tagStart + 5), "GetTagData: [Error] Failed to Read file2."},
        {bytes.substr(0, tagStart + 12), "GetTagData: [Error] Failed to Read TagDataSize."},
        {bytes.substr(0, tagStart + 20), "GetTagData: [Error] Failed to Read TagDataSize-Padding."},
        {hugeSize, "GetTagData: [Error] Invalid tag data size (18446744073709551615)"},
        {pastEnd, "GetTagData: [Error] Invalid tag data size ("},
        {manyGroups, "[Error] Failed to Read Group Header "},
        {farOffset, "GetTagData: [Error] Failed to seek file."},
        {unterminatedName, "[Error] Section Snapshot Not Found."},
    };
    for (const Row& r : rows) {
        VmWareVMSNParser parser;
        dir.Write("s.vmsn", r.bytes);
        ASSERT_TRUE(parser.Open("s.vmsn", dir.Path()));
        char* data = nullptr;
        unsigned int size = 0;
        EXPECT_FALSE(parser.GetDataBlob("Snapshot", "cfgFile", data, size)) << r.error;
        EXPECT_EQ(data, nullptr);
        // rfind with position 0 can match at the start only, so a row may give just the fixed
        // beginning of a message that goes on with a path or number.
        EXPECT_EQ(Error(parser).rfind(r.error, 0), 0u) << Error(parser);
    }
}

TEST(VmWareVMSNParser, TagWalkStopsAtTheGroupEnd) {
    TempDir dir;
    VmsnBuilder b;
    VmsnBuilder::Group& snap = b.AddGroup("Snapshot");
    VmsnBuilder::AddTag(snap, "first", "1");
    VmsnBuilder::AddTag(snap, "cfgFile", c_vmx + '\0');
    snap.sizeOverride = 22;  // covers the first tag only
    VmWareVMSNParser parser;
    // cfgFile is present but lies beyond the declared 22 bytes, so the walk ends before reaching
    // it.
    EXPECT_FALSE(Extract(dir, b.Build(), parser));
    EXPECT_EQ(Error(parser), "GetTagData: [Error] Unable to find Tag [cfgFile]");

    VmsnBuilder ended;
    VmsnBuilder::Group& g = ended.AddGroup("Snapshot");
    VmsnBuilder::AddTag(g, "first", "1");
    g.tags.push_back(VmsnBuilder::Tag{"", "", 0});  // a nameless tag ends the group
    VmsnBuilder::AddTag(g, "cfgFile", c_vmx + '\0');
    EXPECT_FALSE(Extract(dir, ended.Build(), parser));
    EXPECT_EQ(Error(parser), "GetTagData: [Error] Unable to find Tag [cfgFile]");
}
