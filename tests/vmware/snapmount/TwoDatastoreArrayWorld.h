// A simulated vCenter with one host and two LUN-backed datastores, a machine
// on each, both served by one storage array.
#pragma once

#include <memory>
#include <string>

#include "platform/vsphere/VSphereWorldBuilder.h"

inline std::shared_ptr<VSphereSim::World> TwoDatastoreArrayWorld(const std::string& server,
                                                                 const std::string& folder) {
    VSphereSim::WorldBuilder b(server);
    b.Account("admin", "pw");
    b.Host("esx1").luns = {"naa.600a0b8000000001", "naa.600a0b8000000002"};
    b.Lun("naa.600a0b8000000001", 64LL << 20);
    b.Lun("naa.600a0b8000000002", 64LL << 20);
    b.Datastore("ds1").luns = {"naa.600a0b8000000001"};
    b.Datastore("ds2").luns = {"naa.600a0b8000000002"};
    b.Disk(b.VM("vm1", "esx1", "ds1"), 4LL << 20);
    b.Disk(b.VM("vm2", "esx1", "ds2"), 4LL << 20);
    b.StorageArray("array1", "Quorra", {3}, {"ds1", "ds2"});
    return b.Build(folder);
}
