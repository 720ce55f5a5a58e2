// The steps of a file-level revert that work on the job's datastore list:
// which datastores allow it, the machine's backup file list and the names
// the array is asked to revert, grouped by archive file.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vmware/VMWareInfo.h"

namespace {
// Makes inherited members public, so the tests can fill the job's datastore list and read the flag
// and the grouped names without running a snapshot job.
class RevertObject : public CVMWareInfo {
public:
    using CVMWareInfo::m_bRevertSnapshotTwice;
    using CVMWareInfo::m_mapRevertFiles;
    using CVMWareInfo::m_vecSnapDatastores;
};

// Only the file names are set in the file layout; the other fields of each file keep their
// defaults.
VMInfoStructs::SVMInfo Machine(const std::string& name, const std::string& guid, unsigned snapshots,
                               const std::vector<std::string>& files) {
    VMInfoStructs::SVMInfo vm;
    vm.strVMName = name;
    vm.strVMGuid = guid;
    vm.nSnapshotCount = snapshots;
    for (const auto& f : files) {
        VMInfoStructs::SVMFile file;
        file.strFileName = f;
        vm.fileLayout.vecFiles.push_back(file);
    }
    return vm;
}

// The archive file id is the key under which names on this datastore are grouped for the revert,
// unless the context asks for indexing v2.
VMInfoStructs::SDatastoreInfo Datastore(const std::string& name, const std::string& type, UINT64 archiveFile,
                                        const std::vector<VMInfoStructs::SVMInfo>& vms) {
    VMInfoStructs::SDatastoreInfo ds;
    ds.strName = name;
    ds.strType = type;
    ds.nArchiveFileId = archiveFile;
    ds.vecVMs = vms;
    return ds;
}
}  // namespace

// Another machine's two snapshots do not make this machine's snapshots go
// twice; its own do.
TEST(FileRevert, TheFileListAndTheSnapshotFlagComeFromTheMachinesOwnEntry) {
    struct Case {
        const char* name;
        unsigned otherSnapshots, ownSnapshots;
        bool twice;
    } cases[] = {
        {"other machine twice", 2, 1, false},
        {"own twice", 0, 2, true},
        {"neither", 1, 0, false},
    };
    for (const auto& c : cases) {
        RevertObject obj;
        // The other machine comes first, so a search that took its files or its snapshot count
        // would fail. "G-APP" against "g-app" shows that the GUID is matched without regard to
        // case.
        obj.m_vecSnapDatastores = {
            Datastore("nfs1", "NFS", 11, {Machine("db", "g-db", c.otherSnapshots, {"[nfs1] db/db.vmx"})}),
            Datastore("nfs2", "NFS", 12,
                      {Machine("app", "G-APP", c.ownSnapshots, {"[nfs2] app/app.vmx", "[nfs2] app/app.vmdk"})}),
        };
        MountCtx ctx;
        ctx.m_strVMGuid = "g-app";
        std::vector<std::string> files;
        ASSERT_TRUE(obj.GetFileListForRevert(ctx, files, "")) << c.name;
        EXPECT_EQ((std::vector<std::string>{"[nfs2] app/app.vmx", "[nfs2] app/app.vmdk"}), files) << c.name;
        // The caller gives only the GUID; the name is filled in from the entry that was found.
        EXPECT_EQ("app", ctx.m_strVMName) << c.name;
        // Own counts of 1 and 0 give false and a count of 2 gives true, whatever the other machine
        // has.
        EXPECT_EQ(c.twice, obj.m_bRevertSnapshotTwice) << c.name;
    }
    RevertObject obj;
    // A machine that is found but has no files fails just like an unknown GUID below.
    obj.m_vecSnapDatastores = {Datastore("nfs1", "NFS", 11, {Machine("app", "g-app", 0, {})})};
    MountCtx ctx;
    ctx.m_strVMGuid = "g-app";
    std::vector<std::string> files;
    EXPECT_FALSE(obj.GetFileListForRevert(ctx, files, ""));
    ctx.m_strVMGuid = "g-missing";
    EXPECT_FALSE(obj.GetFileListForRevert(ctx, files, ""));
}

TEST(FileRevert, NamesAreGroupedByArchiveFileAndNeverLeaveTheirDatastore) {
    // "NFS2" is written in capitals while the paths say "[nfs2]", so the name lookup has to ignore
    // case.
    const std::vector<VMInfoStructs::SDatastoreInfo> job = {
        Datastore("nfs1", "NFS", 11, {}),
        Datastore("NFS2", "NFS", 12, {}),
    };
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        // When set, all names go under the first id of the context, 21, and the datastores' own
        // ids 11 and 12 play no part.
        bool indexingV2;
        bool result;
        // Names lose their datastore part and count from its root. A ".." component could then
        // lead into another machine's folder, as "app/../db/db.vmx" would, so such a path is
        // refused, as is a leading slash. One bad path refuses the whole list, even after a good
        // one.
        std::map<UINT64, std::vector<std::string>> revert;
    } cases[] = {
        {"by datastore",
         {"[nfs1] app/app.vmx", "[nfs2] app/app_1.vmdk", "[nfs1] app/app.vmdk"},
         false,
         true,
         {{11, {"app/app.vmx", "app/app.vmdk"}}, {12, {"app/app_1.vmdk"}}}},
        {"indexing v2 takes the first id", {"[nfs1] app/app.vmx", "[nfs2] app/x.vmdk"}, true, true,
         {{21, {"app/app.vmx", "app/x.vmdk"}}}},
        {"datastore without archive file", {"[nfs1] app/app.vmx", "[nfs9] app/app.vmdk"}, false, false, {}},
        {"parent folder", {"[nfs1] app/../db/db.vmx"}, false, false, {}},
        {"parent at the end", {"[nfs1] app/.."}, false, false, {}},
        {"absolute", {"[nfs1] /etc/passwd"}, false, false, {}},
        {"no datastore", {"app/app.vmx"}, false, false, {}},
        {"dots in a name are fine", {"[nfs1] app/app..vmx"}, false, true, {{11, {"app/app..vmx"}}}},
    };
    for (const auto& c : cases) {
        RevertObject obj;
        obj.m_vecSnapDatastores = job;
        MountCtx ctx;
        ctx.m_bIndexed = c.indexingV2;
        ctx.m_vecArchiveFileIDs = {21, 22};
        std::vector<FileInfo_t> files;
        EXPECT_EQ(c.result, obj.FixFileNamesForRevert(ctx, c.paths, files)) << c.name;
        // After a refusal neither the map nor the file list is looked at, so the empty map in
        // those cases is only a filler.
        if (!c.result) continue;
        std::map<UINT64, std::vector<std::string>> revert;
        // Reduces the entries to their names, in the order they were added, so the order within an
        // archive file is compared too.
        for (const auto& e : obj.m_mapRevertFiles)
            for (const auto& f : e.second) revert[e.first].push_back(f.strFileName);
        EXPECT_EQ(c.revert, revert) << c.name;
        // The flat list gets one entry per path, across all archive files.
        EXPECT_EQ(c.paths.size(), files.size()) << c.name;
    }
}
