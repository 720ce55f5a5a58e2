// Guest IP customisation by boot ISO against the simulated vCenter: the ISO
// upload and choice, the attach and boot order at the start, and the finish
// polling on the fake clock with a simulated guest writing its status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/config/ZXPlatformInfo.h"
#include "tests/support/TempDir.h"
#include "tests/vmware/VMWareInfoOpsFixture.h"

namespace {
// The second part is a marker that the start test looks for in the log files. It must stay unique,
// because that search covers the whole log directory.
const char* const kRequest = "ip=198.51.100.7;secret=Do-Not-Log-1";
const char* const kLocalVersion = "1.3.1";
// The version is part of the file name, so ISOs of several versions can lie side by side in the
// folder.
const char* const kIsoPath = "[ds1] .zxtemp/zx-guest-boot-x86-64_1.3.1.iso";

// Fixture in which a temporary directory plays the proxy's home with the ISO and its version file.
// One context runs through Start and Finish, as it would in a real job.
class GuestIPCustomizationTest : public VMWareInfoOpsTest {
protected:
    void SetUp() override {
        settings.Set("Platform", "dBaseHomeDirectory", base.Path());
        // The size matters: a copy on the datastore that is shorter than these 4096 bytes has to
        // be recognised as incomplete.
        WriteLocal("zx-guest-boot-x86-64.iso", std::string(4096, 'I'));
        // The blank in front and the newline behind must be trimmed when the version is read, or
        // the expected ISO path would not match.
        WriteLocal("zx-guest-boot-x86-64-version.txt", std::string(" ") + kLocalVersion + "\n");
        ctx.m_eOperation = VMInfoStructs::VM_OP_START_IP_CUSTOMIZATION;
        // The start, the finish and the detach work on this record, so it has to be filled from
        // the server before any of them runs.
        ASSERT_NE(0, obj->GetVMInfoForVM("vmOff", Guid("vmOff"), "", 0, 0, ctx.m_vmInfo));
        ctx.m_strIPCustomizationField24 = kRequest;
    }

    void WriteLocal(const std::string& name, const std::string& content) {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the next call reads it. An existing file is replaced.
        std::ofstream(base.Path() + "/" + name) << content;
    }
    void WriteDatastore(const std::string& path, const std::string& content) {
        std::string error;
        // A fatal check inside a helper leaves the helper but not the test that called it.
        ASSERT_TRUE(world->WriteDatastoreFile(path, content, error)) << error;
    }
    // Reads the machine's configuration file as text, since the boot order is checked there.
    std::string Vmx() {
        std::string text, error;
        EXPECT_TRUE(world->ReadDatastoreFile(VM("vmOff").strConfigFile, text, error)) << error;
        return text;
    }
    std::string Extra(const std::string& key) { return world->GetExtraConfig(VM("vmOff"), key); }
    std::string AllLogs() {
        std::string all;
        for (const auto& f : std::filesystem::recursive_directory_iterator(ZXPI_Base().getLogDirectory())) {
            std::ifstream in(f.path());
            std::stringstream text;
            // Inserting an empty buffer sets the fail bit of the target stream. A new stream for
            // each file keeps an empty log from hiding the ones after it.
            text << in.rdbuf();
            all += text.str();
        }
        return all;
    }
    bool Start() { return obj->StartVMIPCustomization(ctx); }
    bool Finish() {
        // The context keeps this operation after the call.
        ctx.m_eOperation = VMInfoStructs::VM_OP_FINISH_IP_CUSTOMIZATION;
        return obj->FinishVMIPCustomization(ctx);
    }
    // The simulated guest: called after every sleep of the poll with the
    // seconds since the finish began.
    void GuestRuns(std::function<void(time_t elapsed)> guest) {
        // The start is taken when the helper is called, so call it directly before Finish;
        // otherwise the guest's seconds include earlier steps.
        const time_t begin = ZxEnv::Now();
        ZxEnv::SetSleep([this, guest, begin](unsigned long ms) {
            // This function replaces the clock's own sleep and must move the time itself. Without
            // this line the time would stand still and the poll would not reach its limits. The
            // guest runs afterwards and sees the new time.
            clock.Advance(ms);
            guest(ZxEnv::Now() - begin);
        });
    }

public:
    // Public because the case table calls it through a pointer to the fixture, which C++ does not
    // allow a derived test class to do with a protected member.
    void GuestWrites(const std::string& key, const std::string& value) {
        world->SetExtraConfig(VM("vmOff"), key, value);
    }

protected:

    ZXPlatformStore::ScopedOverrides settings;
    ZxTest::TempDir base;
    ZxEnv::FakeTime clock;
    OperationCtx ctx;
};

TEST_F(GuestIPCustomizationTest, VersionsCompareNumberByNumber) {
    struct Case {
        const char* a;
        const char* b;
        // Comparing as text would put "1.2.10" before "1.2.9" and "10.0.0" before "9.9.9". A
        // missing number counts as zero, so "1.2" equals "1.2.0".
        int order;
    } cases[] = {{"1.2.10", "1.2.9", 1}, {"1.2.10", "1.3.0", -1}, {"1.2", "1.2.0", 0},
                 {"0.0.0", "0.0.1", -1}, {"10.0.0", "9.9.9", 1},  {"2.0.0", "2.0.0", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.order, CVMWareInfo::CompareGuestCustISOVersions(c.a, c.b)) << c.a << " vs " << c.b;
        // Swapping the arguments must turn the sign round, which catches a comparison that looks
        // at one side only.
        EXPECT_EQ(-c.order, CVMWareInfo::CompareGuestCustISOVersions(c.b, c.a)) << c.b << " vs " << c.a;
    }
    EXPECT_EQ(kIsoPath, CVMWareInfo::GenerateGuestCustISOPath("ds1", kLocalVersion));
}

TEST_F(GuestIPCustomizationTest, StartBootsTheProxysIsoWithTheRequest) {
    ASSERT_TRUE(Start()) << Code() << " " << obj->GetLastVMErrorDetails();
    const VSphereSim::SimVM& vm = VM("vmOff");
    EXPECT_EQ(VSphereSim::POWER_ON, vm.nPowerState);
    // Fatal, as the next lines index the first drive.
    ASSERT_EQ(1u, vm.cdroms.size());
    EXPECT_EQ(kIsoPath, vm.cdroms[0].strImage);
    EXPECT_EQ("ZxGuestBootISO", vm.cdroms[0].strLabel);
    EXPECT_EQ(kRequest, Extra("guestinfo.ZxIpCustomizationInfo"));
    EXPECT_NE(std::string::npos, Vmx().find("bios.bootOrder = \"cdrom,hdd\"")) << Vmx();
    std::vector<std::string> files;
    ASSERT_NE(0, obj->GetBridge()->GetFilesOnDSForHost("esx1", "ds1", ".zxtemp", false, files));
    EXPECT_EQ(std::vector<std::string>{"zx-guest-boot-x86-64_1.3.1.iso"}, files) << "no partial upload is left";
    EXPECT_EQ(std::string::npos, AllLogs().find("Do-Not-Log-1")) << "the request is never logged";
}

TEST_F(GuestIPCustomizationTest, OnlyACompleteCopyOfTheLocalVersionIsUsed) {
    // A newer ISO of someone else and a cut-short copy of ours: ours is
    // uploaded again and attached.
    WriteDatastore("[ds1] .zxtemp/zx-guest-boot-x86-64_1.3.10.iso", "newer");
    // Has the right name but 3 bytes in place of 4096, so the name alone must not count as proof
    // of a usable copy.
    WriteDatastore(kIsoPath, "cut");
    std::string version;
    // This query reports the newest version on the datastore, whereas the start below still has to
    // attach the local one.
    ASSERT_TRUE(obj->FetchDatastoreGuestCustISOVersion("esx1", "ds1", version));
    EXPECT_EQ("1.3.10", version);
    ASSERT_TRUE(Start()) << Code() << " " << obj->GetLastVMErrorDetails();
    EXPECT_EQ(kIsoPath, VM("vmOff").cdroms.at(0).strImage);
    std::string content, error;
    ASSERT_TRUE(world->ReadDatastoreFile(kIsoPath, content, error)) << error;
    EXPECT_EQ(std::string(4096, 'I'), content);

    // A complete copy is not uploaded again.
    const auto uploadsBefore = world->CallCount("UploadDatastoreFile");
    ASSERT_TRUE(obj->GetGuestCustISOVersion("DC1", "esx1", "ds1", version));
    EXPECT_EQ(kLocalVersion, version);
    // The unchanged call count proves the reuse; comparing the content could not tell a second
    // upload from none.
    EXPECT_EQ(uploadsBefore, world->CallCount("UploadDatastoreFile"));
}

TEST_F(GuestIPCustomizationTest, StartFailuresLeaveNothingBehindAndSayWhy) {
    // Without the version file the start must fail before any drive is attached.
    std::filesystem::remove(base.Path() + "/zx-guest-boot-x86-64-version.txt");
    EXPECT_FALSE(Start());
    EXPECT_EQ(118, Code());
    EXPECT_TRUE(VM("vmOff").cdroms.empty());

    WriteLocal("zx-guest-boot-x86-64-version.txt", kLocalVersion);
    // By the time power-on is refused, the drive, the request and the boot order are already in
    // place, so the clean-up has all three to undo.
    world->FailCall("PowerOnVM", "The host is in maintenance mode.", 1);
    EXPECT_FALSE(Start());
    EXPECT_EQ(112, Code());
    EXPECT_EQ("The host is in maintenance mode.", obj->GetLastVMErrorDetails());
    EXPECT_TRUE(VM("vmOff").cdroms.empty()) << "the clean-up detached the ISO";
    EXPECT_EQ("", Extra("guestinfo.ZxIpCustomizationInfo")) << "and emptied the request";
    EXPECT_EQ(std::string::npos, Vmx().find("bios.bootOrder")) << "and reset the boot order";

    world->FailCall("SetConfigValues", "Access denied.", 1);
    EXPECT_FALSE(Start());
    EXPECT_NE(0, Code()) << "a failure always carries a code";
}

TEST_F(GuestIPCustomizationTest, FinishWaitsWhileTheGuestReportsAndEndsCleanedUp) {
    ASSERT_TRUE(Start());
    // Reports every 20 seconds, completes after 15 minutes: far past the
    // five-minute soft limit, which each report pushes on.
    GuestRuns([this](time_t elapsed) {
        // The value grows with each report: 1020, 1040 and so on.
        if (elapsed % 20 == 0) GuestWrites("guestinfo.ZxLastUpdateTime", std::to_string(1000 + elapsed));
        // A status without an error code means success. The next test sets an error code as well,
        // and the same field then carries the failure text.
        if (elapsed >= 900) GuestWrites("guestinfo.ZxCustomizationCompletionStatus", "Done");
    });
    ASSERT_TRUE(Finish()) << obj->GetLastVMErrorDetails();
    // Success leaves the machine running, whereas the failures in the next test leave it powered
    // off.
    EXPECT_EQ(VSphereSim::POWER_ON, VM("vmOff").nPowerState);
    EXPECT_TRUE(VM("vmOff").cdroms.empty());
    EXPECT_EQ("", Extra("guestinfo.ZxIpCustomizationInfo"));
    EXPECT_EQ("", Extra("guestinfo.ZxCustomizationCompletionStatus"));
    EXPECT_EQ(std::string::npos, Vmx().find("bios.bootOrder"));
}

TEST_F(GuestIPCustomizationTest, FinishGivesUpOnASilentGuestAndAtTheHardLimit) {
    struct Case {
        const char* name;
        std::function<void(GuestIPCustomizationTest*, time_t)> guest;
        // The end is checked within five seconds: the silent guest must be given up between 295
        // and 300 s after the finish began.
        time_t lastSecond;  // the poll ends by then
        const char* details;
    } cases[] = {
        {"silent", [](GuestIPCustomizationTest*, time_t) {}, 300, ""},
        {"reports forever",
         [](GuestIPCustomizationTest* t, time_t e) {
             t->GuestWrites("guestinfo.ZxLastUpdateTime", std::to_string(5000 + e));
         },
         3600, ""},
        {"guest error",
         [](GuestIPCustomizationTest* t, time_t e) {
             if (e < 60) return;
             // Both values are written within one sleep, so the poll sees them together and does
             // not take the status alone for a completion.
             t->GuestWrites("guestinfo.ZxCustomizationErrorCode", "5");
             t->GuestWrites("guestinfo.ZxCustomizationCompletionStatus", "No adapter matches the rule");
         },
         60, "No adapter matches the rule"},
    };
    for (const auto& c : cases) {
        // Each case starts the same machine again, which works only if the failed finish before it
        // left it powered off and without the ISO.
        ASSERT_TRUE(Start()) << c.name;
        const time_t begin = ZxEnv::Now();
        GuestRuns([this, &c](time_t e) { c.guest(this, e); });
        EXPECT_FALSE(Finish()) << c.name;
        EXPECT_EQ(263, Code()) << c.name;
        // Details come from the guest. The two time limits have no text of their own and must
        // leave the details empty, not show those of another case.
        EXPECT_EQ(c.details, obj->GetLastVMErrorDetails()) << c.name;
        EXPECT_LE(ZxEnv::Now() - begin, c.lastSecond) << c.name;
        EXPECT_GE(ZxEnv::Now() - begin, c.lastSecond - 5) << c.name;
        EXPECT_EQ(VSphereSim::POWER_OFF, VM("vmOff").nPowerState) << c.name;
        EXPECT_TRUE(VM("vmOff").cdroms.empty()) << c.name;
    }
}

TEST_F(GuestIPCustomizationTest, DetachLeavesACdromOfTheOwnerAlone) {
    WriteDatastore("[ds1] iso/installer.iso", "owner's");
    VMInfoStructs::SVMInfo spec = ctx.m_vmInfo;
    VMInfoStructs::SDisk cd;
    cd.nDeviceKind = 2;
    // This drive differs from the one the start attaches in both label and image.
    cd.strLabel = "CD/DVD drive 1";
    cd.strFileName = "[ds1] iso/installer.iso";
    spec.vecDisks = {cd};
    ASSERT_EQ(1, obj->GetBridge()->ReconfigureVM(spec));
    // Finding nothing of its own to detach counts as success.
    EXPECT_TRUE(obj->DetachGuestCustISOFromVM(ctx.m_vmInfo));
    ASSERT_EQ(1u, VM("vmOff").cdroms.size());
    EXPECT_EQ("[ds1] iso/installer.iso", VM("vmOff").cdroms[0].strImage);
}
}  // namespace
