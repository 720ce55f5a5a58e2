// Raw device mappings of an array snapshot backup: machines recorded per
// datastore by their snapshot job, one snapshot volume per mapped LUN, and
// the snapshot manager's datastore type numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/EvDebug.h"
#include "tests/vmware/snapmount/SnapMountTestWorld.h"

namespace {
// Sets only the name. That is enough for the map test, whose entries come out as "job:machine" and
// show nothing else of the record.
VMInfoStructs::SVMInfo Named(const std::string& name) {
    VMInfoStructs::SVMInfo vm;
    vm.strVMName = name;
    return vm;
}

// Both switches are set explicitly, so no test here leans on their defaults; the rest of the
// context stays as constructed.
MountCtx Switches(bool rdm, bool independent) {
    MountCtx ctx;
    ctx.m_bRDMSnapEnabled = rdm;
    ctx.m_bIndependentDiskSnapEnabled = independent;
    return ctx;
}

// Swaps the four characters "naa." for a fixed prefix: "naa.600a0001" gives "0200000000600a0001".
// A name shorter than four characters would make substr throw.
std::string Lun(const std::string& canonical) { return "0200000000" + canonical.substr(4); }

// "identifier:first machine" of each volume, in order.
std::vector<std::string> Volumes(const std::vector<SVolSnap>& volumes) {
    // A volume without machines shows as "identifier:" instead of indexing an empty vector.
    // Machines after the first do not appear, so a test that cares about their number has to check
    // vecVMInfos itself.
    std::vector<std::string> out;
    for (const auto& v : volumes)
        out.push_back(v.strVolumeGuid + ":" + (v.vecVMInfos.empty() ? std::string() : v.vecVMInfos[0].strVMName));
    return out;
}
}  // namespace

TEST(VMWareInfoSnapRDMVolumes, MachinesRecordedOncePerDatastoreAndJob) {
    ScopedRDMMap scoped;
    SnapJobObject job1(71), job2(72);
    // The second pass repeats the same calls. They return 1 again but add nothing, so a caller
    // cannot tell from the result whether the machine was new.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(1, job1.AddLUNToMap("ds1", Named("web")));
        EXPECT_EQ(1, job1.AddLUNToMap("ds2", Named("web")));
    }
    EXPECT_EQ(1, job1.AddLUNToMap("ds1", Named("db")));
    // The job number is part of what makes an entry unique: "web" under ds1 is kept a second time
    // as "72:web".
    EXPECT_EQ(1, job2.AddLUNToMap("ds1", Named("web")));
    const std::map<std::string, std::vector<std::string>> expected{
        {"ds1", {"71:web", "71:db", "72:web"}},
        {"ds2", {"71:web"}},
    };
    // The vectors compare element by element, so the order of recording within a datastore is
    // checked as well.
    EXPECT_EQ(expected, ScopedRDMMap::Entries());
}

TEST_F(SnapMountWorldTest, OneVolumePerMappedLunOfTheJobsMachines) {
    ScopedRDMMap scoped;
    auto obj = Connected(501);
    // The listing looks up the server by datastore name, and this one reappears below in strField3
    // and strHostName.
    obj->SetESXServer("ds1", "esx1");
    // The order matters: web is recorded before db, so the LUN they share is listed under web.
    obj->AddLUNToMap("ds1", Record(*obj, "web"));
    obj->AddLUNToMap("ds1", Record(*obj, "db"));

    EvLogCapture log;
    std::vector<SVolSnap> volumes;
    ASSERT_TRUE(obj->_GetVolumeListForRDM(Switches(true, false), volumes));
    // db's physical mapping of the LUN web maps too adds nothing; its
    // independent one is skipped.
    EXPECT_EQ((std::vector<std::string>{Lun("naa.600a0001") + ":web", Lun("naa.600a0002") + ":web"}),
              Volumes(volumes));
    // The volume list alone could not tell a skipped mapping from one that was never seen; the log
    // line can.
    EXPECT_TRUE(log.Contains("Mode [Independent] Type [10]")) << log.All();
    // This reference points into the vector and must not be used after volumes.clear() below.
    const SVolSnap& first = volumes[0];
    EXPECT_EQ(first.strVolumeGuid, first.strVolumeName);
    EXPECT_EQ("esx1", first.strField3);
    // Still one machine, although db maps this LUN too: the later mapping is dropped, not appended
    // to the existing volume.
    ASSERT_EQ(1u, first.vecVMInfos.size());
    EXPECT_EQ("RDM", first.datastore.strType);
    EXPECT_EQ(Lun("naa.600a0001"), first.datastore.strName);
    EXPECT_EQ("esx1", first.datastore.strHostName);
    ASSERT_EQ(1u, first.datastore.vecLuns.size());
    EXPECT_EQ("naa.600a0001", first.datastore.vecLuns[0].strCanonicalName);
    EXPECT_EQ("ARRAYCO", first.datastore.vecLuns[0].strVendor);
    ASSERT_EQ(1u, first.datastore.vecVMs.size());

    // With independent disks in the snapshot, db's independent mapping of
    // the third LUN is a volume of its own.
    volumes.clear();
    ASSERT_TRUE(obj->_GetVolumeListForRDM(Switches(true, true), volumes));
    EXPECT_EQ((std::vector<std::string>{Lun("naa.600a0001") + ":web", Lun("naa.600a0002") + ":web",
                                        Lun("naa.600a0003") + ":db"}),
              Volumes(volumes));
}

TEST_F(SnapMountWorldTest, MappingsTheHostCannotResolveAreSkipped) {
    ScopedRDMMap scoped;
    auto obj = Connected(502);
    obj->SetESXServer("ds2", "esx2");  // esx2 sees only the first LUN
    obj->AddLUNToMap("ds2", Record(*obj, "web"));
    EvLogCapture log;
    std::vector<SVolSnap> volumes;
    // A mapping that cannot be resolved is no failure of the listing. Of web's two LUNs, 600a0001
    // remains and 600a0002 is left out.
    ASSERT_TRUE(obj->_GetVolumeListForRDM(Switches(true, false), volumes));
    EXPECT_EQ((std::vector<std::string>{Lun("naa.600a0001") + ":web"}), Volumes(volumes));
    EXPECT_TRUE(log.Contains("because LUN-ID(s) could not be obtained")) << log.All();
}

TEST_F(SnapMountWorldTest, DatastoreWithoutAServerEndsTheList) {
    ScopedRDMMap scoped;
    auto obj = Connected(503);
    obj->SetESXServer("ds1", "esx1");
    obj->AddLUNToMap("ds1", Record(*obj, "web"));
    // No SetESXServer call was made for ds9, and that alone makes the listing fail.
    obj->AddLUNToMap("ds9", Record(*obj, "db"));
    EvLogCapture log;
    std::vector<SVolSnap> volumes;
    // The output is not emptied on failure, so a caller must go by the return value and not by
    // whether volumes were found.
    EXPECT_FALSE(obj->_GetVolumeListForRDM(Switches(true, false), volumes));
    EXPECT_TRUE(log.Contains("Could not find the ESX server associated with [ds9]")) << log.All();
    EXPECT_EQ(2u, volumes.size());  // ds1's volumes stay
}

TEST_F(SnapMountWorldTest, JobsOfOneProcessRecordAtOnceAndListTheirOwnLuns) {
    ScopedRDMMap scoped;
    auto webJob = Connected(601);
    auto dbJob = Connected(602);
    // Both records are taken before the threads start; the threads only read them.
    const VMInfoStructs::SVMInfo web = Record(*webJob, "web"), db = Record(*dbJob, "db");
    // Both jobs snapshot ds1 through esx1 and record their machines under it.
    std::vector<SVolSnap> webVolumes, dbVolumes;
    bool webOk = true, dbOk = true;
    // Captures nothing: each thread gets its own job, vector and flag, which leaves the recorded
    // machines as the state the two jobs share.
    auto run = [](SnapJobObject& job, const VMInfoStructs::SVMInfo& vm, std::vector<SVolSnap>& volumes, bool& ok) {
        job.SetESXServer("ds1", "esx1");
        for (int i = 0; i < 20; ++i) {
            job.AddLUNToMap("ds1", vm);
            volumes.clear();
            // The call stands left of &&, so it runs in each round even after a failure, and one
            // failed round keeps the flag false.
            ok = job._GetVolumeListForRDM(Switches(true, true), volumes) && ok;
        }
    };
    // std::thread copies its arguments; std::ref makes the results land in the variables checked
    // below.
    std::thread a(run, std::ref(*webJob), std::cref(web), std::ref(webVolumes), std::ref(webOk));
    std::thread b(run, std::ref(*dbJob), std::cref(db), std::ref(dbVolumes), std::ref(dbOk));
    // Both joins must come before the checks, which read what the threads wrote.
    a.join();
    b.join();
    EXPECT_TRUE(webOk);
    EXPECT_TRUE(dbOk);
    EXPECT_EQ((std::vector<std::string>{Lun("naa.600a0001") + ":web", Lun("naa.600a0002") + ":web"}),
              Volumes(webVolumes));
    // LUN 600a0001 appears here under db and above under web: duplicates are dropped within one
    // job's list, not across jobs.
    EXPECT_EQ((std::vector<std::string>{Lun("naa.600a0001") + ":db", Lun("naa.600a0003") + ":db"}),
              Volumes(dbVolumes));
    // Each job recorded its machine once, in whichever order they came.
    std::vector<std::string> ds1 = ScopedRDMMap::Entries()["ds1"];
    std::sort(ds1.begin(), ds1.end());
    EXPECT_EQ((std::vector<std::string>{"601:web", "602:db"}), ds1);
}

TEST(VMWareInfoSnapRDMVolumes, SnapshotManagerDatastoreTypes) {
    CVMWareInfo obj;
    // Case is ignored, but the whole name has to match: "nfs41" gives 3, while "NFS4" and "VMFS6"
    // give 0 like the empty string.
    struct Case {
        const char* type;
        long long number;
    } cases[] = {{"VMFS", 1}, {"vmfs", 1}, {"NFS", 2},  {"nfs41", 3}, {"Vvol", 4},
                 {"VSAN", 5}, {"rdm", 6},  {"", 0},     {"NFS4", 0},  {"VMFS6", 0}};
    for (const Case& c : cases) EXPECT_EQ(c.number, obj.GetSMDatastoreType(c.type)) << c.type;
    EvLogCapture log;
    obj.GetSMDatastoreType("CIFS");
    EXPECT_TRUE(log.Contains("Unknown datastore type [CIFS]"));
}
