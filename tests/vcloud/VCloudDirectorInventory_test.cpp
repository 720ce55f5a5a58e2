// The simulated vCloud Director's inventory through the vCloud bridge, with
// two vCenters behind it: what a session sees, machine lists and records,
// storage profiles, the vCenters and imports that stay with their vCenter.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/vcloud/VCloudSDKCppBridge.h"
#include "tests/vcloud/TwoVCenterCloud.h"

using VMInfoStructs::SInventoryInfo;
using VMInfoStructs::SVMInfo;
using ZxTest::TwoVCenterCloud;

namespace {

// Logs in to the simulated director by its URL and queries it through the bridge. GoogleTest
// builds a new fixture for each test, so the machine deleted in one test is there again in the
// others.
class DirectorInventoryTest : public ::testing::Test {
protected:
    // The checks are EXPECTs because a function that returns a value cannot use ASSERT. After a
    // failed login the bridge is still returned, and the test goes on with it.
    std::unique_ptr<vCloudSDKCppBridge::CVCloudSDKCppBridge> Login(const std::string& user,
                                                                   const std::string& password) {
        std::unique_ptr<vCloudSDKCppBridge::CVCloudSDKCppBridge> bridge(new vCloudSDKCppBridge::CVCloudSDKCppBridge());
        EXPECT_TRUE(bridge->Initialize("Instance001", "tests", 1));
        EXPECT_TRUE(bridge->Connect(ZxTest::kTwoCloudUrl, user, password)) << bridge->GetLastErrorString();
        return bridge;
    }
    std::unique_ptr<vCloudSDKCppBridge::CVCloudSDKCppBridge> Alice() {
        return Login("alice@org1", ZxTest::kTwoCloudPassword);
    }
    std::unique_ptr<vCloudSDKCppBridge::CVCloudSDKCppBridge> Root() {
        return Login("root@System", ZxTest::kTwoCloudAdminPassword);
    }
    // Sorted, so a test does not depend on the order of a machine list; the expected names must
    // therefore be written alphabetically.
    static std::vector<std::string> Names(const std::vector<SVMInfo>& vms) {
        std::vector<std::string> names;
        for (const SVMInfo& vm : vms) names.push_back(vm.strVMName);
        std::sort(names.begin(), names.end());
        return names;
    }
    // Left in the order received, unlike the machine lists, so the order of browsed nodes is part
    // of what the tests check.
    static std::vector<std::string> Names(const std::vector<SInventoryInfo>& nodes) {
        std::vector<std::string> names;
        for (const SInventoryInfo& n : nodes) names.push_back(n.strName);
        return names;
    }

    // Outlives the bridges, which are locals of the test bodies, so the director stays registered
    // while sessions exist.
    TwoVCenterCloud cloud;
};

// Compares what a user of org1 and the system administrator see at each level. The empty vApp
// vapp2 must succeed with no children, whereas another organisation's path, or a vApp under the
// wrong vDC, must fail.
TEST_F(DirectorInventoryTest, BrowsingShowsTheSessionsOrganisationsDownToTheMachines) {
    auto alice = Alice();
    auto root = Root();
    struct Case {
        bool admin;
        std::string path;
        bool ok;
        std::vector<std::string> names;
        // Checked against each child, so it has no effect in the rows that expect none.
        VMInfoStructs::EInventoryType type;
    } cases[] = {
        {false, "", true, {"org1"}, VMInfoStructs::INVENTORY_TYPE_ORGANIZATION},
        {true, "/", true, {"org1", "org2", "System"}, VMInfoStructs::INVENTORY_TYPE_ORGANIZATION},
        {false, "/org1", true, {"vdc1", "vdc3"}, VMInfoStructs::INVENTORY_TYPE_DATACENTER},
        {false, "/org1/vdc3", true, {"vapp3"}, VMInfoStructs::INVENTORY_TYPE_VAPP},
        {false, "/org1/vdc1/vapp1", true, {"web", "db"}, VMInfoStructs::INVENTORY_TYPE_VM},
        {false, "/org2", false, {}, VMInfoStructs::INVENTORY_TYPE_UNKNOWN},
        {true, "/org2/vdc2/vapp2", true, {}, VMInfoStructs::INVENTORY_TYPE_UNKNOWN},
        {false, "/org1/vdc1/vapp3", false, {}, VMInfoStructs::INVENTORY_TYPE_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<SInventoryInfo> children;
        // Both operands are lvalues of one type, so the conditional yields a reference and no
        // unique_ptr is copied or moved.
        EXPECT_EQ(c.ok, (c.admin ? root : alice)->BrowseInventory(c.path, SInventoryInfo(), children, 0, 0));
        EXPECT_EQ(c.names, Names(children));
        for (const SInventoryInfo& node : children) EXPECT_EQ(c.type, node.eType);
    }
    std::vector<SInventoryInfo> machines;
    ASSERT_TRUE(alice->BrowseInventory("/org1/vdc1/vapp1", SInventoryInfo(), machines, 0, 0));
    // The order was checked in the table above: web comes first and is running, db second and is
    // not powered on.
    EXPECT_EQ(cloud.IdOf("web"), machines[0].strId);
    EXPECT_EQ(VMInfoStructs::INVENTORY_INFO_FLAG_POWERED_ON, machines[0].nFlags);
    EXPECT_EQ(0u, machines[1].nFlags);
}

// Runs different list queries through one loop. For example, "*B" finds db and web, which end in b
// when case is ignored, but not mail. The path of vDC vdc1 asked for as a vApp must fail, since
// path and type have to agree.
TEST_F(DirectorInventoryTest, MachineListsByPathNameWildcardAndMetadata) {
    auto alice = Alice();
    using VMInfoStructs::INVENTORY_TYPE_DATACENTER;
    using VMInfoStructs::INVENTORY_TYPE_ORGANIZATION;
    using VMInfoStructs::INVENTORY_TYPE_VAPP;
    using VMInfoStructs::INVENTORY_TYPE_VM;
    struct Case {
        const char* name;
        // Wraps calls with different signatures in one shape; the lambdas capture the session by
        // reference and run while it is still alive.
        std::function<bool(std::vector<SVMInfo>&)> query;
        bool ok;
        std::vector<std::string> names;
    } cases[] = {
        {"organisation", [&](std::vector<SVMInfo>& v) { return alice->GetVMListForEntity("/org1", INVENTORY_TYPE_ORGANIZATION, 0, 0, v); },
         true, {"db", "mail", "web"}},
        {"vDC on the second vCenter", [&](std::vector<SVMInfo>& v) { return alice->GetVMListForEntity("/org1/vdc3", INVENTORY_TYPE_DATACENTER, 0, 0, v); },
         true, {"mail"}},
        {"machine", [&](std::vector<SVMInfo>& v) { return alice->GetVMListForEntity("/org1/vdc1/vapp1/db", INVENTORY_TYPE_VM, 0, 0, v); },
         true, {"db"}},
        {"path of another type", [&](std::vector<SVMInfo>& v) { return alice->GetVMListForEntity("/org1/vdc1", INVENTORY_TYPE_VAPP, 0, 0, v); },
         false, {}},
        {"vApp by name", [&](std::vector<SVMInfo>& v) { return alice->GetVMListForEntityByName("vapp1", INVENTORY_TYPE_VAPP, 0, 0, v); },
         true, {"db", "web"}},
        {"unknown name", [&](std::vector<SVMInfo>& v) { return alice->GetVMListForEntityByName("vapp9", INVENTORY_TYPE_VAPP, 0, 0, v); },
         false, {}},
        {"other organisation's vApp", [&](std::vector<SVMInfo>& v) { return alice->GetVMListForEntityByName("vapp2", INVENTORY_TYPE_VAPP, 0, 0, v); },
         false, {}},
        {"name wildcard, case ignored", [&](std::vector<SVMInfo>& v) { return alice->GetVMListForWildCard(v, 0, 0, "*B", VMInfoStructs::FILTER_TYPE_VM_NAME); },
         true, {"db", "web"}},
        {"id wildcard", [&](std::vector<SVMInfo>& v) { return alice->GetVMListForWildCard(v, 0, 0, cloud.IdOf("web"), static_cast<VMInfoStructs::EFilterType>(2)); },
         true, {"web"}},
        {"metadata", [&](std::vector<SVMInfo>& v) { return alice->GetVMInfoListForMetadataTag("tier", "gold", 0, 0, v); },
         true, {"mail", "web"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SVMInfo> vms;
        EXPECT_EQ(c.ok, c.query(vms)) << alice->GetLastErrorString();
        // Compared for refused queries too, which must leave the list empty.
        EXPECT_EQ(c.names, Names(vms));
        // A list names machines only; where they live takes a record.
        for (const SVMInfo& vm : vms) {
            // Looking the id up by name works because machine names are unique across the
            // simulated organisations.
            EXPECT_EQ(cloud.IdOf(vm.strVMName), vm.strVMGuid);
            EXPECT_TRUE(vm.strMoref.empty() && vm.strHostName.empty());
        }
    }
}

TEST_F(DirectorInventoryTest, AMachinesRecordNamesItsVCenterAndReference) {
    auto alice = Alice();
    SVMInfo mail;
    // Found by id alone, with the name left empty; web below is found by name alone.
    ASSERT_TRUE(alice->GetVMInfoForVM("", cloud.IdOf("mail"), "", 0, 0, mail)) << alice->GetLastErrorString();
    EXPECT_EQ("mail", mail.strVMName);
    // The host name field carries the vCenter, not esx2, the host the machine runs on.
    EXPECT_EQ(ZxTest::kVCenterB, mail.strHostName);
    std::string error;
    // Compared with the vCenter's own machine, as the simulation assigns the reference.
    EXPECT_EQ(cloud.vcb->FindVM("mail", "", false, error)->strMoref, mail.strMoref);
    EXPECT_EQ("vdc3", mail.strVCloudField104);
    EXPECT_EQ("org1", mail.strVCloudField106);
    ASSERT_EQ(1u, mail.vecOwners.size());
    EXPECT_EQ("erin", mail.vecOwners[0].strOwner);

    SVMInfo web;
    ASSERT_TRUE(alice->GetVMInfoForVM("web", "", "", 0, 0, web));
    EXPECT_EQ(ZxTest::kVCenterA, web.strHostName);
    std::vector<std::string> owners;
    // Takes the vCenter and reference that a record supplies, and so shows that the two together
    // lead back to the machine.
    ASSERT_TRUE(alice->GetVMUsers(ZxTest::kVCenterA, "web", web.strMoref, owners));
    EXPECT_EQ(std::vector<std::string>{"carol"}, owners);
    // A reference is looked for on the vCenter named with it.
    EXPECT_FALSE(alice->GetVMUsers(ZxTest::kVCenterB, "web", web.strMoref, owners));
    // Emptied so that carol from the earlier call cannot end up in the comparison.
    owners.clear();
    // The vCenter is written in capitals here to show that its name matches regardless of case.
    ASSERT_TRUE(alice->GetVMUsers("VCB.cloud.test", "mail", mail.strMoref, owners));
    EXPECT_EQ(std::vector<std::string>{"erin"}, owners);
    EXPECT_FALSE(alice->GetVMInfoForVM("", "urn:vcloud:vm:none", "", 0, 0, web));
}

TEST_F(DirectorInventoryTest, ProfilesVCentersAndVersion) {
    auto alice = Alice();
    auto root = Root();
    std::vector<VMInfoStructs::SDatastoreInfo> profiles;
    ASSERT_TRUE(alice->GetStorageProfileListInVDC("org1", "vdc3", profiles));
    ASSERT_EQ(1u, profiles.size());
    EXPECT_EQ("Silver", profiles[0].strName);
    // The reference is the profile's href, which the fixture forms as "profile-" plus the name.
    EXPECT_EQ("profile-Silver", profiles[0].strMoref);
    profiles.clear();
    ASSERT_TRUE(alice->GetStorageProfileListInVDC("org1", "", profiles));  // every vDC
    // Gold of vdc1 and Silver of vdc3; Bronze belongs to vdc2 of org2 and is not counted.
    EXPECT_EQ(2u, profiles.size());
    // vdc2 exists, but in org2, so naming it under org1 fails. The next call names org2 itself,
    // which alice does not belong to.
    EXPECT_FALSE(alice->GetStorageProfileListInVDC("org1", "vdc2", profiles));
    EXPECT_FALSE(alice->GetStorageProfileListInVDC("org2", "", profiles));

    std::vector<SInventoryInfo> vcenters;
    // The list of vCenters is refused to an organisation's user and given to the system
    // administrator.
    EXPECT_FALSE(alice->GetManagedHypervisorsInCloud(vcenters));
    ASSERT_TRUE(root->GetManagedHypervisorsInCloud(vcenters));
    // The order is that of registration: the director is created with the first vCenter, and the
    // second is added afterwards.
    EXPECT_EQ((std::vector<std::string>{ZxTest::kVCenterA, ZxTest::kVCenterB}), Names(vcenters));

    VMInfoStructs::SMgmtVersion version;
    ASSERT_TRUE(alice->GetMgmtVersionInfo(version));
    // Read from the director instead of a literal, so the test holds when the simulated version
    // changes.
    EXPECT_EQ(cloud.director->version.strVersion, version.strVersion);
    EXPECT_FALSE(version.strApiVersion.empty());
}

// A machine of one vCenter imports only into a vDC that vCenter backs, and
// a vDC names the vCenter whose resource pool it uses.
TEST_F(DirectorInventoryTest, ImportsStayWithTheVCenterOfTheVdc) {
    auto root = Root();
    std::string vcenter, pool;
    ASSERT_TRUE(root->QueryVcenterForOrgVDC("vdc3", vcenter, pool));
    EXPECT_EQ(ZxTest::kVCenterB, vcenter);
    EXPECT_EQ("TenantsB", pool);
    std::string error, newMoref;
    const std::string dbMoref = cloud.vca->FindVM("db", "", false, error)->strMoref;
    // db lives on the first vCenter while vdc3 draws on the second, so the import must be refused.
    EXPECT_FALSE(root->RestoreVM(ZxTest::kVCenterA, "db", dbMoref, "", false, "org1", "vdc3", "vapp3", "", "", false,
                                 newMoref, false, ""));
    // Checks the reason as well, so that a refusal for some other cause does not pass.
    EXPECT_NE(std::string::npos, root->GetLastErrorString().find("not backed by vCenter")) << root->GetLastErrorString();
    ASSERT_TRUE(root->FindVMByNameFromVappAndGetMoref("mail", "vapp3", "vdc3", newMoref));
    EXPECT_EQ(cloud.vcb->FindVM("mail", "", false, error)->strMoref, newMoref);
    ASSERT_TRUE(root->DeleteVMByNameFromVapp("mail", "vapp3", "vdc3"));
    // The deletion reaches the vCenter itself, not just the director's list, and leaves the other
    // vCenter's machines alone.
    EXPECT_EQ(nullptr, cloud.vcb->FindVM("mail", "", false, error));
    EXPECT_NE(nullptr, cloud.vca->FindVM("web", "", false, error));
}

}  // namespace
