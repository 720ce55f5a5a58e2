/*
 * Covers the clients for snapshots and archives, the scripts that answer them, and the helpers
 * around SMVolSnapInfo and mount path strings. A client object passes its request to the manager
 * installed for the whole process and fails when there is none. A script takes the manager's
 * place, gives the results set on it and records what it was asked. Since that state outlives a
 * test, each test that installs a script also uninstalls it. SMVolSnapInfo carries both the
 * request and the answer.
 */
#include <gtest/gtest.h>

#include "platform/armgr/ArMgrClientAPI.h"
#include "platform/snapmgr/SMMountPath.h"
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
    // The argument becomes the snapshot job id, while the separate job id, set to -5 above, goes
    // back to 0 with the rest.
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
    // The manager is shared by all client objects, so one left by an earlier test would change the
    // outcome here.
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
    // The script keeps the request as it was sent, which lets a test check the flags its caller
    // chose.
    EXPECT_EQ(0x26u, script->vecVolumeRequests[0].getRetrieveValidFlags());

    long zero = 0, ten = 10;
    EXPECT_TRUE(client.extendSnapVolumeMount(info, zero, ten));
    ASSERT_EQ(1u, script->vecExtendCalls.size());
    EXPECT_EQ(10, script->vecExtendCalls[0].lExtendTime);
    // The one volume counted here is the answer that getVolumeSnaps left in info.
    EXPECT_EQ(1u, script->vecExtendCalls[0].nVolumes);

    // The scripted value is itself the return value here, unlike the requests that return true or
    // false.
    EXPECT_EQ(12, client.runPrePostSnapTask(33, ZX_POST_SNAP_PHASE, 4, 2, 99));
    ASSERT_EQ(1u, script->vecPrePostCalls.size());
    EXPECT_EQ(33ul, script->vecPrePostCalls[0].ulAppId);
    EXPECT_EQ(2, script->vecPrePostCalls[0].nPhase);
    EXPECT_EQ(4, script->vecPrePostCalls[0].nStatus);
    EXPECT_EQ(99, script->vecPrePostCalls[0].nJobId);

    // The switch wins over the answer volumes, which are still set.
    script->bVolumeSnapsResult = false;
    EXPECT_FALSE(client.getVolumeSnaps(info));
    ZXSnapClientScript::Uninstall();
    EXPECT_FALSE(ZXSnapClientAPI().getVolumeSnaps(info));
}

TEST(ZXSnapClientAPI, ScriptedRequestsFailWithTheirCodeAndAFailureAlwaysCarriesOne) {
    auto script = ZXSnapClientScript::Install();
    // Failures are chosen by method name, so other requests keep succeeding. The code must reach
    // both the info and the client, as callers may read either one.
    script->mapFailures["mountVolumes"] = 60207;
    ZXSnapClientAPI client;
    SMVolSnapInfo info;
    EXPECT_FALSE(client.mountVolumes(info));
    EXPECT_EQ(60207, info.getErrorCode());
    EXPECT_EQ(60207, client.getErrCode());
    // A success sets the client's code back to 0, so the code describes the latest request and not
    // the 60207 before it.
    EXPECT_TRUE(client.revertFiles(info, {FileInfo_t{"vm/vm.vmx"}}));
    EXPECT_EQ(0, client.getErrCode());
    ASSERT_EQ(1u, script->vecRevertedFiles.size());
    EXPECT_EQ("vm/vm.vmx", script->vecRevertedFiles[0][0].strFileName);
    script->bVolumeSnapsResult = false;  // fails without a code of its own
    EXPECT_FALSE(client.getVolumeSnaps(info));
    // Callers can take a nonzero code as given after a failed request, even if the script named
    // none.
    EXPECT_NE(0, client.getErrCode());
    ZXSnapClientScript::Uninstall();
    ZXSnapClientAPI none;
    EXPECT_FALSE(none.createVolumeSnaps(info));
    EXPECT_EQ(ZXSM_ERR_NO_MANAGER, none.getErrCode());
    // The code overwrites whatever the earlier requests left in the same info.
    EXPECT_EQ(ZXSM_ERR_NO_MANAGER, info.getErrorCode());
}

TEST(SMMountPath, ValuesAndTheMaskedPassword) {
    // The password may itself contain commas, colons and braces. It stands last, so its value runs
    // up to the final brace and comes out whole as "p,a}s:s".
    const std::string path = "{vcname:vc1,esxname:,username:admin,password:p,a}s:s}";
    struct Case {
        const char* key;
        bool found;
        const char* value;
    };
    // An empty esxname counts as found, with an empty value. "name" is only the tail of three
    // longer keys and must not match them; the output then keeps its old content.
    for (const Case& c : {Case{"vcname", true, "vc1"}, Case{"esxname", true, ""}, Case{"username", true, "admin"},
                          Case{"password", true, "p,a}s:s"}, Case{"name", false, ""}}) {
        std::string value = "unset";
        EXPECT_EQ(c.found, ReadMountPathValue(path, c.key, value)) << c.key;
        EXPECT_EQ(c.found ? c.value : "unset", value) << c.key;
    }
    // One star replaces each password character, seven for "p,a}s:s", and the closing brace stays.
    EXPECT_EQ("{vcname:vc1,esxname:,username:admin,password:*******}", MaskMountPathPassword(path));
    EXPECT_EQ("{vcname:vc1}", MaskMountPathPassword("{vcname:vc1}"));
    // Without a closing brace the mask runs to the end of the text, so a cut-off path does not
    // show its password.
    EXPECT_EQ("{password:***", MaskMountPathPassword("{password:abc"));
}

TEST(SMVolSnapInfo, DumpMasksMountPasswordsAndCredentials) {
    SMVolSnapInfo info;
    SMVolumeInfo volume;
    volume.setMountPath("{vcname:vc,esxname:h,username:u,password:top}secret}");
    // The index returned by addVolume is what the setters for a single volume expect; one past it
    // is refused below.
    const int index = info.addVolume(volume, true);
    EXPECT_TRUE(info.setESXServerCredentials(index, "user:root;password:hidden"));
    EXPECT_FALSE(info.setESXServerCredentials(index + 1, "x"));
    const std::string text = info.dump("> ");
    EXPECT_EQ(std::string::npos, text.find("secret"));
    EXPECT_EQ(std::string::npos, text.find("hidden"));
    // Ten stars for "top}secret": the mask must not stop at the first brace, or "secret" would be
    // left readable.
    EXPECT_NE(std::string::npos, text.find("password:**********}"));
}

TEST(SMVolSnapInfo, SnapshotKindsAndThePerDatastoreView) {
    // No snapshots give -2, a persistent one 0, a non-persistent one 1, and both kinds together
    // -3. An unknown kind beside a non-persistent one gives -1. Only exactly 1 means yes, so a
    // test for nonzero would take the negative results for consent.
    struct Case {
        std::vector<int> kinds;
        int expected;
    };
    for (const Case& c : {Case{{}, -2}, Case{{ZXSM_SNAP_PERSISTENT}, 0}, Case{{ZXSM_SNAP_NON_PERSISTENT}, 1},
                          Case{{ZXSM_SNAP_NON_PERSISTENT, ZXSM_SNAP_PERSISTENT}, -3},
                          Case{{ZXSM_SNAP_NON_PERSISTENT, ZXSM_SNAP_KIND_UNKNOWN}, -1}}) {
        SMVolSnapInfo info;
        for (int k : c.kinds) {
            SMSnapInfo snap;
            snap.setPersistence(k);
            info.addSnap(snap);
        }
        EXPECT_EQ(c.expected, info.checkWhetherSnapsSupportNonPersistentMount()) << c.kinds.size();
    }

    SMVolSnapInfo info;
    // Volume 1 is ds1, VMFS, not mounted, with snapshot 11; volume 2 is ds2, NFS, mounted, with
    // snapshot 12. They differ in every property checked below, so a mix-up between them would
    // show.
    for (unsigned int id : {1u, 2u}) {
        SMVolumeInfo v;
        v.setSMVolumeId(id);
        v.setSourceDevice("ds" + std::to_string(id));
        v.setMountStatus(id == 2 ? 1 : 0);
        info.setKELQDatastoreTypeForVol(info.addVolume(v, true), id == 1 ? ZXSM_DS_VMFS : ZXSM_DS_NFS);
        SMSnapInfo snap;
        snap.setSnapId(10 + id);
        snap.setSnapDevice("{device:d,lunuuid:u" + std::to_string(id) + "}");
        info.addSnap(snap);
        // This entry ties a volume to its snapshot by their ids; the order in which they were
        // added does not.
        info.addVolSnapMap(SMVolSnapMapInfo(id, 10 + id));
    }
    std::list<SMKELQVolumeInfo> all, unmounted, mounted, none;
    // The last argument selects by mount state: 1 for unmounted, 2 for mounted, and 3 for both. A
    // 4 is refused, and so is a 3 as the first argument.
    EXPECT_EQ(0, info.getKELQVolumeInfoList(0, all, 3));
    EXPECT_EQ(0, info.getKELQVolumeInfoList(0, unmounted, 1));
    EXPECT_EQ(0, info.getKELQVolumeInfoList(0, mounted, 2));
    EXPECT_NE(0, info.getKELQVolumeInfoList(0, none, 4));
    EXPECT_NE(0, info.getKELQVolumeInfoList(3, none, 3));
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(ZXSM_DS_NFS, all.back().getDatastoreKind());
    ASSERT_EQ(1u, all.back().getSnaps().size());
    // The second volume carries only snapshot 10 + 2 = 12, the one mapped to it, and not 11.
    EXPECT_EQ(12u, all.back().getSnaps()[0].getSnapId());
    ASSERT_EQ(1u, unmounted.size());
    EXPECT_EQ("ds1", unmounted.front().getVolumeName());
    ASSERT_EQ(1u, mounted.size());
    EXPECT_EQ("ds2", mounted.front().getVolumeName());
}

TEST(ArMgrClientAPI, ScriptedCodesInOrderAndNoManagerFails) {
    ArMgrClientAPI::SetManager(nullptr);
    ArMgrInvalidateArgs args;
    args.llJobId = 5;
    args.vecArchFileIds = {1, 2};
    ArMgrInvalidateResult result;
    EXPECT_NE(0, ArMgrClientAPI().invalidateArchFilesByJob(args, result));

    auto script = ArMgrClientScript::Install();
    // Each call below uses a new client object, so the position in this list is kept by the
    // script. The third call has no code of its own left, still returns 0 and is recorded like the
    // others.
    script->vecInvalidateResults = {7, 0};
    EXPECT_EQ(7, ArMgrClientAPI().invalidateArchFilesByJob(args, result));
    EXPECT_EQ(0, ArMgrClientAPI().invalidateArchFilesByJob(args, result));
    EXPECT_EQ(0, ArMgrClientAPI().invalidateArchFilesByJob(args, result));
    ASSERT_EQ(3u, script->vecInvalidateCalls.size());
    EXPECT_EQ(5, script->vecInvalidateCalls[2].llJobId);
    ArMgrClientScript::Uninstall();
}

}  // namespace
