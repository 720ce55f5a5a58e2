#include "common/GuidUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "platform/log/EvDebug.h"

namespace {
const char* kStandard = "00112233-4455-6677-8899-aabbccddeeff";
const char* kVmx = "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff";
}  // namespace

TEST(GuidUtils, VmxFormRoundTrip) {
    CWqString text(kVmx);
    ReformatGuidFromVMX(text);
    EXPECT_STREQ(text.c_str(), kStandard);
    ReformatGuidToVMX(text);
    EXPECT_STREQ(text.c_str(), kVmx);

    struct Case {
        const char* in;
        const char* out;
    } from[] = {
        {"00 11 22 33 44 55 66 77-88 99 AA BB CC DD EE FF", "00112233-4455-6677-8899-AABBCCDDEEFF"},
        {"00112233445566778899aabbccddeeff", kStandard},
        {kStandard, kStandard},
        {"42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8", "421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8"},
        {"", ""},
    };
    for (const Case& c : from) {
        CWqString t(c.in);
        ReformatGuidFromVMX(t);
        EXPECT_STREQ(t.c_str(), c.out) << c.in;
    }
    CWqString digits("00112233445566778899aabbccddeeff");
    ReformatGuidToVMX(digits);
    EXPECT_STREQ(digits.c_str(), kVmx) << "32 digits without dashes give the same form";

    // Long inputs grow the text instead of overrunning a buffer.
    CWqString longText(std::string(200, 'a'));
    ReformatGuidFromVMX(longText);
    EXPECT_EQ(longText.Length(), 204u);
    ReformatGuidToVMX(longText);
    EXPECT_GT(longText.Length(), 200u);
}

TEST(GuidUtils, ParseAndPrint) {
    _GUID g{};
    ASSERT_TRUE(GUIDFromString("{00112233-4455-6677-8899-AABBCCDDEEFF}", g));
    EXPECT_EQ(g.Data1, 0x00112233u);
    EXPECT_EQ(g.Data2, 0x4455u);
    EXPECT_EQ(g.Data3, 0x6677u);
    const unsigned char d4[8] = {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(0, memcmp(g.Data4, d4, 8));

    _GUID lower{};
    ASSERT_TRUE(GUIDFromString(kStandard, lower));
    EXPECT_EQ(0, memcmp(&g, &lower, sizeof(g)));
    EXPECT_STREQ(GUIDToString(lower).c_str(), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
    EXPECT_TRUE(GUIDFromString("00112233-4455-6677-8899-aabbccddeeff and more", lower)) << "the tail is not read";

    const char* bad[] = {
        "{00112233-4455-6677-8899-AABBCCDDEEFF",   // brace not closed
        "{00112233-4455-6677-8899-AABBCCDDEEFF)",  // wrong closing character
        "00112233-4455-6677-8899-aabbccddeefG",    // G in the last pair
        "G0112233-4455-6677-8899-aabbccddeeff",    // G in the first pair
        "00112233-4455-6677-889G-aabbccddeeff",    // G in Data4
        "00112233 4455-6677-8899-aabbccddeeff",    // missing dash
        "00112233-4455-6677-8899-aabbccddeef",     // too short
        "{}",
        "",
        nullptr,
    };
    for (const char* text : bad) {
        _GUID out{};
        EXPECT_FALSE(GUIDFromString(text, out)) << (text ? text : "(null)");
    }

    EXPECT_EQ(ParseHexByte("fF"), 255);
    EXPECT_EQ(ParseHexByte("0a"), 10);
    EXPECT_EQ(ParseHexByte("g0"), -1);
    EXPECT_EQ(ParseHexByte("0"), -1) << "the NUL is no digit";
    EXPECT_EQ(ParseHexByte(nullptr), -1);

    _GUID zero{};
    EXPECT_TRUE(IsGuidNull(zero));
    zero.Data4[7] = 1;
    EXPECT_FALSE(IsGuidNull(zero));
}

TEST(GuidUtils, CreateGivesDistinctStandardForms) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string text;
        ASSERT_TRUE(CreateGuid(text));
        ASSERT_EQ(text.size(), 36u);
        _GUID g{};
        EXPECT_TRUE(GUIDFromString(text.c_str(), g)) << text;
        EXPECT_FALSE(IsGuidNull(g));
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(GuidUtils, BufferLayoutAndMalformedTextFails) {
    unsigned int bytes[16];
    ASSERT_TRUE(ConvertGUIDStringToBuffer(kStandard, bytes, 16));
    const unsigned int expected[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], expected[i]) << i;

    // The buffer is the GUID's memory layout.
    _GUID g{};
    ASSERT_TRUE(GUIDFromString(kStandard, g));
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&g);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], raw[i]) << i;

    EvLogCapture log;
    EXPECT_FALSE(ConvertGUIDStringToBuffer(kStandard, nullptr, 16));
    EXPECT_TRUE(log.Contains("Invalid buffer passed"));
    EXPECT_FALSE(ConvertGUIDStringToBuffer(kStandard, bytes, 15));
    EXPECT_TRUE(log.Contains("Buffer size is not sufficient"));
    EXPECT_FALSE(ConvertGUIDStringToBuffer("00112233-4455-zz77-8899-aabbccddeeff", bytes, 16));
    EXPECT_FALSE(ConvertGUIDStringToBuffer("not a guid", bytes, 16));
    EXPECT_FALSE(ConvertGUIDStringToBuffer("", bytes, 16));
}

// Only hex digits count as digits: a scanner would read signs, blanks and
// "0x" as parts of numbers. The buffer stays as it was.
TEST(GuidUtils, BufferTakesHexDigitsOnly) {
    for (const char* bad : {"+0112233-4455-6677-8899-aabbccddeeff", " 0112233-4455-6677-8899-aabbccddeeff",
                            "0x112233-4455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-aabbccddee-f",
                            "00112233-4455-+677-8899-aabbccddeeff", "00112233-4455-6677-8899-aabbccdd 0x1",
                            "{00112233-4455-6677-8899-aabbccddeeff}"}) {
        unsigned int bytes[16];
        std::fill(bytes, bytes + 16, 0x1234u);
        EXPECT_FALSE(ConvertGUIDStringToBuffer(bad, bytes, 16)) << bad;
        EXPECT_EQ(std::count(bytes, bytes + 16, 0x1234u), 16) << bad;
    }
}

TEST(GuidUtils, ByteOrder) {
    std::string text = kStandard;
    ByteSwapGuid(text);
    EXPECT_EQ(text, "33221100-5544-7766-8899-aabbccddeeff");
    ByteSwapGuid(text);
    EXPECT_EQ(text, kStandard);
    std::string shortText = "0011223344";
    ByteSwapGuid(shortText);
    EXPECT_EQ(shortText, "0011223344") << "too short to swap";

    const unsigned char in[4] = {0x01, 0x02, 0x03, 0x04};
    uint32_t v;
    memcpy(&v, in, 4);
    uint32_t swapped = NetToLocal_UINT32(v);
    unsigned char out[4];
    memcpy(out, &swapped, 4);
    EXPECT_EQ(out[0], 0x04);
    EXPECT_EQ(out[3], 0x01);
    EXPECT_EQ(NetToLocal_UINT16(0x1234), 0x3412);
    EXPECT_EQ(LocalToNet_UINT16(0x3412), 0x1234);
    EXPECT_EQ(LocalToNet_UINT32(0x01020304u), 0x04030201u);
    EXPECT_EQ(NetToLocal_UINT64(0x0102030405060708ULL), 0x0807060504030201ULL);
    EXPECT_EQ(LocalToNet_UINT64(0x0807060504030201ULL), 0x0102030405060708ULL);
    EXPECT_EQ(RevIntBytes(0x01020304), 0x04030201);
    EXPECT_EQ(RevIntBytes(-1), -1);

    unsigned char a = 'a', b = 'b';
    SwapChars(&a, &b);
    EXPECT_EQ(a, 'b');
    EXPECT_EQ(b, 'a');

    _GUID g{};
    ASSERT_TRUE(GUIDFromString(kStandard, g));
    char net[16];
    LocalToNet_GUID(g, net);
    const unsigned char expectNet[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(0, memcmp(net, expectNet, 16)) << "network order reads like the text";
    _GUID back = NetToLocal_GUID(net);
    EXPECT_EQ(0, memcmp(&back, &g, sizeof(g)));
}

TEST(GuidUtils, SectorsToGeometry) {
    struct Case {
        unsigned long long sectors;
        unsigned cylinders;
    } cases[] = {{0, 0}, {1, 1}, {16065, 1}, {16066, 2}, {16065ULL * 1000, 1000}, {16065ULL * 0x100000000ULL, 0}};
    for (const Case& c : cases) {
        unsigned cyl = 7, heads = 0, spt = 0;
        ConvertTotalSectorsToCHS(c.sectors, cyl, heads, spt);
        EXPECT_EQ(cyl, c.cylinders) << c.sectors;
        EXPECT_EQ(heads, 255u);
        EXPECT_EQ(spt, 63u);
    }
}
