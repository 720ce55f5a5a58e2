// A full backup read through the interface's slots, as the agent reads it:
// every disk of a mount report read whole into a local image, the
// machine's other files kept with their records.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "include/IVMInfo.h"
#include "tests/support/TempDir.h"

namespace ZxTest {

struct SlotBackup {
    std::vector<std::string> images;
    std::vector<VMInfoStructs::SDisk> disks;                   // the disks' records
    std::vector<std::pair<std::string, std::string>> files;   // name, content
    std::vector<VMInfoStructs::SDisk> fileRecords;             // the files' records
};

// Reads the mounted machine's report into the backup, chunkSectors sectors
// per read; a failed step fails the test.
inline void ReadMountedMachine(IVMInfo* api, const MountCtx& mount, unsigned chunkSectors, SlotBackup& backup) {
    std::vector<VMInfoStructs::SMountInfoFull> report;
    ASSERT_EQ(1, api->GetFullMountInfo(mount, report)) << api->GetLastVMErrorDetails();
    for (const auto& record : report)
        for (const auto& d : record.vecDisks) {
            if (record.nFileBacked == 0) {
                backup.files.emplace_back(d.strIndexName, TempDir::Read(d.strFileName));
                backup.fileRecords.push_back(d);
                continue;
            }
            VmdkHandle handle{};
            ASSERT_EQ(1, api->OpenVmdk(mount.m_strVMName, mount.m_strVMGuid, d.strFileName, handle))
                << api->GetLastVMErrorDetails();
            UINT64 sectors = 0;
            ASSERT_EQ(1, api->GetVmdkCapacity(handle, sectors));
            std::string image(static_cast<size_t>(sectors * 512), '\0');
            for (UINT64 s = 0; s < sectors; s += chunkSectors)
                ASSERT_EQ(1, api->ReadVmdk(handle, s, chunkSectors, reinterpret_cast<unsigned char*>(&image[s * 512])));
            api->CloseVmdk(handle);
            backup.images.push_back(image);
            backup.disks.push_back(d);
        }
}

}  // namespace ZxTest
