// The array-snapshot backup of a made-up job against the installed array and
// backup system: one reserved archive file per datastore, the document
// written datastore by datastore into the results folder, the volumes in the
// object's record and the array snapshot.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/snap/SnapMetadataRecords.h"

// Probe: a CVMWareInfo that opens its snapshot record as m_volSnapInfo.
template <typename Probe>
int BackUpToArray(Probe& obj, SnapTest::SJob& job, const std::string& results) {
    job.ctx.m_strMetadataFolder = results;
    job.ctx.m_bIndexed = false;
    job.ctx.m_nZenfoldID = 2;
    job.ctx.m_nAppID = 9;
    for (size_t i = 0; i < job.datastores.size(); ++i) {
        unsigned long id = 0;
        EXPECT_EQ(1, obj.CreateArchiveFileForSnapBackup(job.ctx, id, job.datastores[i].strName));
        job.datastores[i].nArchiveFileId = static_cast<unsigned int>(id);
        job.volumes[i].nArchiveFileId = id;
    }
    for (size_t i = 0; i < job.datastores.size(); ++i) {
        EXPECT_EQ(1, obj.GenerateMetadataXML(job.ctx, job.datastores[i], job.volumes));
        SMVolumeInfo volume;
        volume.setSourceDevice(job.datastores[i].strName);
        volume.setArchFileId(job.datastores[i].nArchiveFileId);
        volume.setZenfoldId(2);
        volume.setAppId(9);
        obj.m_volSnapInfo.addVolume(volume, true);
    }
    return obj._CreateHWSnapshot(job.ctx);
}
