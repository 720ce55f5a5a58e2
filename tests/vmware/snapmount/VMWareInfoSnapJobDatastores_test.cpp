// Kinds of datastore in a snapshot job's datastore list, and machines that
// failed in the snapshot phase.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/EvDebug.h"
#include "tests/vmware/snapmount/SnapMountTestWorld.h"

namespace {
VMInfoStructs::SDatastoreInfo Datastore(const std::string& name, const std::string& type) {
    VMInfoStructs::SDatastoreInfo ds;
    ds.strName = name;
    ds.strType = type;
    return ds;
}
}  // namespace

TEST(VMWareInfoSnapJobDatastores, KindsOfTheJobsDatastoreList) {
    struct Case {
        std::vector<std::string> types;
        bool vmfsOnly, rdm, nfs, nfs4, vmfs;
    } cases[] = {
        {{}, true, false, false, false, false},
        {{"VMFS", "VMFS"}, true, false, false, false, true},
        {{"VMFS", "RDM", "VMFS"}, false, true, false, false, true},
        {{"vmfs", "rdm"}, false, true, false, false, true},
        {{"NFS41"}, false, false, true, true, false},
        {{"nfs41", "VMFS"}, false, false, true, true, true},
        {{"NFS"}, false, false, true, false, false},
        // Only exact names stand for NFS and RDM in the first test; the
        // presence tests compare prefixes.
        {{"NFS4"}, true, false, true, false, false},
        {{"NFS41x"}, true, false, true, true, false},
        {{"VVOL", "VSAN"}, true, false, false, false, false},
        {{"RDMx", "VMFS6"}, true, false, false, false, false},
    };
    for (const Case& c : cases) {
        SnapJobObject job;
        for (size_t i = 0; i < c.types.size(); ++i)
            job.JobDatastores().push_back(Datastore("ds" + std::to_string(i), c.types[i]));
        const std::string what = c.types.empty() ? "(empty)" : c.types[0] + "...";
        EXPECT_EQ(c.vmfsOnly, job.IsVMFSDatastore()) << what;
        EXPECT_EQ(c.rdm, job.AreRDMsPresent()) << what;
        EXPECT_EQ(c.nfs, job.AreNFSDatastoresPresent()) << what;
        EXPECT_EQ(c.nfs4, job.AreNFS4DatastoresPresent()) << what;
        EXPECT_EQ(c.vmfs, job.AreVMFSDatastoresPresent()) << what;
    }
}
