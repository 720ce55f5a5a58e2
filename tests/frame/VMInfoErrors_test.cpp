// The error catalogue's mechanism: the inputs each form gathers, the default
// arm, the codes that leave the event alone, connection failures and the
// inventory words.
#include <gtest/gtest.h>

#include "VMInfoTestObject.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/log/EvEvent.h"

namespace {

// Casting from int lets the tests name codes by number, including values such as -5 that are there
// to reach the default arm.
VMInfoStructs::EVMInfoError Code(int n) { return static_cast<VMInfoStructs::EVMInfoError>(n); }
VirtualServerInstanceType Type(int n) { return static_cast<VirtualServerInstanceType>(n); }

// Flattens the event's arguments so that one vector comparison checks their number, order and
// kind. An integer gets a # prefix: the number 7 becomes "#7" and cannot pass for the text "7".
std::vector<std::string> Texts(const EvMessageContainer& event) {
    std::vector<std::string> out;
    for (const auto& arg : event.Arguments())
        out.push_back(arg.kind == ArgumentInfo::KIND_INT ? "#" + std::to_string(arg.number) : arg.text);
    return out;
}

class VMInfoErrorsTest : public ::testing::Test {
protected:
    // Fixes the name that the connection texts give as the access node, so the expected "[proxy1]"
    // does not depend on the machine running the tests.
    void SetUp() override { m_store.Set("Platform", "sPhysicalMachine", "proxy1"); }
    ZXPlatformStore::ScopedOverrides m_store;
};

// Records what the forms hand to the master operation.
struct CMasterRecorder : CTestVMInfo {
    using CTestVMInfo::CTestVMInfo;
    using CTestVMInfo::GetLastVMError;
    // Holds, in this order: VM name, host, datastore, datacenter, server, source VM. The tests
    // compare the whole vector or index it, so 0 is the VM name and 4 the server.
    std::vector<std::string> inputs;
    // Both context pointers are kept only to compare addresses. Null means that the form passed no
    // context of that sort.
    const MountCtx* pMount = nullptr;
    const RestoreCtx* pRestore = nullptr;
    // Overriding this one overload would hide the shorter forms of the same name, which is why the
    // using-declaration above is needed. The event is left untouched, so only the gathered inputs
    // and the fixed text can be checked through this class.
    void GetLastVMError(const std::string& vmName, const std::string& host, const std::string& datastore,
                        const std::string& datacenter, const std::string& server, const std::string& sourceVm,
                        const MountCtx* mountCtx, const RestoreCtx* restoreCtx, std::string& text,
                        EvMessageContainer&) override {
        inputs = {vmName, host, datastore, datacenter, server, sourceVm};
        pMount = mountCtx;
        pRestore = restoreCtx;
        text = "recorded";
    }
};

TEST_F(VMInfoErrorsTest, FormsGatherTheirInputs) {
    CMasterRecorder info;
    info.SetServerName("vc1");
    // Calling through the interface shows that the short forms reach the override by virtual
    // dispatch.
    IVMInfo* object = &info;
    std::string text;
    EvMessageContainer event;

    object->GetLastVMError(text, event);
    EXPECT_EQ((std::vector<std::string>{"", "", "", "", "vc1", ""}), info.inputs);
    EXPECT_EQ(nullptr, info.pMount);
    EXPECT_EQ("recorded", text);

    // An operation context adds nothing to the inputs: the result is the same as for the plain
    // form, with only the server name filled.
    OperationCtx op;
    object->GetLastVMError(op, text, event);
    EXPECT_EQ((std::vector<std::string>{"", "", "", "", "vc1", ""}), info.inputs);

    RestoreCtx restore;
    restore.m_strVMName = "newvm";
    restore.m_strDestHost = "esx2";
    restore.m_strDestDatastore = "ds2";
    restore.m_strOldVMName = "oldvm";
    object->GetLastVMError(restore, text, event);
    // The destination fields fill host and datastore, and the old VM name becomes the source VM.
    // The datacenter stays empty, and the server is still the object's own.
    EXPECT_EQ((std::vector<std::string>{"newvm", "esx2", "ds2", "", "vc1", "oldvm"}), info.inputs);
    EXPECT_EQ(&restore, info.pRestore);
    EXPECT_EQ(nullptr, info.pMount);

    MountCtx mount;
    mount.m_strVMName = "vm1";
    mount.m_strHostName = "esx1";
    mount.m_vmInfo.strDatastoreName = "ds1";
    mount.m_vmInfo.strDatacenterName = "dc1";
    // Three candidates for the server are now set: this one, the host name esx1 and the object's
    // vc1. The credentials' host wins, while esx1 still goes into the host slot.
    mount.m_hostCredentials.strHost = "credhost";
    object->GetLastVMError(mount, text, event);
    EXPECT_EQ((std::vector<std::string>{"vm1", "esx1", "ds1", "dc1", "credhost", ""}), info.inputs);
    EXPECT_EQ(&mount, info.pMount);
    // The recorder still held the restore context from the call before, so null here proves that
    // the mount form passes none.
    EXPECT_EQ(nullptr, info.pRestore);
}

// Checks the fallback order of the mount form. For the VM name it is m_strCentricVMName, then
// m_strVMName, then the first entry of m_vecVMs; for the server, the credentials' host, then the
// host name, then the object's server name.
TEST_F(VMInfoErrorsTest, MountFormNamesTheMachineAndServer) {
    CMasterRecorder info;
    info.SetServerName("vc1");
    std::string text;
    EvMessageContainer event;
    MountCtx mount;
    mount.m_vecVMs.resize(2);
    mount.m_vecVMs[0].strVMName = "first";
    mount.m_vecVMs[1].strVMName = "second";
    info.GetLastVMError(mount, text, event);
    EXPECT_EQ("first", info.inputs[0]);
    EXPECT_EQ("vc1", info.inputs[4]);  // neither credentials nor host name

    // Both names are set and the list is still filled, yet "child" is expected; the host name now
    // also displaces vc1 as the server.
    mount.m_strVMName = "vm1";
    mount.m_strCentricVMName = "child";
    mount.m_strHostName = "esx1";
    info.GetLastVMError(mount, text, event);
    EXPECT_EQ("child", info.inputs[0]);
    EXPECT_EQ("esx1", info.inputs[4]);
}

TEST_F(VMInfoErrorsTest, DefaultArmWithoutDetails) {
    CTestVMInfo info;
    info.SetModuleName("VirtualServerTest");
    RestoreCtx restore;
    restore.m_strVMName = "newvm";
    restore.m_strDestHost = "esx2";
    // Starts with old content to show that the form replaces the text and does not append to it.
    std::string text = "stale";
    EvMessageContainer event;
    EvLogCapture log;
    info.GetLastVMError(restore, text, event);
    EXPECT_EQ("Unknown VMInfo error [0]", text);
    EXPECT_EQ(0x5B000152u, event.GetMessageID());
    // The arguments are the code, the VM name, the host and a log file name, which is the module
    // name with ".log" added.
    EXPECT_EQ((std::vector<std::string>{"#0", "newvm", "esx2", "VirtualServerTest.log"}), Texts(event));
    EXPECT_EQ(ArgumentInfo::KIND_INT, event.Arguments()[0].kind);
    EXPECT_TRUE(log.Contains("Unknown VMInfo error [0] for vm [newvm]"));
}

TEST_F(VMInfoErrorsTest, DefaultArmGivesTheDetails) {
    // Each of these codes ends in the default arm. With details present, even code 0 yields the
    // details as text in place of the "Unknown VMInfo error" wording.
    for (int code : {113, 8003, -5, 0}) {
        CTestVMInfo info;
        info.SetModuleName("mod");
        info.SetLastVMError(Code(code), "the bridge said no");
        std::string text;
        EvMessageContainer event;
        MountCtx mount;
        mount.m_strVMName = "vm1";
        info.GetLastVMError(mount, text, event);  // a backup: the generic message
        EXPECT_EQ("the bridge said no", text) << code;
        EXPECT_EQ(0x4800006Au, event.GetMessageID());
        EXPECT_EQ((std::vector<std::string>{"the bridge said no"}), Texts(event));

        std::string plainText;
        EvMessageContainer plainEvent;
        info.GetLastVMError(plainText, plainEvent);
        EXPECT_EQ("the bridge said no", plainText);
        EXPECT_EQ(0x5B000152u, plainEvent.GetMessageID());
        // Without a mount context the event keeps the four-argument layout: the details go only
        // into the text, and the unknown VM name and host stay as empty arguments, so the
        // positions do not shift.
        EXPECT_EQ((std::vector<std::string>{"#" + std::to_string(code), "", "", "mod.log"}), Texts(plainEvent));

        // The operation-context form answers as the plain one.
        std::string opText;
        EvMessageContainer opEvent;
        OperationCtx op;
        info.GetLastVMError(op, opText, opEvent);
        EXPECT_EQ(plainText, opText);
        EXPECT_EQ(plainEvent.GetMessageID(), opEvent.GetMessageID());
        EXPECT_EQ(Texts(plainEvent), Texts(opEvent));
        // Asking does not change the last error.
        EXPECT_EQ(code, info.GetLastVMError());
    }
}

TEST_F(VMInfoErrorsTest, CodesThatLeaveTheEventAlone) {
    for (int code : {4000, 7005, 298}) {
        CTestVMInfo info;
        info.SetLastVMError(Code(code), "details");
        std::string text = "stale";
        EvMessageContainer event;
        // The event is given an id and two arguments beforehand, so a code that set or cleared
        // either would show up below.
        event.SetMessageID(0x12345, true);
        event << 7 << "kept";
        MountCtx mount;
        info.GetLastVMError(mount, text, event);
        EXPECT_EQ(0x12345u, event.GetMessageID()) << code;
        EXPECT_EQ((std::vector<std::string>{"#7", "kept"}), Texts(event)) << code;
        // The event is left alone for all three codes, but the text is not: 298 writes a fixed
        // sentence, the other two clear the stale text. The details given above appear in neither
        // case.
        if (code == 298)
            EXPECT_EQ("Disk Block Info for VM not collected.", text);
        else
            EXPECT_EQ("", text) << code;
    }
}

// The inventory word reaches the arms with its first letter in upper case.
TEST_F(VMInfoErrorsTest, InventoryWordOfTheArms) {
    struct SCase {
        int nType;
        const char* pszStart;
    } cases[] = {{1501, "Application "}, {1301, "Instance "}, {100, "Virtual machine "}};
    for (const SCase& c : cases) {
        CTestVMInfo info(Type(c.nType));
        info.SetLastVMError(Code(2003));
        std::string text;
        EvMessageContainer event;
        info.GetLastVMError(text, event);
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test; the rest of the sentence is left open.
        EXPECT_EQ(0u, text.rfind(c.pszStart, 0)) << c.nType << ": " << text;
    }
}

TEST_F(VMInfoErrorsTest, WordsAndTerminology) {
    struct SCase {
        int nType;
        bool bInstance;
        bool bApplication;
        const char* pszOne;
        const char* pszMany;
        unsigned int nOneId;
        unsigned int nManyId;
    } cases[] = {
        {301, true, false, "instance", "instances", 0x5B0001D5, 0x5B0001D6},
        {901, true, false, "instance", "instances", 0x5B0001D5, 0x5B0001D6},
        {1101, true, false, "instance", "instances", 0x5B0001D5, 0x5B0001D6},
        {1102, true, false, "instance", "instances", 0x5B0001D5, 0x5B0001D6},
        {1301, true, false, "instance", "instances", 0x5B0001D5, 0x5B0001D6},
        {1501, false, true, "application", "applications", 0x5B0001D3, 0x5B0001D4},
        {1502, false, false, "virtual machine", "virtual machines", 0x5B0001D7, 0x5B0001D8},
        {100, false, false, "virtual machine", "virtual machines", 0x5B0001D7, 0x5B0001D8},
        {401, false, false, "virtual machine", "virtual machines", 0x5B0001D7, 0x5B0001D8},
    };
    // The two terminology flags are never both true. Where both are false, the words fall back to
    // "virtual machine", as for 1502, although its neighbour 1501 counts as an application.
    for (const SCase& c : cases) {
        CTestVMInfo info(Type(c.nType));
        EXPECT_EQ(c.bInstance, info.UseInstanceTerminology()) << c.nType;
        EXPECT_EQ(c.bApplication, info.UseApplicationTerminology()) << c.nType;
        EXPECT_EQ(c.pszOne, info.GetStringForInventoryType(VMInfoStructs::INVENTORY_TYPE_VM, false));
        EXPECT_EQ(c.pszMany, info.GetStringForInventoryType(VMInfoStructs::INVENTORY_TYPE_VM, true));
        EXPECT_EQ(c.nOneId, info.GetEventMessageIDForInventoryType(VMInfoStructs::INVENTORY_TYPE_VM, false));
        EXPECT_EQ(c.nManyId, info.GetEventMessageIDForInventoryType(VMInfoStructs::INVENTORY_TYPE_VM, true));
        // Every other type: its type name, plural or not, and no event id.
        for (auto type : {VMInfoStructs::INVENTORY_TYPE_HOST, VMInfoStructs::INVENTORY_TYPE_DATASTORE}) {
            std::string name = VMInfoStructs::SInventoryInfo::GetInventoryObjectTypeName(type);
            EXPECT_EQ(name, info.GetStringForInventoryType(type, false));
            EXPECT_EQ(name, info.GetStringForInventoryType(type, true));
            EXPECT_EQ(0u, info.GetEventMessageIDForInventoryType(type, true));
        }
    }
}

// ---------------------------------------------------------------------------
// Connection failures

std::vector<SHostCredentials> Credentials() {
    // The first entry keeps its default kind and must be passed over. Two entries of kind 2
    // follow, so a test can tell that the first of them is used. The passwords are recognisable
    // strings that a test can search for in the output.
    std::vector<SHostCredentials> creds(3);
    creds[0].strUrl = "https://vc";
    creds[0].strUser = "u0";
    creds[0].strPassword = "secret0";
    creds[1].nKind = 2;
    creds[1].strUrl = "https://vcd";
    creds[1].strUser = "vcduser";
    creds[1].strPassword = "secret1";
    creds[2].nKind = 2;
    creds[2].strUrl = "https://other";
    creds[2].strUser = "other";
    return creds;
}

// This special event needs type 101, code 241, details and a kind-2 credential for its full
// argument list. The URL and user come from that credential, whereas the text names only the
// vCenter server and its user.
TEST_F(VMInfoErrorsTest, VCenterRefusedByItsVCloudDirector) {
    CTestVMInfo info(Type(101));
    info.SetLastVMError(Code(241), "login refused");
    std::string text = "stale";
    EvMessageContainer event;
    // Must be gone afterwards: the expected list starts with "vc1", so the form clears earlier
    // arguments before adding its own.
    event << "old argument";
    info.GetLastVMErrorForConnect("vc1", "admin", Credentials(), text, event);
    EXPECT_EQ(0x5B000153u, event.GetMessageID());
    EXPECT_EQ((std::vector<std::string>{"vc1", "admin", "https://vcd", "vcduser", "login refused"}), Texts(event));
    EXPECT_EQ("Failed to connect to vCenter server [vc1] as user [admin] from access node [proxy1].  [login refused]",
              text);
    for (const std::string& arg : Texts(event)) EXPECT_EQ(std::string::npos, arg.find("secret"));

    // Without a kind-2 credential the URL and user are left out.
    std::vector<SHostCredentials> plain(1);
    EvMessageContainer event2;
    info.GetLastVMErrorForConnect("vc1", "admin", plain, text, event2);
    EXPECT_EQ((std::vector<std::string>{"vc1", "admin", "login refused"}), Texts(event2));
}

TEST_F(VMInfoErrorsTest, VCenterConnectionFailure) {
    CTestVMInfo info(Type(101));
    // The same code as in the test before, but with empty details: the ordinary event id is used,
    // and the empty details still show as "[]" in the text and as a last empty argument.
    info.SetLastVMError(Code(241));  // no details: the ordinary wording
    std::string text;
    EvMessageContainer event;
    info.GetLastVMErrorForConnect("vc1", "admin", text, event);
    EXPECT_EQ("Failed to connect to vCenter server [vc1] as user [admin] from access node [proxy1].  []", text);
    EXPECT_EQ(0x5B0001D1u, event.GetMessageID());
    EXPECT_EQ((std::vector<std::string>{"vc1", "admin", "proxy1", ""}), Texts(event));

    // Details and kind-2 credentials are both present now, but code 47 gets the ordinary
    // arguments, so the special event depends on 241. Reusing the event also shows that its four
    // old arguments are replaced.
    info.SetLastVMError(Code(47), "timeout");
    info.GetLastVMErrorForConnect("vc1", "admin", Credentials(), text, event);
    EXPECT_EQ((std::vector<std::string>{"vc1", "admin", "proxy1", "timeout"}), Texts(event));
}

TEST_F(VMInfoErrorsTest, HostConnectionFailure) {
    // Both types share the host wording, and the details alone pick the variant: without them the
    // text ends in general advice and the id is 0x5B000032, with them they stand in brackets and
    // the id is 0x5B00008B.
    for (int type : {100, 103}) {
        CTestVMInfo info(Type(type));
        std::string text;
        EvMessageContainer event;
        info.GetLastVMErrorForConnect("esx1", "root", text, event);
        EXPECT_EQ("Failed to connect to virtual machine host [esx1] as user [root] from access node [proxy1].  "
                  "Please ensure that the access node is able to communicate with the host and that the user "
                  "account and password are correct.",
                  text);
        EXPECT_EQ(0x5B000032u, event.GetMessageID());
        EXPECT_EQ((std::vector<std::string>{"esx1", "root"}), Texts(event));

        // Code 241 with kind-2 credentials has no special meaning for these types: neither the URL
        // nor the user of those credentials reaches the event.
        info.SetLastVMError(Code(241), "bad password");
        info.GetLastVMErrorForConnect("esx1", "root", Credentials(), text, event);
        EXPECT_EQ("Failed to connect to virtual machine host [esx1] as user [root] from access node [proxy1].  "
                  "[bad password]",
                  text);
        EXPECT_EQ(0x5B00008Bu, event.GetMessageID());
        EXPECT_EQ((std::vector<std::string>{"esx1", "root", "bad password"}), Texts(event));
    }
}

}  // namespace
