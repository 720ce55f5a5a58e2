/*
 * Checks how CTestVMInfo turns a guest OS display name into an SGuestOSInfo record, and how it
 * joins entity names into one string and splits them again. The name tests call
 * ParseRawGuestOSName, first with fresh records and then with records that already hold values.
 * The entity tests write with _EncodeEntityAsUuid and read back with _DecodeEntityFromUuid, with
 * the byte 0x12 between the parts. An output for which the input gives no value keeps what it had,
 * so the starting values of records and strings matter in each test.
 */
#include <gtest/gtest.h>

#include "tests/frame/VMInfoTestObject.h"

using VMInfoStructs::SGuestOSInfo;

namespace {

// One row of the table, filled by position. Swapping two of the string fields would still compile
// and silently change what is expected.
struct SCase {
    const char* name;
    const char* family;
    const char* arch;
    const char* version;
    const char* type;
    int id;
};

TEST(VMInfoGuestOS, ClassifiesNames) {
    // "-" leaves the record's default ("Any").
    const SCase cases[] = {
        {"Microsoft Windows Server 2016 (64-bit)", "Windows", "x64", "New", "Server", 210},
        {"Microsoft Windows Server 2012 (32-bit)", "Windows", "x86", "New", "Server", 208},
        {"Microsoft Windows 10 (32-bit)", "Windows", "x86", "New", "Desktop", 209},
        {"microsoft windows 10 (64-bit)", "Windows", "x64", "New", "Desktop", 211},
        {"Microsoft Windows Server 2008 R2 (64-bit)", "Windows", "x64", "6.0", "Server", 67},
        {"Microsoft Windows Vista (32-bit)", "Windows", "x86", "6.0", "Desktop", 62},
        {"Microsoft Windows Server 2003 (32-bit)", "Windows", "x86", "5.2", "Server", 34},
        {"Microsoft Windows XP Professional (64-bit)", "Windows", "x64", "5.2", "Desktop", 48},
        {"Microsoft Windows XP Professional (32-bit)", "Windows", "x86", "5.1", "Desktop", 24},
        {"Microsoft Windows 2000 Professional", "Windows", "x86", "5.0", "Server", 3},
        {"Microsoft Windows Server 2019 (64-bit)", "Windows", "x64", "New", "Server", 21},
        {"Microsoft Windows Server 2019", "Windows", "Any", "Any", "Server", 21},
        {"Microsoft Windows 11 (64-bit)", "Windows", "x64", "New", "Desktop", 200},
        {"Microsoft Windows NT 4", "Windows", "x86", "4.0", "Server", 2},
        {"Red Hat Enterprise Linux 7 (64-bit)", "Unix", "x64", "-", "Linux", 25},
        {"centos 7 (64-bit)", "Unix", "x64", "-", "Linux", 25},
        {"Novell Open Enterprise Server", "Unix", "x86", "-", "Linux", 25},
        {"Oracle Solaris 11 (64-bit)", "Unix", "x64", "-", "Solaris", 23},
        {"Novell Netware 6.x", "Netware", "x86", "-", "Server", 37},
        {"Novell NetWare 6.x", "-", "x86", "-", "-", 0},  // the test is case-sensitive
        {"FreeBSD 12 (64-bit)", "Unix", "x64", "-", "FreeBSD", 43},
        {"Apple macOS 10.14 (64-bit)", "Unix", "x64", "Any", "Darwin", 40},
        {"Other (32-bit)", "-", "x86", "-", "-", 0},
    };
    CTestVMInfo info;
    for (const SCase& c : cases) {
        // Each row needs a fresh record, because the parser leaves some members unset and a shared
        // one would carry the "Server" of one row into a later "-" row.
        SGuestOSInfo os;
        // A std::string makes the == below compare text; two const char pointers would compare
        // addresses.
        const std::string keep = "-";
        ASSERT_TRUE(info.ParseRawGuestOSName(c.name, os)) << c.name;
        EXPECT_EQ(c.name, os.strRawName);
        EXPECT_EQ(keep == c.family ? "Any" : c.family, os.strGuestOSType) << c.name;
        EXPECT_EQ(c.arch, os.strArchitecture) << c.name;
        EXPECT_EQ(keep == c.version ? "Any" : c.version, os.strVersion) << c.name;
        EXPECT_EQ(keep == c.type ? "Any" : c.type, os.strSubType) << c.name;
        EXPECT_EQ(c.id, os.nGuestOSId) << c.name;
    }
}

TEST(VMInfoGuestOS, OtherRulesKeepUnsetMembersAndEmptyNameFails) {
    CTestVMInfo info;
    SGuestOSInfo os;
    os.strGuestOSType = "Previous";
    os.strVersion = "7";
    os.nGuestOSId = 99;
    // This name sets the family but not the version, so "Previous" is replaced while "7" survives.
    EXPECT_TRUE(info.ParseRawGuestOSName("Ubuntu Linux (64-bit)", os));
    EXPECT_EQ("Unix", os.strGuestOSType);
    EXPECT_EQ("7", os.strVersion);

    SGuestOSInfo untouched;
    untouched.strRawName = "old";
    untouched.nGuestOSId = 5;
    EvLogCapture log;
    // The failure has to come before any member is written, so both marker values must still be
    // there afterwards.
    EXPECT_FALSE(info.ParseRawGuestOSName("", untouched));
    EXPECT_EQ("old", untouched.strRawName);
    EXPECT_EQ(5, untouched.nGuestOSId);
    EXPECT_TRUE(log.Contains("Guest OS name is empty"));
}

TEST(VMInfoGuestOS, EntityIdentitiesRoundTrip) {
    CTestVMInfo info;
    std::string text;
    info._EncodeEntityAsUuid("a", "", "c", text);
    // The literal is split because c is a hex digit and "\x12c" would be read as a single escape.
    // The empty middle part leaves two separators side by side.
    EXPECT_EQ(std::string("a\x12\x12" "c"), text);
    EXPECT_TRUE(CVMInfo::_isEncodedEntity(text));
    EXPECT_FALSE(CVMInfo::_isEncodedEntity("plain"));

    // Empty parts keep their place and leave their argument alone.
    std::string a = "A", b = "B", c = "C";
    info._DecodeEntityFromUuid(text, a, b, c);
    EXPECT_EQ("a", a);
    EXPECT_EQ("B", b);
    EXPECT_EQ("c", c);

    // The string still holds the earlier encoding, so getting "org" back also shows that the
    // encoder replaces its output instead of appending to it.
    info._EncodeEntityAsUuid("org", "vdc", "vapp", text);
    info._DecodeEntityFromUuid(text, a, b, c);
    EXPECT_EQ("org", a);
    EXPECT_EQ("vdc", b);
    EXPECT_EQ("vapp", c);
}

TEST(VMInfoGuestOS, TwoPartDecoding) {
    CTestVMInfo info;
    std::string a = "A", b = "B";
    // Without a separator the whole text is the first part.
    info._DecodeEntityFromUuid("plain", a, b);
    EXPECT_EQ("plain", a);
    EXPECT_EQ("B", b);
    a = "A";
    // A separator at the end gives an empty second part, which is treated like a missing one.
    info._DecodeEntityFromUuid(std::string("first\x12"), a, b);
    EXPECT_EQ("first", a);
    EXPECT_EQ("B", b);
    // The third part is dropped: b gets "y", not "y" with the rest of the text behind it.
    info._DecodeEntityFromUuid(std::string("x\x12y\x12z"), a, b);
    EXPECT_EQ("x", a);
    EXPECT_EQ("y", b);
    std::string c = "C";
    info._DecodeEntityFromUuid(std::string("p\x12q"), a, b, c);
    EXPECT_EQ("q", b);
    EXPECT_EQ("C", c);
}

}  // namespace
