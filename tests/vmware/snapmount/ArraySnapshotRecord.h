// The snapshot record of a job whose datastores the installed storage array
// has just snapped, through the client's four steps.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/snapmgr/ZXSnapClientAPI.h"

// volumes: source datastore and archive file id of each; sourceGuid, when
// given, is every volume's source GUID (a machine's for engine 66).
inline SMVolSnapInfo TakeArraySnapshot(const std::vector<std::pair<std::string, unsigned long long>>& volumes,
                                       int job, unsigned int zenfold, int engine,
                                       const std::string& sourceGuid = std::string()) {
    SMVolSnapInfo record;
    record.reset(0);
    record.setJobId(job);
    record.setZenfoldId(zenfold);
    record.setSnapShotEngineId(engine);
    for (const auto& v : volumes) {
        SMVolumeInfo volume;
        volume.setSourceDevice(v.first);
        volume.setArchFileId(v.second);
        volume.setSourceGUID(sourceGuid);
        record.addVolume(volume, true);
    }
    ZXSnapClientAPI client;
    EXPECT_TRUE(client.prepareVolumeSnaps(record) && client.preCreateVolumeSnaps(record) &&
                client.createVolumeSnaps(record) && client.postCreateVolumeSnaps(record))
        << record.getErrorString();
    return record;
}
