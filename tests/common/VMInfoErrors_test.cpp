// End-to-end: the catalogue's texts and events as the agent gets them from an
// object's GetLastVMError forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/VMInfo.h"
#include "VMInfoContexts.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvEvent.h"

namespace {

// Lets a test put an object into the state that follows a failed operation without running one:
// Fail stores the code and the details, and the GetLastVMError forms then turn them into a text
// and an event. The five overrides just return 1, and no test here calls them.
class CCatalogueVMInfo : public CVMInfo {
public:
    explicit CCatalogueVMInfo(int nType) : CVMInfo(static_cast<VirtualServerInstanceType>(nType)) {
        // Shows up in the expected text and arguments of code 179 as the vCenter name, so changing
        // it breaks that test.
        m_strServerName = "vc1";
    }
    int MountVM(const MountCtx&) override { return 1; }
    int UnmountVM(const MountCtx&) override { return 1; }
    int GetFileMountInfo(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFile>&) override { return 1; }
    int GetFullMountInfo(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFull>&) override { return 1; }
    int CollectMetadata(const MountCtx&) override { return 1; }

    void Fail(int nCode, const std::string& details) {
        SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(nCode), details);
    }
};

// Flattens the event's arguments so that one vector comparison checks their number, order and
// text. An integer argument becomes "#", which shows its place but not its value.
std::vector<std::string> Args(const EvMessageContainer& event) {
    std::vector<std::string> out;
    for (const auto& arg : event.Arguments()) out.push_back(arg.kind == ArgumentInfo::KIND_INT ? "#" : arg.text);
    return out;
}

// Gives an event that already carries an ID and one argument. A call that leaves it alone can then
// be told from one that clears it or appends to it.
EvMessageContainer Prefilled() {
    EvMessageContainer event;
    event.SetMessageID(0x11111111, true);
    event << "old";
    return event;
}

}  // namespace

TEST(VMInfoErrors, MountFormNamesTheFirstJobVMAndTheCredentialHost) {
    CCatalogueVMInfo vmInfo(102);
    MountCtx ctx;
    ctx.m_strHostName = "esx1";
    ctx.m_vecVMs.resize(2);
    ctx.m_vecVMs[0].strVMName = "job1";
    ctx.m_vecVMs[1].strVMName = "job2";
    std::string text;
    EvMessageContainer event;

    // The context holds two VMs and only job1 may appear. The text is the message, two blanks and
    // the details, while the event carries the VM name and the details as separate arguments.
    vmInfo.Fail(17, "why");
    vmInfo.GetLastVMError(ctx, text, event);
    EXPECT_EQ(text, "Error creating virtual machine snapshot.  why");
    EXPECT_EQ(event.GetMessageID(), 0x5B00012Cu);
    EXPECT_EQ(Args(event), (std::vector<std::string>{"job1", "why"}));

    vmInfo.Fail(48, "gone");
    // With both host names set, the one from the credentials must win over esx1. The event is the
    // one filled for code 17, so the single expected argument also proves that job1 and why were
    // replaced and not added to. The details "gone" reach neither the text nor the arguments.
    ctx.m_hostCredentials.strHost = "credhost";
    vmInfo.GetLastVMError(ctx, text, event);
    EXPECT_EQ(text, "VM Host connection has been lost.");
    EXPECT_EQ(Args(event), (std::vector<std::string>{"credhost"}));
}

TEST(VMInfoErrors, RestoreFormFillsSourceVMSizeAndImage) {
    CCatalogueVMInfo vmInfo(301);
    RestoreCtx ctx;
    ctx.m_strVMName = "new1";
    ctx.m_strDestHost = "rg1";
    ctx.m_strOldVMName = "old1";
    ctx.m_strVMSize = "m5.large";
    ctx.m_strNewVMGuid = "ami-9";
    std::string text;
    EvMessageContainer event;

    // The text uses two values, but the event has three arguments, with the new VM's name between
    // the size and the destination host.
    vmInfo.Fail(199, "");
    vmInfo.GetLastVMError(ctx, text, event);
    EXPECT_EQ(text, "Specified VM Size [m5.large] is not available in the destination resource group [rg1]");
    EXPECT_EQ(Args(event), (std::vector<std::string>{"m5.large", "new1", "rg1"}));

    vmInfo.Fail(236, "");
    vmInfo.GetLastVMError(ctx, text, event);
    EXPECT_EQ(text, "The AMI [ ami-9 ] validation failed.");

    // Here the VM named is the source, old1, although the context also holds the new name new1.
    vmInfo.Fail(5001, "locked");
    vmInfo.GetLastVMError(ctx, text, event);
    EXPECT_EQ(text, "Failed to revert files for a Virtual Machine [old1]. [locked]");
    EXPECT_EQ(event.GetMessageID(), 0x5B0000A6u);
    EXPECT_EQ(Args(event), (std::vector<std::string>{"old1", "locked"}));

    // The plain form has no restore context: the source VM and image are empty.
    vmInfo.Fail(236, "");
    // An empty image still takes its place: the brackets keep the blanks on both sides, and the
    // event gets one empty argument instead of none.
    vmInfo.GetLastVMError(text, event);
    EXPECT_EQ(text, "The AMI [  ] validation failed.");
    EXPECT_EQ(Args(event), (std::vector<std::string>{""}));
}

// The word and the message ID are chosen separately. Type 1501 says Application and type 100 says
// Virtual machine, yet both give 0x5B00018B; only 1301, with Instance, gives 0x5B00018A.
TEST(VMInfoErrors, InventoryWordFollowsTheInstanceType) {
    struct {
        int nType;
        const char* pszText;
        uint32_t nId;
    } cases[] = {{1501, "Application snapshot mount is already in progress.", 0x5B00018B},
                 {1301, "Instance snapshot mount is already in progress.", 0x5B00018A},
                 {100, "Virtual machine snapshot mount is already in progress.", 0x5B00018B}};
    for (const auto& c : cases) {
        // The type is fixed at construction, so each case needs its own object.
        CCatalogueVMInfo vmInfo(c.nType);
        vmInfo.Fail(2003, "");
        std::string text;
        EvMessageContainer event;
        vmInfo.GetLastVMError(text, event);
        EXPECT_EQ(text, c.pszText) << c.nType;
        EXPECT_EQ(event.GetMessageID(), c.nId) << c.nType;
        EXPECT_EQ(Args(event), (std::vector<std::string>{""})) << c.nType;
    }
}

TEST(VMInfoErrors, CodesWithoutEventKeepTheCallersEvent) {
    CCatalogueVMInfo vmInfo(101);
    OperationCtx op;
    for (int nCode : {4000, 7005, 298}) {
        vmInfo.Fail(nCode, "details");
        // Text and event are treated differently. Starting from "stale" shows that codes 4000 and
        // 7005 empty the text, while 298 writes one; the event must keep its old ID and argument
        // in all three cases. Both are set afresh in each round, so one code's outcome cannot hide
        // the next one's.
        std::string text = "stale";
        EvMessageContainer event = Prefilled();
        vmInfo.GetLastVMError(op, text, event);
        EXPECT_EQ(text, nCode == 298 ? "Disk Block Info for VM not collected." : "") << nCode;
        EXPECT_EQ(event.GetMessageID(), 0x11111111u) << nCode;
        EXPECT_EQ(Args(event), (std::vector<std::string>{"old"})) << nCode;
    }
}

TEST(VMInfoErrors, AccessNodeAndServerOfCode179) {
    ZXPlatformStore::ScopedOverrides overrides;
    // Fixes the access node's name, so the expected text does not depend on the machine that runs
    // the test.
    overrides.Set("Platform", "sPhysicalMachine", "proxy7");
    CCatalogueVMInfo vmInfo(101);
    vmInfo.Fail(179, "");
    std::string text;
    EvMessageContainer event;
    vmInfo.GetLastVMError(text, event);
    EXPECT_EQ(text,
              "The access node [proxy7] could not be located in vCenter [vc1].  HotAdd access is only supported for "
              "access nodes in the same vCenter as the target virtual machine.");
    EXPECT_EQ(Args(event), (std::vector<std::string>{"proxy7", "vc1"}));
}

TEST(VMInfoErrors, PlainAndOperationFormsAgree) {
    CCatalogueVMInfo vmInfo(1101);
    OperationCtx op;
    for (int nCode : {10, 24, 113, 7003}) {
        vmInfo.Fail(nCode, "why");
        std::string plainText, opText;
        EvMessageContainer plainEvent, opEvent;
        vmInfo.GetLastVMError(plainText, plainEvent);
        vmInfo.GetLastVMError(op, opText, opEvent);
        EXPECT_EQ(plainText, opText) << nCode;
        EXPECT_EQ(plainEvent.GetMessageID(), opEvent.GetMessageID()) << nCode;
        EXPECT_EQ(Args(plainEvent), Args(opEvent)) << nCode;
    }
    // The loop only proves that the two forms agree with each other, which they would also do if
    // both were wrong. Code 24 is therefore pinned to its actual text and ID for this instance
    // type.
    vmInfo.Fail(24, "why");
    std::string text;
    EvMessageContainer event;
    vmInfo.GetLastVMError(op, text, event);
    EXPECT_EQ(text, "Could not create volume for instance, why");
    EXPECT_EQ(event.GetMessageID(), 0x5B00010Eu);
}
