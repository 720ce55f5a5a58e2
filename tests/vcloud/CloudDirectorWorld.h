// A simulated vCloud Director for tests, registered under its host name for
// the fixture's life: organisation "org1" with the user "alice", a system
// administrator "root", vDC "vdc1" on a resource pool of the vCenter with
// the storage profile "Gold" (reference "profile-gold") on one datastore,
// and vApp "vapp1" with the networks "A" and "B".
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "include/VMInfoStructs.h"
#include "platform/vcloud/VCloudDirectorSim.h"

namespace ZxTest {

constexpr char kCloudHost[] = "vcd.cloud.test";
constexpr char kCloudUrl[] = "https://vcd.cloud.test/api";
constexpr char kCloudPassword[] = "Cloud-Org-Secret7";

class CloudDirectorWorld {
public:
    CloudDirectorWorld(std::shared_ptr<VSphereSim::World> world, const std::string& vcenterName,
                       const std::string& pool, const std::string& datastore)
        : director(std::make_shared<VCloudSim::Director>(world, vcenterName)), m_scope(kCloudHost, director) {
        std::string error;
        director->AddUser("org1", "alice", kCloudPassword);
        director->AddUser("org2", "bob", kCloudPassword);
        director->AddUser("System", "root", kCloudPassword);
        director->AddCatalog("org1", "templates");
        VCloudSim::SimVdc vdc;
        vdc.strName = "vdc1";
        vdc.strResourcePool = pool;
        VCloudSim::SimStorageProfile gold;
        gold.strName = "Gold";
        gold.strId = "8d1f6a52-2f4e-4c55-9a0e-2b7c1d9e0a11";
        gold.strHref = "profile-gold";
        gold.strPolicy = "policy-gold";
        gold.datastores = {datastore};
        vdc.profiles.push_back(gold);
        EXPECT_TRUE(director->AddVdc("org1", vdc, error)) << error;
        vdc.strName = "vdc2";
        EXPECT_TRUE(director->AddVdc("org2", vdc, error)) << error;
        VCloudSim::SimVApp vApp;
        vApp.strName = "vapp1";
        vApp.strVdc = "vdc1";
        vApp.networks = {"A", "B"};
        EXPECT_TRUE(director->AddVApp("org1", vApp, error)) << error;
        vApp.strVdc = "vdc2";
        vApp.strName = "vapp2";
        EXPECT_TRUE(director->AddVApp("org2", vApp, error)) << error;
    }

    static SHostCredentials Credential(const std::string& user = "alice@org1",
                                       const std::string& password = kCloudPassword) {
        SHostCredentials c;
        c.strHost = kCloudHost;
        c.strUrl = kCloudUrl;
        c.strUser = user;
        c.strPassword = password;
        c.nKind = 2;
        return c;
    }

    std::shared_ptr<VCloudSim::Director> director;

private:
    VCloudSim::ScopedDirector m_scope;
};

}  // namespace ZxTest
