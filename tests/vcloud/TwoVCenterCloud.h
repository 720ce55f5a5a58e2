// A simulated vCloud Director in front of two simulated vCenters, both
// served for the fixture's life:
//   vCenter "vca.cloud.test" (accounts vcadmin and backup): host esx1,
//     datastore ds1, resource pools TenantsA and OtherA, networks A and B;
//     machines web (two cards, running, guest account root) and db;
//   vCenter "vcb.cloud.test" (account vcadmin): host esx2, datastore ds2,
//     resource pool TenantsB, network A; machine mail.
//   Organisation org1 (user alice): vDC vdc1 on vca (profile Gold on ds1)
//     with vApp vapp1 (networks A, B) holding web (owner carol, tier=gold)
//     and db (tier=silver); vDC vdc3 on vcb (profile Silver on ds2) with
//     vApp vapp3 (network A) holding mail (tier=gold).
//   Organisation org2 (user bob): vDC vdc2 on vca with the empty vApp vapp2.
//   System administrator root.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/VMInfoStructs.h"
#include "platform/vcloud/VCloudDirectorSim.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"

namespace ZxTest {

constexpr char kTwoCloudHost[] = "vcd2.cloud.test";
constexpr char kTwoCloudUrl[] = "https://vcd2.cloud.test/api";
constexpr char kTwoCloudPassword[] = "Org-Secret-4711";
constexpr char kTwoCloudAdminPassword[] = "Sys-Secret-0815";
constexpr char kVCenterA[] = "vca.cloud.test";
constexpr char kVCenterB[] = "vcb.cloud.test";
constexpr char kVCenterPassword[] = "VC-Secret-2024";
constexpr char kGuestPassword[] = "Guest-Secret-77";

class TwoVCenterCloud {
public:
    // root: a folder for the datastores' files (empty: kept in memory).
    explicit TwoVCenterCloud(const std::string& root = std::string())
        : vca(BuildA(root)), vcb(BuildB(root)), m_serveA(kVCenterA, vca), m_serveB(kVCenterB, vcb),
          director(std::make_shared<VCloudSim::Director>(vca, kVCenterA)), m_scope(kTwoCloudHost, director) {
        std::string error;
        director->AddVCenter(vcb, kVCenterB);
        director->AddUser("org1", "alice", kTwoCloudPassword);
        director->AddUser("org2", "bob", kTwoCloudPassword);
        director->AddUser("System", "root", kTwoCloudAdminPassword);
        EXPECT_TRUE(director->AddVdc("org1", Vdc("vdc1", "TenantsA", "", "Gold", "ds1"), error)) << error;
        EXPECT_TRUE(director->AddVdc("org1", Vdc("vdc3", "TenantsB", kVCenterB, "Silver", "ds2"), error)) << error;
        EXPECT_TRUE(director->AddVdc("org2", Vdc("vdc2", "OtherA", "", "Bronze", "ds1"), error)) << error;
        EXPECT_TRUE(director->AddVApp("org1", VApp("vapp1", "vdc1", {"A", "B"}), error)) << error;
        EXPECT_TRUE(director->AddVApp("org1", VApp("vapp3", "vdc3", {"A"}), error)) << error;
        EXPECT_TRUE(director->AddVApp("org2", VApp("vapp2", "vdc2", {"A"}), error)) << error;
        EXPECT_TRUE(director->AddVM("org1", "vapp1", "web", "esx1", CloudVM({"carol"}, "gold", {"A", "B"}), error)) << error;
        EXPECT_TRUE(director->AddVM("org1", "vapp1", "db", "esx1", CloudVM({"dave"}, "silver", {}), error)) << error;
        EXPECT_TRUE(director->AddVM("org1", "vapp3", "mail", "esx2", CloudVM({"erin"}, "gold", {"A"}), error)) << error;
    }

    // The vCloud id of a machine by its name.
    std::string IdOf(const std::string& name) const {
        for (const VCloudSim::SimOrg& org : director->Orgs())
            for (const VCloudSim::SimCloudVM& vm : org.vms)
                if (vm.strName == name) return vm.strId;
        return std::string();
    }

    static SHostCredentials Credential(unsigned int kind, const std::string& url, const std::string& user,
                                       const std::string& password) {
        SHostCredentials c;
        c.strHost = url;
        c.strUrl = url;
        c.strUser = user;
        c.strPassword = password;
        c.nKind = kind;
        return c;
    }
    // The system administrator and the vCenter accounts of both vCenters.
    static std::vector<SHostCredentials> AllCredentials() {
        return {Credential(5, kTwoCloudUrl, "root@System", kTwoCloudAdminPassword),
                Credential(4, kVCenterA, "vcadmin", kVCenterPassword),
                Credential(4, kVCenterB, "vcadmin", kVCenterPassword)};
    }

    std::shared_ptr<VSphereSim::World> vca;
    std::shared_ptr<VSphereSim::World> vcb;

private:
    static void Site(VSphereSim::WorldBuilder& b, const std::string& host, const std::string& datastore) {
        b.Account("vcadmin", kVCenterPassword);
        b.Datacenter("DC1");
        b.Cluster("C1");
        b.Host(host, "C1");
        b.Datastore(datastore, "VMFS", 1LL << 40, {host});
        b.Network("A");
    }
    static std::shared_ptr<VSphereSim::World> BuildA(const std::string& root) {
        VSphereSim::WorldBuilder b(kVCenterA);
        Site(b, "esx1", "ds1");
        b.Account("backup", kVCenterPassword);
        b.Network("B");
        b.ResourcePool("TenantsA", "C1");
        b.ResourcePool("OtherA", "C1");
        VSphereSim::SimVM& web = b.VM("web", "esx1", "ds1");
        web.nPowerState = VSphereSim::POWER_ON;
        web.bToolsRunning = true;
        web.strGuestOSType = "linuxGuest";
        web.guestAccounts["root"] = kGuestPassword;
        b.Nic(web, "A");
        b.Nic(web, "B");
        b.Disk(web, 4LL << 20);
        b.Disk(web, 2LL << 20);
        b.Disk(b.VM("db", "esx1", "ds1"), 1LL << 20);
        std::shared_ptr<VSphereSim::World> world = b.Build(root.empty() ? root : root + "/vca");
        EXPECT_TRUE(world) << b.BuildError();
        world->FindDatastore("ds1")->storagePolicies.push_back("policy-gold");
        return world;
    }
    static std::shared_ptr<VSphereSim::World> BuildB(const std::string& root) {
        VSphereSim::WorldBuilder b(kVCenterB);
        Site(b, "esx2", "ds2");
        b.ResourcePool("TenantsB", "C1");
        b.Nic(b.VM("mail", "esx2", "ds2"), "A");
        std::shared_ptr<VSphereSim::World> world = b.Build(root.empty() ? root : root + "/vcb");
        EXPECT_TRUE(world) << b.BuildError();
        return world;
    }
    static VCloudSim::SimVdc Vdc(const std::string& name, const std::string& pool, const std::string& vcenter,
                                 const std::string& profile, const std::string& datastore) {
        VCloudSim::SimVdc vdc;
        vdc.strName = name;
        vdc.strResourcePool = pool;
        vdc.strVCenter = vcenter;
        VCloudSim::SimStorageProfile p;
        p.strName = profile;
        p.strId = "id-" + profile;
        p.strHref = "profile-" + profile;
        p.strPolicy = "policy-gold";
        p.datastores = {datastore};
        vdc.profiles.push_back(p);
        return vdc;
    }
    static VCloudSim::SimVApp VApp(const std::string& name, const std::string& vdc,
                                   const std::vector<std::string>& networks) {
        VCloudSim::SimVApp app;
        app.strName = name;
        app.strVdc = vdc;
        app.networks = networks;
        return app;
    }
    static VCloudSim::SimCloudVM CloudVM(const std::vector<std::string>& owners, const std::string& tier,
                                         const std::vector<std::string>& networks) {
        VCloudSim::SimCloudVM vm;
        vm.networks = networks;
        vm.owners = owners;
        vm.metadata = {{"tier", tier}};
        return vm;
    }

    VSphereSim::ScopedServer m_serveA;
    VSphereSim::ScopedServer m_serveB;

public:
    std::shared_ptr<VCloudSim::Director> director;

private:
    VCloudSim::ScopedDirector m_scope;
};

}  // namespace ZxTest
