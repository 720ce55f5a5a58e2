// Import of a restored machine into vCloud Director through the simulated
// vCloud Director in front of the simulated vCenter: the reference, GUID and
// name the machine ends with, and the failure entry of a refused import.
#include <gtest/gtest.h>

#include "platform/config/ZXPlatformInfo.h"
#include "tests/vcloud/CloudDirectorWorld.h"
#include "vcloud/VMWareCloudInfo.h"
#include "tests/vmware/VMWareInfoOpsFixture.h"

namespace {

// Imports and places a restored machine with a simulated vCloud Director and a simulated vCenter
// that share one world, so what the import does to the machine is visible on both sides. The
// subclass gives the tests access to the cloud connection and the placement step of CVMWareInfo.
// Each case first prepares the machine or datastore and a new director, then connects an object to
// both servers, and only then fills the context. That order is needed because the object logs in
// to the director and the context records the machine as it was before the import.
class CloudObject : public CVMWareInfo {
public:
    explicit CloudObject(int type) : CVMWareInfo(static_cast<VirtualServerInstanceType>(type)) {}
    // Takes over the pointer and deletes the one held before, so cloud must come from new and must
    // not be the object already held.
    void UseCloud(CVMWareCloudInfo* cloud) {
        delete m_pCloudInfo;
        m_pCloudInfo = cloud;
    }
    CVMWareCloudInfo* Cloud() { return m_pCloudInfo; }
    // The context is passed as const, yet the chosen pool, host and datastore are read back from
    // it afterwards.
    bool Place(const RestoreCtx& ctx) { return _PlaceCloudRestoreVM(ctx); }
};

}  // namespace

class VCloudImportTest : public VMWareInfoOpsTest {
protected:
    VCloudImportTest() {
        // Gives the machine a connected network, so that the import's reset of its connections can
        // be seen as an emptied name.
        VSphereSim::SimNic nic;
        nic.strLabel = "Network adapter 1";
        nic.strNetwork = "VM Network";
        VM("vmOff").nics.push_back(nic);
        // Remembers the position and not the name, because the import may rename the machine and
        // give it a new reference.
        for (size_t i = 0; i < world->vms.size(); ++i)
            if (world->vms[i].strName == "vmOff") index = i;
        // Copied after the adapter was added, so each case starts again with a connected network.
        original = world->vms[index];
    }
    std::unique_ptr<CloudObject> Object(int type) {
        std::unique_ptr<CloudObject> o(new CloudObject(type));
        EXPECT_NE(0, o->GetBridge()->Connect("https://vc.ops.test/sdk", "admin", "pw"));
        // The instance UUID serves as the machine's GUID from here on, which is why Ctx takes its
        // GUIDs from there and keeps the BIOS UUID apart.
        o->GetBridge()->SetUseInstanceUuid(true);
        CVMWareCloudInfo* cloud = new CVMWareCloudInfo();
        // Logs in to the director by server name, so NewDirector must have been called before.
        EXPECT_TRUE(cloud->Init("vc.ops.test", ZxTest::CloudDirectorWorld::Credential()));
        o->UseCloud(cloud);
        return o;
    }
    RestoreCtx Ctx(CloudObject& o, unsigned int flavor) {
        RestoreCtx ctx;
        ctx.m_eRestoreFlavor = flavor;
        ctx.m_strVMName = "vmOff";
        // Old and new GUID start out equal, so a change made by the import shows as a difference
        // from the old one.
        ctx.m_strOldVMGuid = ctx.m_strNewVMGuid = original.strInstanceUuid;
        ctx.m_strOldBiosUuid = original.strGuid;
        ctx.m_strOldInstanceUuid = original.strInstanceUuid;
        // Records the machine's reference before the import; the import has to replace it when
        // vCloud hands out a new one.
        EXPECT_NE(0, o.GetBridge()->GetVMInfoForVM("vmOff", "", "", 0, 0, ctx.m_newVMInfo));
        ctx.m_vcloudCtx.m_strOrgVdc = "vdc1";
        ctx.m_vcloudCtx.m_strVApp = "vapp1";
        return ctx;
    }
    // The restored machine, whatever vCloud made of its name and reference.
    VSphereSim::SimVM& Restored() { return world->vms[index]; }

    // A vCloud Director of its own for each case: the machine it imported
    // stays a vCloud machine there.
    VCloudSim::Director& NewDirector() {
        // The old director must be gone before the next is built for the same server name; a
        // single reset would build the new one first.
        cloud.reset();
        cloud.reset(new ZxTest::CloudDirectorWorld(world, "vc.ops.test", "Production", "ds1"));
        return *cloud->director;
    }

    std::unique_ptr<ZxTest::CloudDirectorWorld> cloud;
    size_t index = 0;
    VSphereSim::SimVM original;
    ZXPlatformStore::ScopedOverrides settings;
};

TEST_F(VCloudImportTest, KeepsTheRestoredIdentityWhereVCloudLetsIt) {
    // OLD means the context ends with the GUID from before the import, IMPORTED with the one
    // vCloud gave. Inside this test the type hides the fixture's Guid().
    enum Guid { OLD, IMPORTED };
    // When the import changes the GUID, a type 1 restore sets the old one back with one
    // ReConfigureUUID call and takes the new one into the context only if that fails. Type 4
    // accepts the new GUID at once, with 0 such calls.
    struct Case {
        const char* name;
        int type;
        unsigned int flavor;
        bool newMoref, newUuid, cloudName;  // what the import does
        const char* failing;                // bridge call that fails
        const char* preserveName;           // bPreserveVCloudImportedName
        Guid guid;
        // After a failed rename the machine carries vCloud's name in both restore types, but only
        // type 4 takes that name into the context; type 1 keeps "vmOff" there.
        bool ctxKeepsCloudName, vmKeepsCloudName;
        // Refused calls count too, so a case whose rename or reconfiguration fails still expects
        // 1.
        int reconfigs, renames;
        const char* log;
    } cases[] = {
        {"reference and GUID kept", 101, 1, false, false, false, nullptr, nullptr, OLD, false, false, 0, 1,
         "VM GUID has not changed"},
        {"new reference and vCloud name", 101, 1, true, false, true, nullptr, nullptr, OLD, false, false, 0, 1,
         "VM renamed successfully. New name: [vmOff]"},
        {"new GUID set back", 101, 1, false, true, true, nullptr, nullptr, OLD, false, false, 1, 1,
         "VM GUID restored successfully to old value"},
        {"new GUID kept when it cannot be set back", 101, 1, false, true, true, "ReConfigureUUID", nullptr, IMPORTED,
         false, false, 1, 1, "Unable to set GUID for VM"},
        {"replication takes the new GUID", 101, 4, false, true, true, nullptr, nullptr, IMPORTED, false, false, 0, 1,
         "VM GUID is changed [new GUID="},
        {"replication keeps vCloud's name when the rename fails", 101, 4, false, false, true, "RenameVM", nullptr,
         OLD, true, true, 0, 1, "Failed to rename VM to new name [vmOff]"},
        {"full restore keeps its name when the rename fails", 101, 1, false, false, true, "RenameVM", nullptr, OLD,
         false, true, 0, 1, "Failed to rename VM to new name [vmOff]"},
        {"vCloud's name preserved", 101, 1, false, false, true, nullptr, "1", OLD, false, true, 0, 0,
         "VM GUID has not changed"},
        {"record unreadable after the import", 101, 1, false, true, false, "GetVMInfoForVMByMoref", nullptr, OLD,
         false, false, 0, 1, "Failed to get VM info while trying to check for VM GUID change"},
        {"network reset refused", 101, 1, false, false, false, "ResetNetworkConnections", nullptr, OLD, false, false,
         0, 1, "Failed to remove network connections for VM"},
        {"vCloud Director instance", 103, 1, true, true, true, nullptr, nullptr, OLD, false, true, 0, 0,
         "VM Moref for VM has changed during import to VApp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restored() = original;
        // Drops recorded calls and also a failure that an earlier case queued but never used.
        world->Control().Clear();
        VCloudSim::Director* director = &NewDirector();
        director->bNewMorefOnImport = c.newMoref;
        director->bNewInstanceUuidOnImport = c.newUuid;
        director->bRenameOnImport = c.cloudName;
        // Queued before the object connects and Ctx reads the machine, so it must name a call
        // neither of them makes, or the one failure would be spent too early.
        if (c.failing) world->FailCall(c.failing, "refused by the server", 1);
        // Written in each case, so the "1" of one case does not carry over to the next.
        settings.Set("VirtualServer", "bPreserveVCloudImportedName", c.preserveName ? c.preserveName : "0");
        std::unique_ptr<CloudObject> o = Object(c.type);
        RestoreCtx ctx = Ctx(*o, c.flavor);
        EvLogCapture log;

        // True in every case: once vCloud has taken the machine, trouble with its network, GUID or
        // name is logged and not treated as a failed import.
        EXPECT_TRUE(o->ImportVMInvCloud(ctx));
        EXPECT_TRUE(log.Contains(c.log)) << log.All();
        EXPECT_TRUE(ctx.m_vecFailures.empty());
        // The context follows the machine's reference.
        EXPECT_EQ(Restored().strMoref, ctx.m_newVMInfo.strMoref);
        EXPECT_EQ("vapp1", Restored().strVApp);
        // Where the reset was refused the adapter keeps its network, so that case is left out.
        if (!c.failing || std::string(c.failing) != "ResetNetworkConnections") {
            EXPECT_EQ("", Restored().nics.at(0).strNetwork);
        }
        if (c.guid == OLD) {
            EXPECT_EQ(original.strInstanceUuid, ctx.m_strNewVMGuid);
        } else {
            EXPECT_NE(original.strInstanceUuid, ctx.m_strNewVMGuid);
            EXPECT_EQ(Restored().strInstanceUuid, ctx.m_strNewVMGuid);
        }
        // Setting the GUID back has to bring both identifiers to their old values, the instance
        // UUID and the BIOS UUID.
        if (c.reconfigs && c.guid == OLD) {
            EXPECT_EQ(original.strInstanceUuid, Restored().strInstanceUuid);
            EXPECT_EQ(original.strGuid, Restored().strGuid);
        }
        const bool cloudNamed = Restored().strName != "vmOff";
        EXPECT_EQ(c.vmKeepsCloudName, cloudNamed) << Restored().strName;
        EXPECT_EQ(c.ctxKeepsCloudName ? Restored().strName : std::string("vmOff"), ctx.m_strVMName);
        EXPECT_EQ(c.reconfigs, world->CallCount("ReConfigureUUID"));
        EXPECT_EQ(c.renames, world->CallCount("RenameVM"));
        // Type 103 does not read the machine again after the import. Its context therefore keeps
        // the old GUID and it makes no attempt at a rename, though vCloud changed both.
        EXPECT_EQ(c.type == 103 ? 0 : 1, world->CallCount("GetVMInfoForVMByMoref"));
    }
}

TEST_F(VCloudImportTest, RefusedImportBecomesARestoreFailure) {
    for (bool noReference : {false, true}) {
        SCOPED_TRACE(noReference);
        VCloudSim::Director* director = &NewDirector();
        // Two ways to fail: the director either accepts the import but answers without a
        // reference, or refuses it with a reason.
        director->bNoMorefAnswer = noReference;
        if (!noReference) director->Control().FailCall("RestoreVM", "vApp vapp1 is busy", 1);
        world->Control().Clear();
        std::unique_ptr<CloudObject> o = Object(101);
        RestoreCtx ctx = Ctx(*o, 1);
        EXPECT_FALSE(o->ImportVMInvCloud(ctx));
        ASSERT_EQ(1u, ctx.m_vecFailures.size());
        EXPECT_EQ("", ctx.m_vecFailures[0].strItem);
        EXPECT_EQ("Unable to register the Virtual machine with the vCloud Director", ctx.m_vecFailures[0].strReason);
        EXPECT_FALSE(ctx.m_vecFailures[0].bFlag);
        // The caller reports the bridge's reason with its own error.
        EXPECT_EQ(noReference ? "" : "vApp vapp1 is busy", o->Cloud()->GetLastVMErrorDetails());
        // After a failed import none of the follow-up work on the machine may start.
        EXPECT_EQ(0, world->CallCount("GetVMInfoForVMByMoref"));
        EXPECT_EQ(0, world->CallCount("RenameVM"));
    }
}

// Where a full-VM restore creates its machine behind vCloud: the vDC's pool
// gives host and datastore, its storage profile the datastore with the most
// room; a datastore without room is never taken.
TEST_F(VCloudImportTest, NewMachinePlacedByTheVdcAndItsStorageProfile) {
    // With 1 TiB on ds1 the profile leads to ds1. Without a profile, or with the capacity of ds1
    // at 0, the pool's choice ds2 is taken. When the director or the vCenter refuses its part, the
    // placement fails with code 20 and a text naming the step.
    struct Case {
        const char* name;
        const char* profile;   // storage profile reference
        long long capacity;    // of ds1, the profile's datastore
        const char* failing;   // failing call of the vCloud Director or the vCenter
        bool result;
        const char* datastore;
        const char* details;
    } cases[] = {
        {"profile's datastore", "profile-gold", 1LL << 40, nullptr, true, "ds1", ""},
        {"no profile: the pool's roomiest datastore", "", 1LL << 40, nullptr, true, "ds2", ""},
        {"profile's datastore full: the pool's", "profile-gold", 0, nullptr, true, "ds2", ""},
        {"vDC datastores unknown", "profile-gold", 1LL << 40, "GetAssociatedDatastoreListForVdc", false, "",
         "Unable to get the datastores of vDC [vdc1] from vCloud"},
        {"pool without placement", "profile-gold", 1LL << 40, "SelectDatastoreFromResourcePool", false, "",
         "Unable to select a datastore from the resource pool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VCloudSim::Director& director = NewDirector();
        world->Control().Clear();
        {
            // The world is changed directly and not through a server call, so its lock is held
            // while the datastore pointer is in use and released before the object connects.
            std::lock_guard<std::recursive_mutex> hold(world->Mutex());
            VSphereSim::SimDatastore* ds1 = world->FindDatastore("ds1");
            ds1->storagePolicies = {"policy-gold"};
            ds1->llCapacity = c.capacity;
        }
        if (c.failing) {
            // Queued on both servers because the table does not say which one owns the call. The
            // unused failure goes with the new director or the cleared controls of the next case.
            director.Control().FailCall(c.failing, "refused", 1);
            world->FailCall(c.failing, "refused", 1);
        }
        std::unique_ptr<CloudObject> o = Object(101);
        RestoreCtx ctx = Ctx(*o, 1);
        // A wrong pool on purpose: the placement must replace it with the vDC's own pool,
        // "Production".
        ctx.m_strDestResourcePool = "elsewhere";
        ctx.m_strDestDatastore.clear();
        ctx.m_vcloudCtx.m_strStorageProfileRef = c.profile;
        EXPECT_EQ(c.result, o->Place(ctx));
        EXPECT_EQ(c.details, o->GetLastVMErrorDetails());
        EXPECT_EQ(c.result ? 0 : 20, o->GetLastVMError());
        if (!c.result) continue;
        EXPECT_EQ(c.datastore, ctx.m_strDestDatastore);
        EXPECT_EQ("Production", ctx.m_strDestResourcePool);
        EXPECT_EQ("esx1", ctx.m_strDestHost);
    }
}
