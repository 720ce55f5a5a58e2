// The small vCenter site that the restore tests restore into (data center
// DC1, cluster C1 with host esx1, a 1 TiB VMFS datastore ds1 on it), the
// look-ups they make in it and the restore contexts they start from.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "include/VMInfoContexts.h"
#include "platform/vsphere/VSphereWorld.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "tests/support/TempDir.h"

namespace ZxTest {

inline void AddRestoreSite(VSphereSim::WorldBuilder& b, const std::string& user, const std::string& password) {
    b.Account(user, password);
    b.Datacenter("DC1");
    b.Cluster("C1");
    b.Host("esx1", "C1");
    b.Datastore("ds1", "VMFS", 1LL << 40, {"esx1"});
}

// The machine of that name now; null when there is none. The pointer lasts
// until the world's machines change.
inline VSphereSim::SimVM* FindSimVM(VSphereSim::World& world, const std::string& name) {
    for (auto& vm : world.vms)
        if (vm.strName == name) return &vm;
    return nullptr;
}

inline int CountCalls(const VSphereSim::World& world, const std::string& method) {
    int n = 0;
    for (const auto& c : world.Calls()) n += c.strMethod == method;
    return n;
}

// The file-list entry of a backed-up configuration file.
inline VMInfoStructs::SDisk RestoreConfigEntry(const std::string& name) {
    VMInfoStructs::SDisk d;
    d.eDiskType = static_cast<DiskType_t>(1);
    d.nBackingKind = 0;
    d.strIndexName = name;
    return d;
}

// A full-VM restore of a machine under that name onto esx1 and ds1.
inline RestoreCtx FullRestoreCtx(const std::string& name) {
    RestoreCtx ctx;
    ctx.m_eRestoreFlavor = VM_RESTORE_FLAVOR_FULL_VM;
    ctx.m_strVMName = name;
    ctx.m_strDestHost = "esx1";
    ctx.m_strDestDatastore = "ds1";
    return ctx;
}

// Sector ranges [first, end) of a changed-extent file, up to its end record.
inline std::vector<std::pair<int64_t, int64_t>> ReadChangedExtents(const std::string& path) {
    std::vector<std::pair<int64_t, int64_t>> ranges;
    const std::string data = TempDir::Read(path);
    for (size_t at = 0; at + 16 <= data.size(); at += 16) {
        int64_t first = 0, end = 0;
        memcpy(&first, data.data() + at, 8);
        memcpy(&end, data.data() + at + 8, 8);
        if (first == -1 && end == -1) break;
        ranges.emplace_back(first, end);
    }
    return ranges;
}

}  // namespace ZxTest
