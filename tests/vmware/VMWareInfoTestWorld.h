// A small vCenter world for the connection, inventory, query and guest
// tests of the VMware object: one data center, a cluster of two hosts (one
// disconnected), a stand-alone host, shared and local datastores, tags, a
// folder, a resource pool and three machines.
#pragma once

#include <memory>
#include <string>

#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "vmware/VMWareInfo.h"

namespace ZxTest {

const char* const kServer = "vc.conn.test";
const char* const kAdminPassword = "S3cret-Admin-Pw";
const char* const kGuestPassword = "Gu3st-Secret-Pw";

inline std::shared_ptr<VSphereSim::World> BuildConnWorld(bool vcenter = true) {
    using namespace VSphereSim;
    WorldBuilder b(vcenter ? kServer : "esx-standalone.test", vcenter);
    b.Account("admin", kAdminPassword);
    b.Account("viewer", "view-pw", {"System.View", "Datastore.Browse"});
    b.Datacenter("DC1");
    b.Cluster("C1");
    b.Host("esxA", "C1").kernelIps = {"192.0.2.1", "192.0.2.2"};
    b.Host("esxB", "C1").nConnectionState = HOST_DISCONNECTED;
    b.Host("esxS");
    b.Datastore("shared", "VMFS", 1LL << 40, {"esxA", "esxB"});
    b.Datastore("localA", "VMFS", 1LL << 38, {"esxA"});
    b.Datastore("localS", "NFS", 1LL << 38, {"esxS"});
    b.Tag("Gold", "Tier");
    b.Tag("Silver", "Tier");
    b.Folder("Linux");
    b.ResourcePool("Prod", "C1");
    SimVM& web = b.VM("web", "esxA", "shared");
    web.nPowerState = POWER_ON;
    web.bToolsRunning = true;
    web.strGuestOSType = "linuxGuest";
    web.strFolder = "Linux";
    web.strResourcePool = "Prod";
    web.guestAccounts["root"] = kGuestPassword;
    web.guestProcesses.insert("sshd");
    b.Disk(web, 10LL << 30);
    b.Disk(web, 20LL << 30, "localA");
    SimVM& db = b.VM("db", "esxB", "shared");
    b.Disk(db, 5LL << 30);
    b.VM("solo", "esxS", "localS");
    b.TagVM("web", "Gold");
    b.TagVM("db", "Silver");
    b.Snapshot("web", "s1");
    return b.Build();
}

// An object of the type, not yet connected, with no proxy identity.
inline std::unique_ptr<CVMWareInfo> NewObject(int type = 101) {
    return std::unique_ptr<CVMWareInfo>(new CVMWareInfo(static_cast<VirtualServerInstanceType>(type)));
}

}  // namespace ZxTest
