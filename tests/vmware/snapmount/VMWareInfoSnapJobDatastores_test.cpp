// Kinds of datastore in a snapshot job's datastore list, and machines that
// failed in the snapshot phase.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/EvDebug.h"
#include "tests/vmware/snapmount/SnapMountTestWorld.h"

namespace {
// Only name and type are filled in; the kind tests look at the type, and machines are added where
// a test needs them.
VMInfoStructs::SDatastoreInfo Datastore(const std::string& name, const std::string& type) {
    VMInfoStructs::SDatastoreInfo ds;
    ds.strName = name;
    ds.strType = type;
    return ds;
}
}  // namespace

TEST(VMWareInfoSnapJobDatastores, KindsOfTheJobsDatastoreList) {
    // The vmfsOnly column means that no type is exactly NFS, NFS41 or RDM, so it also holds for an
    // empty list and for VVOL. Letter case does not matter. NFS4 and NFS41x both count as NFS, but
    // just the second as NFS 4, while RDMx and VMFS6 count as neither RDM nor VMFS.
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
        // A new object for each row, so its datastore list holds that row's types alone.
        SnapJobObject job;
        for (size_t i = 0; i < c.types.size(); ++i)
            job.JobDatastores().push_back(Datastore("ds" + std::to_string(i), c.types[i]));
        // The empty row needs its own text, because there is no first type to read.
        const std::string what = c.types.empty() ? "(empty)" : c.types[0] + "...";
        EXPECT_EQ(c.vmfsOnly, job.IsVMFSDatastore()) << what;
        EXPECT_EQ(c.rdm, job.AreRDMsPresent()) << what;
        EXPECT_EQ(c.nfs, job.AreNFSDatastoresPresent()) << what;
        EXPECT_EQ(c.nfs4, job.AreNFS4DatastoresPresent()) << what;
        EXPECT_EQ(c.vmfs, job.AreVMFSDatastoresPresent()) << what;
    }
}

TEST(VMWareInfoSnapJobDatastores, MachineFailedInTheSnapshotPhase) {
    auto vm = [](const std::string& name, const std::string& guid, unsigned int code) {
        VMInfoStructs::SVMInfo v;
        v.strVMName = name;
        v.strVMGuid = guid;
        v.nSnapErrorCode = code;
        return v;
    };
    SnapJobObject job;
    VMInfoStructs::SDatastoreInfo ds1 = Datastore("ds1", "VMFS"), ds2 = Datastore("ds2", "VMFS");
    // The web machine is fine on ds1 and failed with 18 on ds2, under a GUID in other letter case.
    // A search that stopped at the first match, or compared case, would miss the failure.
    ds1.vecVMs = {vm("web", "guid-web", 0), vm("quiet", "guid-quiet", 2000), vm("app", "guid-app", 0)};
    ds2.vecVMs = {vm("web", "GUID-WEB", 18), vm("db", "guid-db", 225), vm("app", "guid-app", 0)};
    job.JobDatastores() = {ds1, ds2};
    EvLogCapture log;
    // Listed on two datastores, failed on the second: true, its code the last error.
    EXPECT_TRUE(job.IsVMFailedInSnapBackup("Guid-Web"));
    EXPECT_EQ(18, static_cast<int>(job.GetLastVMError()));
    EXPECT_TRUE(log.Contains("VM [web] failed during snap backup with error code [18]"));
    // Tolerated codes count as success, so their machines stay mountable.
    job.SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
    for (const char* guid : {"guid-quiet", "guid-db", "guid-app"}) EXPECT_FALSE(job.IsVMFailedInSnapBackup(guid)) << guid;
    EXPECT_EQ(0, static_cast<int>(job.GetLastVMError()));
    log.Clear();
    // An unknown machine gives the same false as a healthy one, and only the log tells them apart.
    EXPECT_FALSE(job.IsVMFailedInSnapBackup("guid-none"));
    EXPECT_TRUE(log.Contains("VM with GUID [guid-none] not found."));
}
