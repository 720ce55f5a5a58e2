/*
 * Loads simulated worlds from JSON, given as a file or as text, and checks both what a good world
 * holds and what message a bad one gives. A load returns the world, or null with the reason in an
 * error string, so the tests follow one pattern: load, check the pointer, then look into the world
 * or search the error. Refusals are matched on fragments of that text, which makes the loader's
 * wording part of what is tested. Further tests look a world up by server name and read guest data
 * back from its disks.
 */
#include "platform/vsphere/VSphereWorldLoader.h"

#include <gtest/gtest.h>

#include "platform/vsphere/VSphereServers.h"
#include "tests/support/TempDir.h"

using namespace VSphereSim;

// The names and counts below mirror default-world.json, so a change there needs a change here.
// ZX_SOURCE_DIR makes the path independent of the folder the tests run in.
TEST(VSphereWorldLoader, TheDefaultWorldLoads) {
    std::string error;
    auto w = LoadWorldFile(std::string(ZX_SOURCE_DIR) + "/tools/world/default-world.json", error);
    // Must stop the test on null, since every later line goes through w.
    ASSERT_TRUE(w) << error;
    EXPECT_EQ("vcenter.demo.local", w->server.strName);
    EXPECT_TRUE(w->server.bVCenter);
    EXPECT_EQ(3u, w->hosts.size());
    EXPECT_EQ(HOST_DISCONNECTED, w->FindHost("esx3.demo.local")->nConnectionState);
    EXPECT_EQ("NFS41", w->FindDatastore("nfs-share")->strType);
    // The demo's NFS datastore names no export: its disks would be opened
    // through a real NFS mount otherwise.
    EXPECT_TRUE(w->FindDatastore("nfs-share")->strRemoteHost.empty());
    ASSERT_EQ(4u, w->vms.size());
    std::string e;
    SimVM* web = w->FindVM("web01", "", false, e);
    ASSERT_NE(nullptr, web);
    EXPECT_EQ(POWER_ON, web->nPowerState);
    EXPECT_EQ(2u, web->disks.size());
    // The second disk lies on nfs-share while the snapshot file checked below is on datastore1: a
    // disk may name a datastore other than the one its machine's files are on.
    EXPECT_EQ("[nfs-share] web01/web01_1.vmdk", web->disks[1].strFile);
    ASSERT_EQ(2u, web->snapshots.size());
    // Parents come before children in the list, and the link between them is the parent's moref.
    // The last snapshot is also the current one.
    EXPECT_EQ(web->snapshots[0].strMoref, web->snapshots[1].strParent);
    EXPECT_EQ(web->snapshots[1].strMoref, web->strCurrentSnapshot);
    EXPECT_EQ(1u, web->tags.size());
    // Vectors compare element by element, so the samples must keep the order of the file.
    EXPECT_EQ((std::vector<long long>{1200, 1350, 990}), web->counters[1]);
    EXPECT_TRUE(w->customFieldNames.count("Backup Status"));
    // Looks past the records into the datastore: the second snapshot's state file must exist there
    // as a file.
    EXPECT_TRUE(w->DatastoreFileExists("[datastore1] web01/web01-Snapshot2.vmsn"));
    // The demo's agent reaches the guest with the world's guest account.
    EXPECT_EQ(1u, web->guestAccounts.size());
    // Together with the size of 1, this proves that root is the only account.
    EXPECT_EQ(1u, web->guestAccounts.count("root"));
}

// Each text breaks one rule, from input that does not parse to a value of the wrong type, and must
// give no world at all rather than one with the bad entry left out.
TEST(VSphereWorldLoader, ReportsMistakesWithTheirPlace) {
    struct Case {
        const char* json;
        // Only part of the message, so the loader is free to put the place or further detail
        // around it.
        const char* fragment;
    } cases[] = {
        {"{", "parse"},
        {"{}", "\"server\" is required"},
        {R"({"server":{"name":"x","kind":"hyperv"}})", "kind"},
        {R"({"server":{"name":"x"},"datacenters":[{"name":"D","hosts":[{"name":"h","colour":"red"}]}]})",
         "unknown key \"colour\""},
        {R"({"server":{"name":"x"},"datacenters":[{"name":"D","vms":[{"name":"v","host":"h"}]}]})",
         "vm v: \"datastore\" is required"},
        {R"({"server":{"name":"x"},"datacenters":[{"name":"D","vms":[{"name":"v","host":"h","datastore":"d","power":"maybe"}]}]})",
         "\"power\""},
        {R"({"server":{"name":"x"},"datacenters":[{"name":"D","datastores":[{"name":"d","capacityGB":"lots"}]}]})",
         "must be a number"},
        {R"({"server":{"name":"x"},"datacenters":[{"name":"D","vms":[{"name":"v","host":"h","datastore":"d","guestAccounts":["root"]}]}]})",
         "\"guestAccounts\" must map user names to passwords"},
        {R"({"server":{"name":"x"},"datacenters":[{"name":"D","vms":[{"name":"v","host":"h","datastore":"d","guestAccounts":{"root":1}}]}]})",
         "passwords must be texts"},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so that a message left by an earlier one cannot satisfy a later
        // check.
        std::string error;
        EXPECT_FALSE(LoadWorldText(c.json, error)) << c.json;
        EXPECT_NE(std::string::npos, error.find(c.fragment)) << c.json << " -> " << error;
    }
    std::string error;
    // A path that leads nowhere gets a message of its own, not a parse error.
    EXPECT_FALSE(LoadWorldFile("/nonexistent/world.json", error));
    EXPECT_NE(std::string::npos, error.find("does not exist"));
}

// Worlds that cannot exist are refused, naming the entry and the key.
TEST(VSphereWorldLoader, RefusesImpossibleWorlds) {
    // Wraps the two lists in a world with one data center D and one host h. Callers pass the
    // objects joined by commas and without brackets; an empty string gives an empty list.
    auto world = [](const std::string& datastores, const std::string& vms) {
        return R"({"server":{"name":"vc"},"datacenters":[{"name":"D","hosts":[{"name":"h"}],"datastores":[)" +
               datastores + R"(],"vms":[)" + vms + "]}]}";
    };
    // 100 GB with 20 GB used leaves 80 GB free, the figure the disk cases reckon with. A disk of
    // 81 GB is refused on it, and a thick disk of 50 GB leaves 30 GB, too little for the 40 GB
    // disk after it.
    const std::string ds = R"({"name":"ds","capacityGB":100,"usedGB":20})";
    struct Case {
        std::string json;
        const char* fragment;
    } cases[] = {
        {world(ds + "," + ds, ""), "datastore ds: \"name\" \"ds\" is taken by data center D datastore ds"},
        {world(ds, R"({"name":"v","host":"h","datastore":"ds"},{"name":"v","host":"h","datastore":"ds"})"),
         "vm v: \"name\" \"v\" is taken by data center D vm v (machine names must be unique)"},
        {world(R"({"name":"ds","capacityGB":-1})", ""), "datastore ds: \"capacityGB\" must be more than 0"},
        {world(R"({"name":"ds","capacityGB":0})", ""), "datastore ds: \"capacityGB\" must be more than 0"},
        {world(R"({"name":"ds","usedGB":-2})", ""), "datastore ds: \"usedGB\" must be 0 or more"},
        {world(R"({"name":"ds","capacityGB":10,"usedGB":11})", ""), "datastore ds: \"usedGB\" (11 GB) is more than"},
        {world(ds, R"({"name":"v","host":"h","datastore":"ds","disks":[{"sizeGB":-4,"guestDataMB":1}]})"),
         "vm v disk 1: \"sizeGB\" must be more than 0"},
        {world(ds, R"({"name":"v","host":"h","datastore":"ds","disks":[{"sizeGB":0}]})"),
         "vm v disk 1: \"sizeGB\" must be more than 0"},
        {world(ds, R"({"name":"v","host":"h","datastore":"ds","memoryMB":-512})"), "vm v: \"memoryMB\" must be more"},
        {world(ds, R"({"name":"v","host":"h","datastore":"ds","disks":[{"sizeGB":81}]})"),
         "vm v disk 1: \"sizeGB\" (81 GB) is more than the free space of datastore ds (80 GB)"},
        // Thick disks take their size; thin ones only what the guest writes.
        {world(ds, R"({"name":"v","host":"h","datastore":"ds","disks":[{"sizeGB":50,"thin":false},{"sizeGB":40}]})"),
         "vm v disk 2: \"sizeGB\" (40 GB) is more than the free space of datastore ds (30 GB)"},
        {world(ds, R"({"name":"v","host":"h","datastore":"ds","disks":[{"sizeGB":1,"guestDataMB":2048}]})"),
         "vm v disk 1: \"guestDataMB\" must be between 0 and the disk's size"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(LoadWorldText(c.json, error)) << c.json;
        EXPECT_NE(std::string::npos, error.find(c.fragment)) << c.json << " -> " << error;
    }
    std::string error;
    // The limit holds for each thin disk alone, not for their sum: 60 and 70 GB make 130 GB, more
    // than the 80 GB free, yet each fits by itself and neither reserves its size. Leaving out
    // "thin" therefore means a thin disk.
    EXPECT_TRUE(LoadWorldText(world(ds, R"({"name":"v","host":"h","datastore":"ds","disks":[{"sizeGB":60},{"sizeGB":70}]})"),
                              error))
        << error;

    // A datastore folder that cannot be made (a file stands in its place),
    // reported with the file's name.
    ZxTest::TempDir dir;
    // The folder of datastore ds would be made at this very path, because the load below gets
    // dir.Path() as its root.
    dir.Write("ds", "not a folder");
    // Write returns the path of the new file, which serves both as the argument and as part of the
    // expected message.
    const std::string file = dir.Write("world.json", world(ds, R"({"name":"v","host":"h","datastore":"ds"})"));
    EXPECT_FALSE(LoadWorldFile(file, error, dir.Path()));
    // Position 0 fixes the whole beginning of the message; what follows the folder's path is left
    // open.
    EXPECT_EQ(0u, error.find("the world file " + file + ": world: cannot create the folder " + dir.Path() + "/ds"))
        << error;
}

// The flag FindServer sets depends on the name asked for, not on the world found: the same world
// gives true for the vCenter's name and false for one of its hosts.
TEST(VSphereServers, NamesFindRegisteredWorldsAndTheDefaultWorld) {
    std::string error;
    auto w = LoadWorldText(R"({"server":{"name":"vc.reg.test"},
        "datacenters":[{"name":"D","hosts":[{"name":"esx.reg.test"}]}]})",
                           error);
    ASSERT_TRUE(w) << error;
    bool vcenter = false;
    {
        // Registers w under the name for this block only. The check after the block shows that the
        // name no longer leads to it.
        ScopedServer server("vc.reg.test", w);
        // Registered in lower case and asked for in upper case: names match without regard to
        // case.
        EXPECT_EQ(w, FindServer("VC.REG.TEST", vcenter));
        EXPECT_TRUE(vcenter);
        EXPECT_EQ(w, FindServer("esx.reg.test", vcenter));
        EXPECT_FALSE(vcenter);
    }
    // Only says that the name does not lead to w any more; what it gives instead is not checked
    // here.
    EXPECT_NE(w, FindServer("vc.reg.test", vcenter));
    // The default world answers to its own names.
    auto def = FindServer("esx1.demo.local", vcenter);
    ASSERT_TRUE(def);
    EXPECT_FALSE(vcenter);
    // Compares pointers: both names must lead to one shared default world, not to two loads of the
    // same file.
    EXPECT_EQ(def, FindServer("vcenter.demo.local", vcenter));
    EXPECT_TRUE(vcenter);
    // A name nobody has gives null; the default world is no catch-all.
    EXPECT_FALSE(FindServer("nowhere.test", vcenter));
}

// The 3 MB of guest data lie on the 1 GB disk as three pieces of 1 MB at equal distances, and two
// separate loads must put the same bytes there.
TEST(VSphereWorldLoader, GuestDataIsSpreadOverTheDiskTheSameOnEveryLoad) {
    const std::string text = R"({"server":{"name":"vc"},"datacenters":[{"name":"D",
        "hosts":[{"name":"h"}],"datastores":[{"name":"ds","hosts":["h"]}],
        "vms":[{"name":"v","host":"h","datastore":"ds","disks":[{"sizeGB":1,"guestDataMB":3}]}]}]})";
    std::string error;
    auto first = LoadWorldText(text, error);
    ASSERT_TRUE(first) << error;
    auto second = LoadWorldText(text, error);
    ASSERT_TRUE(second) << error;
    SimVM* vm = first->FindVM("v", "", false, error);
    ASSERT_NE(nullptr, vm);
    const std::string file = vm->disks[0].strFile;
    // The disk's size divided by three pieces, rounded down to a whole MB. 1,073,741,824 / 3 is
    // 357,913,941 bytes, which holds 341 whole MB, so the pieces start at 0, 341 MB and 682 MB.
    const unsigned long long stride = (1ULL << 30) / 3 / (1 << 20) * (1 << 20);
    std::vector<unsigned char> a(1 << 20), b(1 << 20), zero(1 << 20, 0);
    for (unsigned long long offset : {0ULL, stride, 2 * stride}) {
        ASSERT_TRUE(first->ReadDiskContent(file, offset, a.data(), a.size(), error)) << error;
        ASSERT_TRUE(second->ReadDiskContent(file, offset, b.data(), b.size(), error)) << error;
        // Checked before the two loads are compared, because two empty disks would be equal as
        // well.
        EXPECT_NE(zero, a) << "piece at " << offset;
        EXPECT_EQ(a, b) << "piece at " << offset;
    }
    // 1 MB is just behind the first piece and far before the second at 341 MB, so this whole MB
    // must read as zeros.
    ASSERT_TRUE(first->ReadDiskContent(file, 1 << 20, a.data(), a.size(), error)) << error;
    EXPECT_EQ(zero, a) << "between the pieces the disk stays empty";

    // 2048 MB of data cannot fit on a disk of 1 GB, so the load fails instead of cutting the data
    // down.
    EXPECT_FALSE(LoadWorldText(R"({"server":{"name":"vc"},"datacenters":[{"name":"D","hosts":[{"name":"h"}],
        "datastores":[{"name":"ds","hosts":["h"]}],
        "vms":[{"name":"v","host":"h","datastore":"ds","disks":[{"sizeGB":1,"guestDataMB":2048}]}]}]})",
                               error));
    EXPECT_NE(std::string::npos, error.find("guestDataMB")) << error;
}

// Raw device mappings name LUNs of the world (served by an array); the
// mapping file takes none of its datastore's space.
TEST(VSphereWorldLoader, RawDeviceMappingsNameLunsOfTheWorld) {
    // The disk argument is one object, while the LUN argument is a whole JSON array with its
    // brackets. The LUN has 500 GB and the datastore only 100 GB, so a disk charged to the
    // datastore would not fit.
    auto world = [](const std::string& disk, const std::string& arrayLuns) {
        return R"({"server":{"name":"vc"},"datacenters":[{"name":"D","hosts":[{"name":"h","luns":["naa.61"]}],
                   "luns":[{"canonicalName":"naa.61","sizeGB":500}],
                   "datastores":[{"name":"ds","capacityGB":100}],
                   "vms":[{"name":"v","host":"h","datastore":"ds","disks":[)" +
               disk + R"(]}]}],
                 "storageArrays":[{"name":"a1","vendor":"V","engines":[3],"datastores":["ds"],"adapter":"FC","luns":)" +
               arrayLuns + "}]}";
    };
    std::string error;
    // A mapping of 500 GB loads on the datastore of 100 GB, which shows that its size is not
    // counted there.
    auto w = LoadWorldText(world(R"({"sizeGB":500,"diskType":11,"lun":"naa.61"})", R"(["naa.61"])"), error);
    ASSERT_TRUE(w) << error;
    std::string e;
    // A reference into the world, valid as long as w holds it. The at() call throws if the machine
    // has no disk.
    const SimDisk& disk = w->FindVM("v", "", false, e)->disks.at(0);
    EXPECT_EQ("naa.61", disk.strLun);
    EXPECT_TRUE(disk.IsRdm());
    EXPECT_EQ((std::vector<std::string>{"naa.61"}), w->storageArrays.at(0).luns);
    EXPECT_EQ("FC", w->storageArrays.at(0).strAdapterType);

    // The mistakes are a LUN on a disk whose type is no mapping, a LUN the world does not know,
    // and an array serving an unknown LUN. In the last case the disk is a plain one of 1 GB, so
    // the message can only come from the array.
    struct Case {
        std::string json;
        const char* fragment;
    } cases[] = {
        {world(R"({"sizeGB":1,"lun":"naa.61"})", "[]"), "vm v disk 1: \"lun\" needs \"diskType\" 10 or 11"},
        {world(R"({"sizeGB":1,"diskType":10,"lun":"naa.99"})", "[]"), "raw device mapping of LUN \"naa.99\""},
        {world(R"({"sizeGB":1})", R"(["naa.98"])"), "Storage array [a1] serves LUN [naa.98], which does not exist."},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(LoadWorldText(c.json, error)) << c.json;
        EXPECT_NE(std::string::npos, error.find(c.fragment)) << c.json << " -> " << error;
    }
}

// The counterpart of the default world's share, which leaves its export out: given here, host and
// path must come back unchanged.
TEST(VSphereWorldLoader, AnNFSDatastoreKeepsItsExport) {
    std::string error;
    auto w = LoadWorldText(R"({"server":{"name":"vc"},"datacenters":[{"name":"D","hosts":[{"name":"h"}],
        "datastores":[{"name":"nfs","type":"NFS41","capacityGB":10,"hosts":["h"],
                       "remoteHost":"nas1","remotePath":"/export/nfs"}]}]})",
                           error);
    ASSERT_TRUE(w) << error;
    EXPECT_EQ("nas1", w->FindDatastore("nfs")->strRemoteHost);
    EXPECT_EQ("/export/nfs", w->FindDatastore("nfs")->strRemotePath);
}
