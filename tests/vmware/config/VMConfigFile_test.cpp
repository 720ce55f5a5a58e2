// The neutral VM configuration document.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/log/EvDebug.h"
#include "platform/xml/XMLDecoder.h"
#include "tests/support/TempDir.h"
#include "vmware/config/VMConfigFile.h"

using VMInfoStructs::SDisk;
using VMInfoStructs::SSecurityGroupInfo;
using VMInfoStructs::SVMInfo;
using VMInfoStructs::SVMNetworkCard;

namespace {

// Fills just the five disk members that the document stores, so the others keep the defaults of
// SDisk. The flag goes to bField39, and MakeVM passes it once as true and once as false, so both
// states make the round trip.
SDisk MakeDisk(const std::string& file, bool flag)
{
    SDisk d;
    d.strFileName = file;
    // Derived from the file name, so two disks never share a GUID and a mix-up between records
    // shows in the comparison. For "[x] o.vmdk" it is "6000C29a-[x] o.vmdk".
    d.strDiskGuid = "6000C29a-" + file;
    d.strBusType = "scsi";
    d.llMaxSize = 0xFFFFFFFFFFFFFFF0ULL;  // beyond the signed range, stored as its bits
    d.bField39 = flag;
    return d;
}

// Builds the record most of these tests save. Its texts hold what is hard to carry in an XML
// attribute: markup characters, quotes, line ends, a tab and multi-byte UTF-8. Some members are
// left empty or unset on purpose, and two are set that the document does not store.
SVMInfo MakeVM()
{
    SVMInfo vm;
    vm.strVMGuid = "564d1234-abcd-ef01-2345-6789abcdef01";
    vm.strBiosUuid = "";  // an empty value comes back empty
    // The angle brackets, the ampersand and the double quotes must be escaped inside an attribute.
    // The byte groups are a three-byte UTF-8 character (U+20AC) and a four-byte one (U+1F680),
    // which lies outside the 16-bit range.
    vm.strVMName = "web <prod> & \"db\" \xE2\x82\xAC \xF0\x9F\x9A\x80";
    // An XML reader turns a raw line feed in an attribute into a blank, so this comes back intact
    // only if it is written as a character reference. The tab and the CR LF in the texts below
    // need the same.
    vm.strDatacenterName = "DC\n1";
    vm.strDatastoreName = "[ds 1]";
    vm.strHostName = "esx01.example.com";
    vm.strGuestOSName = "Microsoft Windows Server 2019 (64-bit)";
    vm.llMemorySizeMB = 16384;
    vm.llNumCPUs = 8;
    vm.strMetadataField86 = "text 86\ttab";
    vm.strResourcePool = "Resources/Pool '1'";
    vm.strConfigDocField113 = "text 113\r\n";
    vm.bConfigDocField75 = true;
    vm.strFirmware = "efi";
    vm.strFilterText4 = "filter 4";
    vm.vecDisks = {MakeDisk("[ds 1] web/web.vmdk", true), MakeDisk("[ds 2] web/web_1.vmdk", false)};
    SVMNetworkCard a;
    a.strLabel = "Network adapter 1";
    a.strNetworkName = "VM Network";
    a.strMacAddress = "00:50:56:01:02:03";
    a.bConnectAtPowerOn = false;
    a.strField7 = "seventh";
    // Set although the document has no field for it; the round-trip test expects it to come back
    // empty.
    a.strNetworkId = "not kept";
    // A card with nothing but a label shows that unset members come back with the same values as
    // in a fresh record.
    SVMNetworkCard b;
    b.strLabel = "Network adapter 2";
    vm.vecNetworkCards = {a, b};
    SSecurityGroupInfo g;
    g.strFirst = "sg-1";
    g.strSecond = "web servers";
    SSecurityGroupInfo h;
    h.strFirst = "sg-2";
    vm.vecSecurityGroups = {g, h};
    vm.strConfigFilePath = "[ds 1] web/web.vmx";  // not part of the document
    return vm;
}

// Compares the single-valued members that the document stores, with e as the expected record and a
// as the loaded one. The three lists are left to the caller, which has to check their sizes before
// it indexes them. EXPECT is used so that one run reports every member that differs.
void ExpectSameDocumentMembers(const SVMInfo& e, const SVMInfo& a)
{
    EXPECT_EQ(e.strVMGuid, a.strVMGuid);
    EXPECT_EQ(e.strBiosUuid, a.strBiosUuid);
    EXPECT_EQ(e.strVMName, a.strVMName);
    EXPECT_EQ(e.strDatacenterName, a.strDatacenterName);
    EXPECT_EQ(e.strDatastoreName, a.strDatastoreName);
    EXPECT_EQ(e.strHostName, a.strHostName);
    EXPECT_EQ(e.strGuestOSName, a.strGuestOSName);
    EXPECT_EQ(e.llMemorySizeMB, a.llMemorySizeMB);
    EXPECT_EQ(e.llNumCPUs, a.llNumCPUs);
    EXPECT_EQ(e.strMetadataField86, a.strMetadataField86);
    EXPECT_EQ(e.strResourcePool, a.strResourcePool);
    EXPECT_EQ(e.strConfigDocField113, a.strConfigDocField113);
    EXPECT_EQ(e.bConfigDocField75, a.bConfigDocField75);
    EXPECT_EQ(e.strFirmware, a.strFirmware);
    EXPECT_EQ(e.strFilterText4, a.strFilterText4);
}

}  // namespace

// Saves with one VMConfigFile and loads with another, so whatever comes back must have passed
// through the file and cannot be left over in the object.
TEST(VMConfigFile, SaveAndLoadGiveBackEveryDocumentMember)
{
    ZxTest::TempDir dir;
    const SVMInfo vm = MakeVM();
    ASSERT_TRUE(VMConfigFile(dir.File("vm.xml")).Save(vm));

    SVMInfo back;
    ASSERT_TRUE(VMConfigFile(dir.File("vm.xml")).Load(back));
    ExpectSameDocumentMembers(vm, back);
    EXPECT_EQ("", back.strConfigFilePath);  // members outside the document keep their defaults

    // An ASSERT, because the loop below indexes both entries and would read past the end of a
    // shorter list.
    ASSERT_EQ(2u, back.vecDisks.size());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(vm.vecDisks[i].strFileName, back.vecDisks[i].strFileName);
        EXPECT_EQ(vm.vecDisks[i].strDiskGuid, back.vecDisks[i].strDiskGuid);
        EXPECT_EQ(vm.vecDisks[i].strBusType, back.vecDisks[i].strBusType);
        EXPECT_EQ(vm.vecDisks[i].llMaxSize, back.vecDisks[i].llMaxSize);
        EXPECT_EQ(vm.vecDisks[i].bField39, back.vecDisks[i].bField39);
        // The document has no name for a sector size, so a loaded disk shows the 512 that MakeDisk
        // never set.
        EXPECT_EQ(512u, back.vecDisks[i].nSectorSize);
    }
    ASSERT_EQ(2u, back.vecNetworkCards.size());
    for (size_t i = 0; i < 2; ++i) {
        const SVMNetworkCard& e = vm.vecNetworkCards[i];
        const SVMNetworkCard& a = back.vecNetworkCards[i];
        EXPECT_EQ(e.strLabel, a.strLabel);
        EXPECT_EQ(e.strNetworkName, a.strNetworkName);
        EXPECT_EQ(e.strMacAddress, a.strMacAddress);
        EXPECT_EQ(e.bConnectAtPowerOn, a.bConnectAtPowerOn);
        EXPECT_EQ(e.strField7, a.strField7);
        EXPECT_EQ("", a.strNetworkId);
    }
    ASSERT_EQ(2u, back.vecSecurityGroups.size());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(vm.vecSecurityGroups[i].strFirst, back.vecSecurityGroups[i].strFirst);
        EXPECT_EQ(vm.vecSecurityGroups[i].strSecond, back.vecSecurityGroups[i].strSecond);
    }
}

// Reads a hand-written text without any file, which is why the VMConfigFile needs no path. The
// values 7, -1 and 2 prove that a flag is tested against zero and not compared with 1. The
// attributes stand in single quotes, which the reader must accept too.
TEST(VMConfigFile, FlagsReadNonZeroAsTrue)
{
    const std::string doc =
        "<VMConfig configFlag='7'><disks><VMConfig_Disk metadataFlag='-1'/></disks>"
        "<networkCards><VMConfig_NetworkCard connectAtPowerOn='2'/></networkCards></VMConfig>";
    VMConfigFile f;
    SVMInfo vm;
    ASSERT_TRUE(f.UnSerialize(doc, vm));
    EXPECT_TRUE(vm.bConfigDocField75);
    ASSERT_EQ(1u, vm.vecDisks.size());
    EXPECT_TRUE(vm.vecDisks[0].bField39);
    ASSERT_EQ(1u, vm.vecNetworkCards.size());
    EXPECT_TRUE(vm.vecNetworkCards[0].bConnectAtPowerOn);
    // Absent fields read as empty and 0.
    EXPECT_EQ("", vm.strVMName);
    EXPECT_EQ(0, vm.llMemorySizeMB);
}

// Serializes a full record, collects the names found in the text and compares them with a fixed
// set. A renamed, added or dropped name makes the test fail.
TEST(VMConfigFile, DocumentNamesStayAsStored)
{
    // Documents written once must read again: every element and attribute
    // name of the document is fixed here.
    VMConfigFile f;
    // Tags belong to the VMConfigFile and not to the record, so MakeVM cannot supply them. Without
    // one, the names used inside a tag entry would not turn up in the text.
    f.SetTags({{"k", "v"}});
    std::string text;
    ASSERT_TRUE(f.Serialize(MakeVM(), text));
    std::set<std::string> names;
    // The declaration has attributes of its own, such as version, which the pattern would
    // otherwise collect as document names.
    const std::string body = text.substr(text.find("?>") + 2);  // after the declaration
    // The first group takes an element name right after "<", the second an attribute name between
    // white space and =". From <VMConfig_Disk fileName="..." it yields VMConfig_Disk and fileName.
    // Closing tags do not match because a slash follows their bracket.
    const std::regex name("<([A-Za-z_][A-Za-z0-9_]*)|\\s([A-Za-z_][A-Za-z0-9_]*)=\"");
    for (std::sregex_iterator it(body.begin(), body.end(), name), end; it != end; ++it)
        names.insert((*it)[1].matched ? (*it)[1] : (*it)[2]);
    EXPECT_EQ(names, (std::set<std::string>{
                         "VMConfig", "vmGuid", "biosUuid", "vmName", "datacenter", "datastore", "host", "guestOS",
                         "memorySizeMB", "numCPUs", "metadataText", "resourcePool", "configText", "configFlag",
                         "firmware", "filterText4", "disks", "VMConfig_Disk", "fileName", "diskGuid", "busType",
                         "maxSize", "metadataFlag", "networkCards", "VMConfig_NetworkCard", "label", "network",
                         "macAddress", "connectAtPowerOn", "tags", "VMConfig_Tag", "name", "value", "securityGroups",
                         "VMConfig_SecurityGroup", "secondValue", "firstValue"}))
        << text;
}

// Load adds list entries to those already in the record but overwrites single values. One disk
// present before plus two from the file gives three, with the old one first. A caller that reuses
// a record must clear its lists itself.
TEST(VMConfigFile, LoadAppendsToTheRecordsLists)
{
    ZxTest::TempDir dir;
    ASSERT_TRUE(VMConfigFile(dir.File("vm.xml")).Save(MakeVM()));
    SVMInfo target;
    target.vecDisks = {MakeDisk("[old] a.vmdk", false)};
    target.strVMName = "replaced";
    ASSERT_TRUE(VMConfigFile(dir.File("vm.xml")).Load(target));
    ASSERT_EQ(3u, target.vecDisks.size());
    EXPECT_EQ("[old] a.vmdk", target.vecDisks[0].strFileName);
    EXPECT_EQ("[ds 1] web/web.vmdk", target.vecDisks[1].strFileName);
    EXPECT_EQ(MakeVM().strVMName, target.strVMName);
}

// Follows the tags through the object: SetTags stores them, Serialize and Save write them,
// UnSerialize and Load read them, and GetTags hands them out.
TEST(VMConfigFile, TagsTravelWithTheMessage)
{
    VMConfigFile writer;
    writer.SetTags({{"env", "prod & <live>"}, {"owner", "\xC3\xA9quipe"}});
    std::string text;
    ASSERT_TRUE(writer.Serialize(MakeVM(), text));

    VMConfigFile reader;
    SVMInfo vm;
    ASSERT_TRUE(reader.UnSerialize(text, vm));
    // GetTags merges into the caller's map, so an entry that was there before stays.
    std::map<std::string, std::string> tags{{"keep", "me"}};
    reader.GetTags(tags);
    EXPECT_EQ((std::map<std::string, std::string>{{"env", "prod & <live>"}, {"keep", "me"}, {"owner", "\xC3\xA9quipe"}}),
              tags);

    // A second save with another record keeps the tags and replaces the lists.
    ZxTest::TempDir dir;
    VMConfigFile file(dir.File("vm.xml"));
    file.SetTags({{"a", "1"}});
    ASSERT_TRUE(file.Save(MakeVM()));
    SVMInfo other;
    other.strVMName = "other";
    other.vecDisks = {MakeDisk("[x] o.vmdk", false)};
    // Same object, new record: the two disks and two cards of the first save must not leak into
    // the second document, while the tag is written again without another SetTags.
    ASSERT_TRUE(file.Save(other));
    VMConfigFile loaded(dir.File("vm.xml"));
    SVMInfo back;
    ASSERT_TRUE(loaded.Load(back));
    EXPECT_EQ("other", back.strVMName);
    ASSERT_EQ(1u, back.vecDisks.size());
    EXPECT_TRUE(back.vecNetworkCards.empty());
    std::map<std::string, std::string> loadedTags;
    loaded.GetTags(loadedTags);
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}}), loadedTags);
}

// The tags "t" = 1 and "t" = 2 stand in one document; the reader accepts the duplicate and the
// value read last replaces the earlier one.
TEST(VMConfigFile, LaterTagOfTheSameNameWins)
{
    const std::string doc =
        "<VMConfig><tags><VMConfig_Tag name='t' value='1'/><VMConfig_Tag name='t' value='2'/></tags></VMConfig>";
    VMConfigFile f;
    SVMInfo vm;
    ASSERT_TRUE(f.UnSerialize(doc, vm));
    std::map<std::string, std::string> tags;
    f.GetTags(tags);
    EXPECT_EQ("2", tags["t"]);
}

// None of the three folder levels a, b and c exists, so Save has to create the whole chain before
// it can write the file.
TEST(VMConfigFile, SaveCreatesMissingFolders)
{
    ZxTest::TempDir dir;
    const std::string path = dir.Path() + "/a/b/c/vm.xml";
    EvLogCapture log;
    ASSERT_TRUE(VMConfigFile(path).Save(MakeVM()));
    // Save also logs the document text; the check matches its beginning, the XML declaration.
    EXPECT_TRUE(log.Contains("Config file content [<?xml"));
    SVMInfo back;
    EXPECT_TRUE(VMConfigFile(path).Load(back));
}

// Each row pairs a file with the message its failure must log. The row with the NUL gives its
// length of 12 because a plain C string would end at the first byte; content that starts with a
// NUL counts as empty. The row with an external entity must be refused and not resolved.
TEST(VMConfigFile, LoadFailures)
{
    ZxTest::TempDir dir;
    struct Case {
        std::string path;
        const char* log;
    } cases[] = {
        {dir.File("missing.xml"), "Failed to get size of config file ["},
        {dir.Write("empty.xml", ""), "Config file content is empty"},
        {dir.Write("nul.xml", std::string("\0<VMConfig/>", 12)), "Config file content is empty"},
        {dir.Write("garbage.xml", "this is not a message"), "Failed to unserialize VMInfoConfig msg."},
        {dir.Write("other.xml", "<VMInventoryInfo/>"), "Failed to unserialize VMInfoConfig msg."},
        {dir.Write("entity.xml", "<!DOCTYPE VMConfig [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><VMConfig vmName='&x;'/>"),
         "Failed to unserialize VMInfoConfig msg."},
    };
    for (const Case& c : cases) {
        EvLogCapture log;
        SVMInfo vm;
        // A marker that a failed Load must leave alone, so a caller keeps its record as it was.
        vm.strVMName = "untouched";
        EXPECT_FALSE(VMConfigFile(c.path).Load(vm)) << c.path;
        EXPECT_TRUE(log.Contains(c.log)) << c.path << "\n" << log.All();
        EXPECT_EQ("untouched", vm.strVMName);
    }
    // Beyond the reader's size limit the file is not read.
    const std::string big = dir.Write("big.xml", "<VMConfig vmName='" + std::string(4096, 'x') + "'/>");
    // Set after the table so that the cases above run with the normal limits. The file has 18 +
    // 4096 + 3 = 4117 bytes, more than either number here.
    XMLDecoder::ScopedLimits limits(SXmlLimits{1024, 256});
    EvLogCapture log;
    SVMInfo vm;
    EXPECT_FALSE(VMConfigFile(big).Load(vm));
    EXPECT_TRUE(log.Contains("Failed to unserialize VMInfoConfig msg."));
}

// Makes Save fail at three different steps, turning the record into text, creating the parent
// folder and writing the file, and tells them apart by the logged message.
TEST(VMConfigFile, SaveFailures)
{
    ZxTest::TempDir dir;
    const std::string path = dir.File("vm.xml");
    ASSERT_TRUE(VMConfigFile(path).Save(MakeVM()));
    const std::string before = ZxTest::TempDir::Read(path);

    // A text XML cannot carry: nothing is written, the old document stays.
    SVMInfo bad = MakeVM();
    // The length 3 keeps the NUL between a and b; without it the string would be just "a". XML 1.0
    // has no way to write this character, not even as a reference.
    bad.strVMName = std::string("a\0b", 3);
    {
        EvLogCapture log;
        EXPECT_FALSE(VMConfigFile(path).Save(bad));
        EXPECT_TRUE(log.Contains("Failed to serialize VMInfoConfig msg."));
        std::string text = "x";
        EXPECT_FALSE(VMConfigFile().Serialize(bad, text));
    }
    EXPECT_EQ(before, ZxTest::TempDir::Read(path));

    // The parent "folder" is a file.
    const std::string file = dir.Write("plain", "x");
    {
        EvLogCapture log;
        EXPECT_FALSE(VMConfigFile(file + "/sub/vm.xml").Save(MakeVM()));
        // The message names the parent folder and not the full path, since that is what could not
        // be created below a plain file.
        EXPECT_TRUE(log.Contains("Failed to create parent folder [" + file + "/sub] Err[")) << log.All();
    }
    // The path is a folder: the document cannot replace it.
    {
        EvLogCapture log;
        EXPECT_FALSE(VMConfigFile(dir.Path()).Save(MakeVM()));
        EXPECT_TRUE(log.Contains("Failed to write config file. Error [")) << log.All();
    }
}
