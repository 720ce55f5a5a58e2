// Builds a simulated vSphere world for tests and for the description-file
// loader. Objects are declared in any order; Build() links them, lays out
// the datastore folders with the machines' files and takes the declared
// snapshots through the world's own snapshot operation.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/vsphere/VSphereWorld.h"

namespace VSphereSim {

class WorldBuilder {
public:
    // vcenter false: the server is a stand-alone ESX host of that name.
    explicit WorldBuilder(const std::string& serverName = "vcenter.test", bool vcenter = true);

    SimServerInfo& Server() { return m_server; }
    WorldBuilder& Account(const std::string& user, const std::string& password,
                          const std::vector<std::string>& privileges = {"*"});

    // Later objects go into the data center named last (one "DC1" is made
    // on first use when none was named).
    SimDatacenter& Datacenter(const std::string& name);
    SimCluster& Cluster(const std::string& name);
    SimHost& Host(const std::string& name, const std::string& cluster = std::string());
    SimLun& Lun(const std::string& canonicalName, long long size);
    // Without hosts the datastore is mounted on every host of its data
    // center. Its files live in <root>/<name> unless strFolder is set.
    SimDatastore& Datastore(const std::string& name, const std::string& type = "VMFS",
                            long long capacity = 1LL << 40, const std::vector<std::string>& hosts = {});
    // Without hosts the network reaches every host of its data center.
    SimNetwork& Network(const std::string& name, const std::vector<std::string>& hosts = {});
    SimResourcePool& ResourcePool(const std::string& name, const std::string& owner,
                                  const std::string& parent = std::string());
    SimFolder& Folder(const std::string& name, const std::string& parent = std::string());
    SimVApp& VApp(const std::string& name, const std::string& resourcePool = std::string());
    SimTag& Tag(const std::string& name, const std::string& category);
    // A storage array serving the named datastores (of any data center).
    SimStorageArray& StorageArray(const std::string& name, const std::string& vendor, const std::vector<int>& engines,
                                  const std::vector<std::string>& datastores);

    // A machine whose files lie in "[datastore] name/". Identity and
    // managed-object reference are generated when left empty.
    SimVM& VM(const std::string& name, const std::string& host, const std::string& datastore);
    // A disk of the machine, on its own datastore or on another one.
    SimDisk& Disk(SimVM& vm, long long capacity, const std::string& datastore = std::string());
    // A raw device mapping of the LUN (physical: pass-through mode), its
    // mapping file on the machine's datastore or on another one; the disk
    // has the LUN's size when the LUN is declared before it.
    SimDisk& RdmDisk(SimVM& vm, const std::string& lun, bool physical, const std::string& datastore = std::string());
    SimNic& Nic(SimVM& vm, const std::string& network);
    // A snapshot below the named parent (empty: below the one declared last
    // for that machine).
    WorldBuilder& Snapshot(const std::string& vm, const std::string& name, const std::string& parent = std::string(),
                           bool backup = false);
    WorldBuilder& TagVM(const std::string& vm, const std::string& tag);

    // False and the first reason when a machine names a host or datastore
    // that its data center does not have, or an array or a raw device
    // mapping names an unknown LUN.
    bool CheckReferences(std::string& error) const;

    // Datastore folders go under root (empty: a temporary folder owned by
    // the world).
    std::shared_ptr<World> Build(const std::string& root = std::string());
    // Why the last Build could not create a datastore folder or a machine's
    // file (the first such failure); empty when it created them all.
    const std::string& BuildError() const { return m_strBuildError; }

private:
    struct PlannedSnapshot {
        std::string vm, name, parent;
        bool backup;
    };
    SimDatacenter& CurrentDatacenter();
    SimVM* FindVM(const std::string& name);

    SimServerInfo m_server;
    std::vector<SimAccount> m_accounts;
    std::deque<SimDatacenter> m_datacenters;
    std::deque<SimCluster> m_clusters;
    std::deque<SimHost> m_hosts;
    std::deque<SimLun> m_luns;
    std::deque<SimDatastore> m_datastores;
    std::deque<SimNetwork> m_networks;
    std::vector<std::vector<std::string>> m_networkHosts;
    std::deque<SimResourcePool> m_pools;
    std::deque<SimFolder> m_folders;
    std::deque<SimVApp> m_vapps;
    std::deque<SimTag> m_tags;
    std::deque<SimVM> m_vms;
    std::deque<SimStorageArray> m_arrays;
    std::vector<PlannedSnapshot> m_snapshots;
    std::vector<std::pair<std::string, std::string>> m_vmTags;
    unsigned long m_nNext = 1;
    std::string m_strBuildError;
};

}  // namespace VSphereSim
