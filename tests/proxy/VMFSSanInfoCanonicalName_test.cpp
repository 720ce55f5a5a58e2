// Canonical names of devices from the SCSI device-identification page.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "VMInfoExports.h"
#include "platform/log/EvDebug.h"
#include "proxy/VMFSSanInfo.h"
#include "tests/support/VmfsTestVolume.h"

namespace {
using Page = std::vector<unsigned char>;
// Sixteen bytes, which become 32 lower-case hex digits behind "naa.".
const std::vector<unsigned char> kNaa = {0x60, 0x05, 0x08, 0xb1, 0x00, 0x1c, 0x4d, 0x2e,
                                         0x9a, 0x7b, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// Eight bytes, which become 16 digits behind "eui."; the leading zero byte has to survive as "00".
const std::vector<unsigned char> kEui = {0x00, 0x25, 0x38, 0x5a, 0x71, 0xb0, 0x12, 0x34};
const std::vector<unsigned char> kVendor = {'A', 'C', 'M', 'E', ' ', ' ', ' ', ' ', 'L', 'U', 'N', '1'};

// Each pair handed to IdentificationPage is a designator type and its bytes: 1 is a vendor text, 2
// an EUI-64 and 3 an NAA identifier. Vendor texts are passed over, and the first of the other two
// in page order wins, so an EUI ahead of an NAA gives the name.
TEST(VMFSSanInfoCanonicalName, FirstNaaOrEuiDesignatorWithinWhatTheDeviceSent) {
    // The page length covers only the vendor designator; an NAA after it.
    Page shortLength = ZxDeviceTreeDouble::IdentificationPage({{1, kVendor}, {3, kNaa}});
    // Byte 3 is the low byte of the page length, which does not count the 4-byte page header. A
    // 4-byte designator header and 12 vendor bytes make 16, so the page ends just where the NAA
    // designator starts.
    shortLength[3] = static_cast<unsigned char>(4 + kVendor.size());
    // An identifier that runs past the 255 bytes the device can send.
    Page overrun = ZxDeviceTreeDouble::IdentificationPage({{1, std::vector<unsigned char>(200, 'v')}, {3, kNaa}});
    // The NAA designator starts at 4 + 4 + 200 = 208, and its length byte is at 211. A length of
    // 60 makes the identifier run from 212 to 272, past the end of the answer.
    overrun[4 + 4 + 200 + 3] = 60;
    overrun.resize(255);
    overrun[2] = 0;
    // 251 is 255 less the 4-byte page header. The page length is therefore right, and only the
    // identifier's own length can give the overrun away.
    overrun[3] = 251;
    struct SCase {
        const char* name;
        Page page;
        const char* expected;  // null: no name
    } cases[] = {
        {"naa", ZxDeviceTreeDouble::IdentificationPage({{3, kNaa}}), "naa.600508b1001c4d2e9a7b112233445566"},
        {"eui before naa", ZxDeviceTreeDouble::IdentificationPage({{1, kVendor}, {2, kEui}, {3, kNaa}}),
         "eui.0025385a71b01234"},
        {"vendor then naa", ZxDeviceTreeDouble::IdentificationPage({{1, kVendor}, {3, kNaa}}),
         "naa.600508b1001c4d2e9a7b112233445566"},
        {"vendor only", ZxDeviceTreeDouble::IdentificationPage({{1, kVendor}}), nullptr},
        {"empty page", ZxDeviceTreeDouble::IdentificationPage({}), nullptr},
        {"two bytes", Page{0x00, 0x83}, nullptr},
        {"beyond page length", shortLength, nullptr},
        {"identifier beyond 255 bytes", overrun, nullptr},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The scanner is never handed this tree; its device calls reach the double while that is
        // in scope. Each case gets a new one, so no device carries over.
        ZxDeviceTreeDouble tree;
        tree.AddDevice("/dev/sdx").vpdPages[0x83] = c.page;
        VMFSSanInfo san;
        // The old text shows that a failed lookup empties the name instead of leaving it as it
        // was.
        std::string name = "stale";
        EXPECT_EQ(c.expected != nullptr, san.LookupDiskCanonicalName("/dev/sdx", name));
        EXPECT_EQ(c.expected ? c.expected : "", name);
    }
}

TEST(VMFSSanInfoCanonicalName, SendsTheInquiryOfPage83) {
    ZxDeviceTreeDouble tree;
    tree.AddDevice("/dev/sdx").vpdPages[0x83] = ZxDeviceTreeDouble::IdentificationPage({{3, kNaa}});
    std::string name;
    ASSERT_TRUE(VMFSSanInfo().LookupDiskCanonicalName("/dev/sdx", name));
    const auto commands = tree.Commands();
    ASSERT_EQ(1u, commands.size());
    // 0x12 is INQUIRY, the 0x01 asks for a vital product data page and 0x83 is the page's code.
    // The two bytes 0x00 0xFF are the allocation length, high byte first: 255, the same as the
    // data length checked next.
    EXPECT_EQ((std::vector<unsigned char>{0x12, 0x01, 0x83, 0x00, 0xFF, 0x00}), commands[0].cdb);
    EXPECT_EQ(255u, commands[0].nDataLength);
    EXPECT_EQ(ZxDeviceScsiIface::DIR_FROM_DEVICE, commands[0].nDirection);
    // One attempt means that a failing device is not asked again within the lookup.
    EXPECT_EQ(1, commands[0].nAttempts);
    EXPECT_FALSE(commands[0].bSenseBuffer);
    EXPECT_EQ(10u, commands[0].nTimeoutSeconds);
}

// The lookup catches exceptions from the device tree as well as reported errors. Whatever goes
// wrong, callers see false and an empty name, and the log tells the stage and the cause.
TEST(VMFSSanInfoCanonicalName, DeviceFailuresGiveNoNameAndSayWhy) {
    struct SCase {
        const char* name;
        void (*setUp)(ZxDeviceTreeDouble::SDevice&);
        const char* log;
    } cases[] = {
        {"unknown", nullptr, "Failed to open scsi device [/dev/sdx] - No such device"},
        {"open fails", [](ZxDeviceTreeDouble::SDevice& d) { d.strOpenError = "gone"; },
         "Failed to open scsi device [/dev/sdx] - gone"},
        {"open throws", [](ZxDeviceTreeDouble::SDevice& d) { d.strOpenThrow = "tree broken"; },
         "Exception caught opening device [/dev/sdx] - tree broken"},
        {"not scsi", [](ZxDeviceTreeDouble::SDevice& d) { d.bScsi = false; }, "'/dev/sdx' is not a SCSI device"},
        {"command fails", [](ZxDeviceTreeDouble::SDevice& d) { d.strCommandError = "timed out"; },
         "Failed to send scsi command to device [/dev/sdx] - timed out"},
        {"command throws", [](ZxDeviceTreeDouble::SDevice& d) { d.strCommandThrow = "bus reset"; },
         "Exception caught sending scsi command to device [/dev/sdx] - bus reset"},
        {"no page 0x83", [](ZxDeviceTreeDouble::SDevice&) {},
         "Failed to send scsi command to device [/dev/sdx] - Unsupported page"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        ZxDeviceTreeDouble tree;
        // The "unknown" row has no setup, so its device is never added at all. The last row has
        // one that does nothing, because there the device must exist but offer no page 0x83.
        if (c.setUp) c.setUp(tree.AddDevice("/dev/sdx"));
        EvLogCapture log;
        std::string name = "stale";
        EXPECT_FALSE(VMFSSanInfo().LookupDiskCanonicalName("/dev/sdx", name));
        EXPECT_EQ("", name);
        EXPECT_TRUE(log.Contains(c.log)) << log.All();
    }
}

// A name that was found is kept with the disk, while a failure is not, so a device that starts to
// answer later can still get its name.
TEST(VMFSSanInfoCanonicalName, DiscoveredDiskRemembersAFoundNameOnly) {
    ZxSanTest::SanScene scene;
    const std::string answers = scene.AddFileVolume("answers", ZxSanTest::Volume("answers", 0x10));
    const std::string silent = scene.AddFileVolume("silent", ZxSanTest::Volume("silent", 0x90));
    // Only this device gets page 0x83; the other one is scanned just the same but has nothing to
    // answer with.
    scene.Tree().AddDevice(answers).vpdPages[0x83] = ZxDeviceTreeDouble::IdentificationPage({{3, kNaa}});
    VMFSSanInfo san;
    ASSERT_TRUE(san.Discovery());
    std::string name;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(san.GetDiskCanonicalName(answers, name));
        EXPECT_EQ("naa.600508b1001c4d2e9a7b112233445566", name);
        EXPECT_FALSE(san.GetDiskCanonicalName(silent, name));
    }
    // One inquiry for the device that answered, one per call for the other.
    size_t toAnswers = 0, toSilent = 0;
    // The condition picks which of the two counters goes up. The totals also show that Discovery
    // sends no inquiry of its own, since the two calls account for both commands to the silent
    // device.
    for (const auto& c : scene.Tree().Commands()) (c.strPath == answers ? toAnswers : toSilent)++;
    EXPECT_EQ(1u, toAnswers);
    EXPECT_EQ(2u, toSilent);
    // This lookup knows only disks recorded by Discovery; it does not go out and ask an unknown
    // path.
    EXPECT_FALSE(san.GetDiskCanonicalName("/dev/not-scanned", name));
}

// Through the system's device tree: a loop device speaks no SCSI.
TEST(VMFSSanInfoCanonicalName, LoopDeviceHasNoCanonicalName) {
    // Declared before the loop device, the folder is destroyed after it, so the backing file
    // outlives the device.
    ZxTest::TempDir dir;
    ZxSanTest::WriteVmfsImage(dir.File("lun.img"), ZxSanTest::SVmfsImage());
    ZxSanTest::LoopDevice loop(dir.File("lun.img"), true);
    if (!loop.Attached()) GTEST_SKIP() << "No loop device: " << loop.Error();
    EvLogCapture log;
    std::string name;
    // The exported function answers with an int, 0 for no name and 1 for a name.
    EXPECT_EQ(0, LookupDiskCanonicalName(loop.Path(), name));
    EXPECT_TRUE(log.Contains("'" + loop.Path() + "' is not a SCSI device")) << log.All();
}

TEST(VMFSSanInfoCanonicalName, ExportedLookupAnswersOneForAName) {
    ZxDeviceTreeDouble tree;
    tree.AddDevice("/dev/sdx").vpdPages[0x83] = ZxDeviceTreeDouble::IdentificationPage({{2, kEui}});
    std::string name;
    EXPECT_EQ(1, LookupDiskCanonicalName("/dev/sdx", name));
    EXPECT_EQ("eui.0025385a71b01234", name);
    EXPECT_EQ(0, LookupDiskCanonicalName("/dev/unknown", name));

    // The shared library exports it unmangled; its own device tree is the
    // system's, where a file is no device.
    void* lib = dlopen((std::string(ZX_BINARY_DIR) + "/libZXVMInfo.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();
    using Lookup = int (*)(const std::string&, std::string&);
    // dlsym finds the function by this plain name and returns an untyped pointer. The cast must
    // match the real signature, as nothing checks it.
    auto lookup = reinterpret_cast<Lookup>(dlsym(lib, "LookupDiskCanonicalName"));
    auto settings = reinterpret_cast<PFN_SetVMInfoSettingsFile>(dlsym(lib, "SetVMInfoSettingsFile"));
    ASSERT_TRUE(lookup && settings);
    // The library's logs go to this test's folder.
    ZxTest::TempDir dir;
    // The settings are given before the lookup, because the lookup already writes to the log. The
    // text behind c_str() lives until the end of this statement, so it is valid throughout the
    // call.
    settings(dir.Write("settings.ini", "[Platform]\ndLogDirectory=" + dir.File("logs") + "\n").c_str());
    name = "stale";
    EXPECT_EQ(0, lookup(dir.Write("plain", "x"), name));
    EXPECT_EQ("", name);
    // The function pointers taken from the library are dead after this, so it comes after the last
    // call.
    dlclose(lib);
}
}  // namespace
