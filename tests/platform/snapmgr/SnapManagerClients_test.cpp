#include <gtest/gtest.h>

#include "platform/armgr/ArMgrClientAPI.h"
#include "platform/snapmgr/ZXSnapClientAPI.h"

namespace {

TEST(SMVolSnapInfo, ResetClearsTheRequestAndVolumes) {
    SMVolSnapInfo info;
    info.setRetrieveValidFlags(0x25);
    info.setCopyParam(3);
    info.setCopyParamType(2);
    info.setJobId(-5);
    SMVolumeInfo volume;
    volume.setArchFileId(1ULL << 40);
    info.addVolume(volume, true);
    info.reset(7);
    EXPECT_EQ(7ULL, info.getSnapJobId());
    EXPECT_EQ(0u, info.getRetrieveValidFlags());
    EXPECT_EQ(0u, info.getCopyParam());
    EXPECT_EQ(0, info.getCopyParamType());
    EXPECT_EQ(0, info.getJobId());
    EXPECT_TRUE(info.getVolumes().empty());
    EXPECT_EQ(0u, info.getRequestVolumeCount());
}

TEST(ZXSnapClientAPI, WithoutManagerEveryRequestFails) {
    ZXSnapClientAPI::SetManager(nullptr);
    ZXSnapClientAPI client;
    SMVolSnapInfo info;
    EXPECT_FALSE(client.getVolumeSnaps(info));
    long zero = 0, five = 5;
    EXPECT_FALSE(client.extendSnapVolumeMount(info, zero, five));
    EXPECT_NE(0, client.runPrePostSnapTask(1, ZX_PRE_SNAP_PHASE, 0, 1, 2));
}

TEST(ZXSnapClientAPI, ScriptAnswersAndRecords) {
    auto script = ZXSnapClientScript::Install();
    SMVolumeInfo answer;
    answer.setSourcePath("/vmfs/volumes/ds1");
    script->vecAnswerVolumes = {answer};
    script->nPrePostResult = 12;

    ZXSnapClientAPI client;
    SMVolSnapInfo info;
    info.setRetrieveValidFlags(0x26);
    EXPECT_TRUE(client.getVolumeSnaps(info));
    ASSERT_EQ(1u, info.getVolumes().size());
    EXPECT_EQ("/vmfs/volumes/ds1", info.getVolumes()[0].getSourcePath());
    ASSERT_EQ(1u, script->vecVolumeRequests.size());
    EXPECT_EQ(0x26u, script->vecVolumeRequests[0].getRetrieveValidFlags());

    long zero = 0, ten = 10;
    EXPECT_TRUE(client.extendSnapVolumeMount(info, zero, ten));
    ASSERT_EQ(1u, script->vecExtendCalls.size());
    EXPECT_EQ(10, script->vecExtendCalls[0].lExtendTime);
    EXPECT_EQ(1u, script->vecExtendCalls[0].nVolumes);

    EXPECT_EQ(12, client.runPrePostSnapTask(33, ZX_POST_SNAP_PHASE, 4, 2, 99));
    ASSERT_EQ(1u, script->vecPrePostCalls.size());
    EXPECT_EQ(33ul, script->vecPrePostCalls[0].ulAppId);
    EXPECT_EQ(2, script->vecPrePostCalls[0].nPhase);
    EXPECT_EQ(4, script->vecPrePostCalls[0].nStatus);
    EXPECT_EQ(99, script->vecPrePostCalls[0].nJobId);

    script->bVolumeSnapsResult = false;
    EXPECT_FALSE(client.getVolumeSnaps(info));
    ZXSnapClientScript::Uninstall();
    EXPECT_FALSE(ZXSnapClientAPI().getVolumeSnaps(info));
}

TEST(ArMgrClientAPI, ScriptedCodesInOrderAndNoManagerFails) {
    ArMgrClientAPI::SetManager(nullptr);
    ArMgrInvalidateArgs args;
    args.llJobId = 5;
    args.vecArchFileIds = {1, 2};
    ArMgrInvalidateResult result;
    EXPECT_NE(0, ArMgrClientAPI().invalidateArchFilesByJob(args, result));

    auto script = ArMgrClientScript::Install();
    script->vecInvalidateResults = {7, 0};
    EXPECT_EQ(7, ArMgrClientAPI().invalidateArchFilesByJob(args, result));
    EXPECT_EQ(0, ArMgrClientAPI().invalidateArchFilesByJob(args, result));
    EXPECT_EQ(0, ArMgrClientAPI().invalidateArchFilesByJob(args, result));
    ASSERT_EQ(3u, script->vecInvalidateCalls.size());
    EXPECT_EQ(5, script->vecInvalidateCalls[2].llJobId);
    ArMgrClientScript::Uninstall();
}

}  // namespace
