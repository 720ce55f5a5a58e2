#include "common/VMInfoErrorCatalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/VMInfoErrorArms.h"
#include "platform/config/ZXPlatformInfo.h"

using namespace VMInfoErrorCatalogue;

namespace {

constexpr uint32_t kGeneric = 0x4800006A;
constexpr int kNoType = 100;  // an ESX server: no wording of its own

bool IsInstanceType(int nType) {
    return nType == 301 || nType == 901 || nType == 1101 || nType == 1102 || nType == 1301;
}

SInputs MakeInputs(int nCode, bool bBackup, int nType) {
    SInputs in;
    in.nCode = nCode;
    in.bBackup = bBackup;
    in.nInstanceType = nType;
    in.bInstanceWording = IsInstanceType(nType);
    in.bApplicationWording = nType == 1501;
    in.strInventoryWord = in.bInstanceWording ? "Instance" : (nType == 1501 ? "Application" : "Virtual machine");
    in.strVMName = "vm1";
    in.strHost = "esx1";
    in.strDatastore = "ds1";
    in.strDatacenter = "dc1";
    in.strServer = "vc1";
    in.strSourceVM = "src1";
    in.strAccessNode = "proxy1";
    in.strDetails = "why";
    in.strVMSize = "Standard_D2";
    in.strImageName = "ami-1";
    return in;
}

std::vector<std::string> TextArgs(const EvMessageContainer& event) {
    std::vector<std::string> out;
    for (const auto& arg : event.Arguments()) {
        EXPECT_EQ(arg.kind, ArgumentInfo::KIND_TEXT);
        out.push_back(arg.text);
    }
    return out;
}

// An event the caller passed in, to see whether an arm touched it.
EvMessageContainer PrefilledEvent() {
    EvMessageContainer event;
    event.SetMessageID(0x11111111, true);
    event << "old" << 7;
    return event;
}

struct ArmCase {
    int nCode;
    bool bBackup;
    int nType;
    const char* pszText;
    uint32_t nEventId;
    std::vector<std::string> args;
    // Optional changes to the default inputs.
    const char* pszSourceVM = nullptr;
    const char* pszImageName = nullptr;
    const char* pszVMSize = nullptr;
};

}  // namespace

TEST(VMInfoErrorCatalogue, TextsIdsAndArgumentsByVariant) {
    const std::vector<ArmCase> cases = {
        // codes 1 to 99
        {1, true, 301, "Instance was not found.", 0x5B00013C, {"vm1"}},
        {1, true, kNoType, "Virtual Machine was not found.", 0x5B000004, {"vm1"}},
        {1, false, 301, "newly created VM:[vm1] was not found on [esx1] to restore.", 0x5B000023, {"vm1", "esx1"}},
        {4, true, kNoType, "VSS reported a failure.  why", 0x5B000008, {"vm1"}},
        {4, false, kNoType, "VSS reported a failure.  why", 0x5B000009, {}},
        {7, true, kNoType,
         "Insufficient free space available to create a snapshot of the virtual machine.  Please check the "
         "available free space on the virtual machine's datastores, and verify that the content group option "
         "'Perform datastore free space check' has the desired setting.  [why]",
         0x5B000092, {"vm1", "why"}},
        {7, false, kNoType, "No space available on destination datastore", 0x5B00000D, {"vm1"}},
        {10, false, 301,
         "Instance already exists. Please delete this instance manually or select overwrite option and resubmit "
         "restore job",
         0x5B00010D, {"vm1"}},
        {10, false, 1101, "Instance already exists. Please delete this instance manually and resubmit restore job",
         0x5B000135, {"vm1"}},
        {10, true, 1102,
         "VM already exists. Please delete this VM manually or select overwrite option and resubmit restore job",
         0x5B000010, {"vm1"}},
        {16, false, kNoType, "VM configuration file is invalid", 0x5B000024, {"vm1"}},
        {17, true, 102, "Error creating virtual machine snapshot.  why", 0x5B00012C, {"vm1", "why"}},
        {17, true, 301, "Error creating instance AMI.  why", 0x5B00014C, {"vm1", "why"}},
        {39, true, 101, "Error creating virtual machine snapshot.  why", 0x5B0000A3, {"vm1", "why"}},
        {39, false, 102, "Could not create a snapshot of VM", 0x5B000025, {"vm1", "esx1"}},
        {20, false, kNoType, "Could not create VM, why", 0x5B00004F, {"vm1", "esx1", "ds1", "why"}},
        {23, true, 101,
         "Error opening the virtual machine disks.  Verify that the correct transport mode is selected.  why",
         0x5B0001C1, {"vm1", "why"}},
        {24, true, kNoType, "Unable to create volumes for instance.  why", 0x5B00010E, {"vm1", "why"}},
        {24, false, 1101, "Could not create volume for instance, why", 0x5B00010E, {"vm1", "why"}},
        {24, false, 1102, "Could not create disks for VM, why", 0x5B000050, {"vm1", "why"}},
        {30, false, 101, "Error mounting snap volumes.", 0x5B0001D2, {}},
        {30, true, 102, "Error mounting snap volumes.", 0x5B0000D7, {}},
        {30, false, 103, "Error mounting snap volumes.", 0x5B00002D, {}},
        {35, false, 1102, "Instance is in shut down state.", 0x5B00013D, {"vm1"}},
        {36, true, kNoType, "Failed to create shadow. Cluster backup is in progress on another machine.",
         0x5B000008, {"vm1"}},
        {48, true, kNoType, "VM Host connection has been lost.", 0x5B000049, {"vc1"}},
        {54, true, 1301, "Unable to attach disks for instance.  why", 0x5B000110, {"vm1", "why"}},
        {60, false, kNoType, "Failed to power off Virtual Machine", 0x5B00007D, {""}, ""},
        {60, false, kNoType, "Failed to power off Virtual Machine", 0x5B00007D, {"src1"}},
        {62, false, kNoType,
         "Failed to create virtual hard disk [why]. The file already exists and is in use by another virtual machine.",
         0x5B00007E, {"why"}},
        {67, true, 301, "AMI backup is not supported.", 0x5B000128, {}},
        {67, true, 801, "Template VM is not supported.", 0x5B00008A, {}},
        {67, true, kNoType, "Template VM is not supported for Brevalock.", 0x5B000140, {}},
        {71, false, 1101,
         "As volume [why] already exists under user [esx1], cannot continue with restore for instance [vm1].  "
         "Please try again with unique volume names",
         0x5B000134, {"why", "esx1", "vm1"}},
        {73, true, 1301,
         "There are too many existing backup snapshots for this instance.  Backup snapshots are being cleaned up, "
         "but manual intervention may be required to ensure that all snapshots are removed.",
         0x5B000119, {"vm1"}},
        {73, true, 402,
         "The maximum number of existing backup snapshots on the virtual machine is exceeded (by default, 10).  "
         "Backup snapshots are being cleaned up, but you may need to remove older snapshots manually. If CBT is "
         "enabled, retain the two most recent snapshots.",
         0x5B000185, {"vm1"}},
        {74, false, kNoType,
         "The content group has virtual machines [why] from local volume and Cluster Shared Volume which is not "
         "supported. Please change your content group to include Virtual machines only from either a local volume "
         "or a Cluster Shared Volume",
         0x5B000096, {}},
        {75, true, kNoType, "VDDK thread timeout, possible VDDK deadlock encountered.", 0x5B0001A1,
         {"VDDK thread timeout, possible VDDK deadlock encountered."}},
        {99, true, 701,
         "The disks configured for the virtual machine are physical disks.  Physical disks are not supported. Use "
         "an in-guest agent to protect virtual machines with physical disks.",
         0x5B000154, {"vm1"}},
        // codes 100 to 199
        {112, false, 301, "Failed to power ON Instance", 0x5B00016B, {"vm1", "why"}},
        {112, false, 1101, "Failed to power ON Virtual Machine", 0x5B00016B, {"vm1", "why"}},
        {116, true, 301, "Failed to remove the backup AMI for instance vm1", 0x5B00014F, {"vm1", "why"}},
        {116, false, kNoType, "Unable to delete a temporary snapshot of virtual machine [ vm1].", 0x5B0001A9,
         {"vm1", "why"}},
        {117, true, 301, "Failed to delete the backup volumes for instance vm1", 0x5B00014E, {"vm1", "why"}},
        {117, true, kNoType, "Failed to delete the backup disks for virtual machine vm1", 0x5B00014D, {"vm1", "why"}},
        {117, false, 301, "Failed to unmount the volumes for instance vm1", 0x5B00017A, {"vm1", "why"}},
        {117, false, kNoType, "Failed to unmount the disks for virtual machine vm1", 0x5B000179, {"vm1", "why"}},
        {121, false, kNoType,
         "Timeout waiting for snapshot merge operation to complete for virtual machine. Please consider setting a "
         "higher timeout using registry key VirtualServer\\nMaxMergeWaitTimeoutSec on proxy host. The job will go "
         "to pending state and will be retried.",
         0x5B0000D5, {}},
        {132, false, kNoType,
         "Insufficient privileges to perform a vMotion on host [esx1].  Please check that the user has the "
         "required privileges [why]",
         kGeneric,
         {"Insufficient privileges to perform a vMotion on host [esx1].  Please check that the user has the "
          "required privileges [why]"}},
        {145, true, kNoType,
         "Failed to download index metadata files on host [vc1].  Check if the indexing Quorvane is up and proxy "
         "is able to communicate with the Quorvane.",
         0x5B0000D8, {}},
        {146, false, kNoType,
         "The VSS provider rejected one or more volumes.  If an SMB share is being used please ensure that the "
         "\"File Server VSS Agent Service\" feature is enabled on the file server.",
         0x5B0001BF, {}},
        {172, true, 901,
         "No volumes were found on the instance. Please ensure that the instance is configured with one or more "
         "volumes.",
         0x5B000138, {"vm1"}},
        {176, true, 301,
         "The instance [vm1] is not in the same region as the proxy; deploy a proxy in the [dc1] region to back "
         "up this instance.",
         0x5B000107, {"vm1", "dc1"}},
        {178, true, 1102,
         "The access node and the instance to be backed up are not in the same availability domain; please deploy "
         "an access node in the same availability domain as the instance to be backed up.",
         0x5B000186, {"vm1", "ds1"}},
        {178, true, 1101,
         "The proxy and the VM to be backed up are not in the same zone; please select a proxy in the same zone as "
         "the VM to be backed up.",
         0x5B000164, {"vm1", "esx1"}},
        {178, false, 1102,
         "The instance cannot be restored by the selected proxy because they are in different availability "
         "domains.  Select a proxy in the desired availability domain or change the destination availability "
         "domain.",
         0x5B00015B, {"vm1"}},
        {179, true, 101,
         "The access node [proxy1] could not be located in vCenter [vc1].  HotAdd access is only supported for "
         "access nodes in the same vCenter as the target virtual machine.",
         0x5B0001C4, {"proxy1", "vc1"}},
        {179, true, 1102,
         "The proxy is not an Oracle Cloud instance; please select a proxy running as instance in Oracle Cloud.",
         0x5B000131, {}},
        {179, true, 100, "The proxy could not be located.", 0x5B0001A0, {"The proxy could not be located."}},
        {179, false, 103, "The proxy could not be located.", 0x5B0001A0, {"The proxy could not be located."}},
        {180, false, kNoType, "Unable to revert a temporary snapshot of virtual machine [vm1].", 0x5B0001B8,
         {"vm1", "why"}},
        {182, true, kNoType, "why", 0x5B00017F, {"vm1"}},
        {192, false, 101, "vCloud import task failed.", 0x5B000136, {"vm1", "why"}},
        {199, false, kNoType,
         "Specified VM Size [] is not available in the destination resource group [esx1]", 0x5B000174,
         {"", "vm1", "esx1"}, nullptr, nullptr, ""},
        {199, false, 401,
         "Specified VM Size [Standard_D2] is not available in the destination resource group [esx1]", 0x5B000174,
         {"Standard_D2", "vm1", "esx1"}},
        // codes 200 to 298 and above
        {201, false, 701, "Proxy virtual machine domain type must be \"Xen HVM PV Drivers\".", 0x5B000120, {}},
        {201, false, kNoType, "Proxy VM Virtualization type is not supported", kGeneric,
         {"Proxy VM Virtualization type is not supported"}},
        {214, true, kNoType, "VDDK version too low.", 0x5B0001A3,
         {"VDDK Version 6.5 is required to access virtual machines to hosts running ESX 6.5 using SAN mode.  The "
          "VDDK will be auto updated on the next attempt."}},
        {224, true, kNoType, "Datastore [why] is not in a connected state.", 0x5B00013A, {"why", "vm1"}},
        {235, true, 701,
         "Oracle VM hot-clone is not supported on NFS repository. Please shutdown the guest VM to perform backup",
         0x5B000146, {}},
        {235, true, 801, "FusionStorage is not supported by this proxy", 0x5B000147, {"vm1"}},
        {235, true, kNoType, "Datastore is not supported", 0x5B000146, {"Datastore is not supported"}},
        {236, false, 301, "The AMI [ ami-1 ] validation failed.", 0x5B000151, {"ami-1"}},
        {236, false, 301, "The AMI [  ] validation failed.", 0x5B000151, {""}, nullptr, ""},
        {237, false, kNoType, "Failed to get proxy information. why", 0x5B00014B, {"why"}},
        {262, false, kNoType, "instance metadata service is not reachable", kGeneric,
         {"instance metadata service is not reachable"}},
        {288, true, kNoType,
         "Error opening virtual machine disks for HotAdd access.  Access node [proxy1] is a physical machine.  "
         "HotAdd access is not supported for physical machines.",
         0x5B0001C3, {"vm1", "proxy1"}},
        {294, true, 403,
         "One or more disk snapshots could not be found for VM [vm1]. Check the Azure Portal to see if the "
         "snapshot has been deleted.",
         0x5B0001E0, {"vm1"}},
        {294, true, kNoType,
         "One or disk snapshots could not be found.  Check to see if the snapshot has been deleted.", kGeneric,
         {"One or disk snapshots could not be found.  Check to see if the snapshot has been deleted."}},
        {2003, true, 1501, "Application snapshot mount is already in progress.", 0x5B00018B, {"vm1"}},
        {2003, true, 1301, "Instance snapshot mount is already in progress.", 0x5B00018A, {"vm1"}},
        {2003, true, kNoType, "Virtual machine snapshot mount is already in progress.", 0x5B00018B, {"vm1"}},
        {5000, false, kNoType,
         "File level revert is not supported for a Virtual Machine [src1] which is on VMFS datastore. [why]",
         0x5B0000A5, {"src1", "why"}},
        {5002, false, kNoType, "Failed to revert files for a Virtual Machine [src1]. [why]", 0x5B0000A6,
         {"src1", "why"}},
        {6002, true, kNoType,
         "Virtual Machine vm1 is archived in another content group. It needs to be restored to perform a backup "
         "from any other content group.",
         0x5B0001A4, {"vm1"}},
        {7000, false, kNoType, "Veltrace for VM [] cannot be performed because the destination VM [vm1] is archived.",
         kGeneric, {"Veltrace for VM [] cannot be performed because the destination VM [vm1] is archived."}, ""},
        {7002, false, 301,
         "Destination instance was powered on at the time of the Veltrace job. Please power off destination "
         "instance manually to resume veltrace",
         0x5B000123, {"src1", "vm1"}},
        {7003, false, kNoType,
         "A virtual machine with name [ vm1 ] already exists. Please delete the destination Virtual Machine or "
         "select 'Unconditional Overwrite' in sync schedule.",
         0x5B000124, {"vm1"}},
        {7007, false, kNoType, "Veltrace validation for destination VM [vm1] failed. [why]", kGeneric,
         {"Veltrace validation for destination VM [vm1] failed. [why]"}},
        {7011, false, kNoType, "Unable to create the storage bucket. why", 0x5B0001DA, {"why"}},
        {8008, false, kNoType, "Failed to start Pxfs service as no RPC service found on Pxfs server.", kGeneric,
         {"Failed to start Pxfs service as no RPC service found on Pxfs server."}},
    };
    for (const ArmCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "code " << c.nCode << " backup " << c.bBackup << " type " << c.nType);
        SInputs in = MakeInputs(c.nCode, c.bBackup, c.nType);
        if (c.pszSourceVM) in.strSourceVM = c.pszSourceVM;
        if (c.pszImageName) in.strImageName = c.pszImageName;
        if (c.pszVMSize) in.strVMSize = c.pszVMSize;
        std::string text = "stale";
        EvMessageContainer event = PrefilledEvent();
        ASSERT_EQ(RunArm(in, text, event), EArmResult::TextAndEvent);
        EXPECT_EQ(text, c.pszText);
        EXPECT_EQ(event.GetMessageID(), c.nEventId);
        EXPECT_EQ(TextArgs(event), c.args);
    }
}

TEST(VMInfoErrorCatalogue, CodesWithoutEventLeaveTheCallersEvent) {
    for (int nCode : {4000, 7005, 298}) {
        for (bool bBackup : {false, true}) {
            SCOPED_TRACE(nCode);
            std::string text = "stale";
            EvMessageContainer event = PrefilledEvent();
            EArmResult result = RunArm(MakeInputs(nCode, bBackup, 301), text, event);
            if (nCode == 298) {
                EXPECT_EQ(result, EArmResult::TextOnly);
                EXPECT_EQ(text, "Disk Block Info for VM not collected.");
            } else {
                EXPECT_EQ(result, EArmResult::Nothing);
                EXPECT_EQ(text, "");
            }
            EXPECT_EQ(event.GetMessageID(), 0x11111111u);
            ASSERT_EQ(event.Arguments().size(), 2u);
            EXPECT_EQ(event.Arguments()[0].text, "old");
            EXPECT_EQ(event.Arguments()[1].number, 7);
        }
    }
}

// The codes with an arm are exactly those outside the default arm's list;
// every one yields a text and an event for every form and instance type.
TEST(VMInfoErrorCatalogue, EveryListedCodeAnswersAndOnlyThose) {
    std::set<int> defaults = {0,   25,  26,  49,  50,  51,  52,  68,  70,  96,  113, 152, 164, 165, 166, 181, 183,
                              184, 186, 187, 193, 200, 203, 215, 216, 217, 218, 219, 220, 226, 227, 228, 229, 230,
                              231, 238, 239, 240, 241, 246, 251, 263, 270, 277, 278, 279, 282, 283, 297};
    for (int c = 154; c <= 161; ++c) defaults.insert(c);
    for (int c = 207; c <= 212; ++c) defaults.insert(c);
    std::set<int> expected;
    for (int c = 1; c <= 298; ++c) {
        if (!defaults.count(c)) expected.insert(c);
    }
    for (int c : {2003, 4000, 5000, 5001, 5002, 6000, 6001, 6002, 8007, 8008}) expected.insert(c);
    for (int c = 7000; c <= 7011; ++c) expected.insert(c);

    std::vector<int> listed = Arms::ListedCodes();
    EXPECT_EQ(std::set<int>(listed.begin(), listed.end()), expected);

    const int types[] = {0, 100, 101, 102, 103, 301, 401, 402, 403, 601, 701, 801, 901, 1101, 1102, 1301, 1501};
    for (int nCode = -3; nCode <= 9000; ++nCode) {
        for (int nType : types) {
            for (bool bBackup : {false, true}) {
                SInputs in = MakeInputs(nCode, bBackup, nType);
                std::string text = "stale";
                EvMessageContainer event = PrefilledEvent();
                EArmResult result = RunArm(in, text, event);
                if (!expected.count(nCode)) {
                    ASSERT_EQ(result, EArmResult::NoArm) << nCode;
                    ASSERT_EQ(text, "stale") << nCode;
                    ASSERT_EQ(event.GetMessageID(), 0x11111111u) << nCode;
                } else if (nCode == 4000 || nCode == 7005) {
                    ASSERT_EQ(result, EArmResult::Nothing) << nCode;
                } else if (nCode == 298) {
                    ASSERT_EQ(result, EArmResult::TextOnly) << nCode;
                } else {
                    ASSERT_EQ(result, EArmResult::TextAndEvent) << nCode << " type " << nType;
                    ASSERT_FALSE(text.empty()) << nCode;
                    ASSERT_NE(text, "stale") << nCode;
                    uint32_t id = event.GetMessageID();
                    ASSERT_TRUE(id == kGeneric || (id >= 0x5B000004 && id <= 0x5B0001E2)) << nCode;
                    for (const auto& arg : event.Arguments()) ASSERT_NE(arg.text, "old") << nCode;
                }
            }
        }
    }
}

// Mistakes a table row can hold that no single case would show.
TEST(VMInfoErrorCatalogue, RowsAreWellFormed) {
    for (int nCode : Arms::ListedCodes()) {
        const std::vector<const Arms::SArmRow*>& rows = Arms::RowsOf(nCode);
        ASSERT_FALSE(rows.empty()) << nCode;
        for (const Arms::SArmRow* row : rows) {
            SCOPED_TRACE(nCode);
            ASSERT_NE(row->pszFormat, nullptr);
            std::string format = row->pszFormat;
            size_t nPlaceholders = 0;
            for (size_t pos = format.find('%'); pos != std::string::npos; pos = format.find('%', pos + 1)) {
                ASSERT_LT(pos + 1, format.size());
                EXPECT_EQ(format[pos + 1], 's') << format;
                ++nPlaceholders;
            }
            EXPECT_EQ(nPlaceholders, row->textValues.nCount) << format;
            EXPECT_LE(row->textValues.nCount, Arms::c_nMaxValues);
            EXPECT_LE(row->eventValues.nCount, Arms::c_nMaxValues);
            for (unsigned i = 0; i < row->textValues.nCount && i < Arms::c_nMaxValues; ++i) {
                EXPECT_NE(row->textValues.aValues[i], Arms::Text) << "a text cannot name itself";
                EXPECT_NE(row->textValues.aValues[i], Arms::Literal);
            }
            bool bLiteral = false;
            for (unsigned i = 0; i < row->eventValues.nCount && i < Arms::c_nMaxValues; ++i) {
                bLiteral = bLiteral || row->eventValues.aValues[i] == Arms::Literal;
            }
            EXPECT_EQ(bLiteral, row->pszLiteral != nullptr);
            if (row->nEventId == kGeneric) {
                ASSERT_EQ(row->eventValues.nCount, 1u);
                EXPECT_EQ(row->eventValues.aValues[0], Arms::Text);
            }
        }
        // The last row of an arm takes whatever the earlier ones left.
        const Arms::SCondition& last = rows.back()->condition;
        EXPECT_FALSE(last.bInstanceWording) << nCode;
        EXPECT_EQ(last.aTypes[0], 0) << nCode;
        EXPECT_NE(last.eForm, Arms::EForm::Backup) << nCode;
    }
}

TEST(VMInfoErrorCatalogue, ValuesAreInsertedLiterally) {
    SInputs in = MakeInputs(1, false, kNoType);
    in.strVMName = "vm%s%d";
    in.strHost = "h%";
    std::string text;
    EvMessageContainer event;
    ASSERT_EQ(RunArm(in, text, event), EArmResult::TextAndEvent);
    EXPECT_EQ(text, "newly created VM:[vm%s%d] was not found on [h%] to restore.");
    EXPECT_EQ(TextArgs(event), (std::vector<std::string>{"vm%s%d", "h%"}));
}

TEST(VMInfoErrorCatalogue, MetadataAddressComesFromTheSettings) {
    const char* pszPrefix = "AWS instance metadata service is not reachable; please check if ";
    const char* pszSuffix = " is accessible from the proxy.";
    {
        ZXPlatformStore::ScopedOverrides overrides;
        ZXPlatformStore::SetAbsent(Arms::c_pszMetadataSection, Arms::c_pszMetadataKey);
        std::string text;
        EvMessageContainer event;
        ASSERT_EQ(RunArm(MakeInputs(262, true, 301), text, event), EArmResult::TextAndEvent);
        EXPECT_EQ(text, std::string(pszPrefix) + "169.254.169.254" + pszSuffix);
        EXPECT_EQ(event.GetMessageID(), 0x5B00017Cu);
        EXPECT_TRUE(event.Arguments().empty());
    }
    {
        ZXPlatformStore::ScopedOverrides overrides;
        overrides.Set(Arms::c_pszMetadataSection, Arms::c_pszMetadataKey, "fd00:ec2::254");
        std::string text;
        EvMessageContainer event;
        RunArm(MakeInputs(262, false, 301), text, event);
        EXPECT_EQ(text, std::string(pszPrefix) + "fd00:ec2::254" + pszSuffix);
    }
}
