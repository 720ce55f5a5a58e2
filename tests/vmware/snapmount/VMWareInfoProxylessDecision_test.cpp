// The proxy-less decision of an array snapshot mount, over the settings, the
// mount context and the job datastore list read back from the snapshot
// metadata document; each refusal by the reason it logs. The live-browse
// probe of the datastores mounted on the ESX host asks the simulated vCenter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/VMInfoErrorCodes.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/vmdetect/ZXVMDetect.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorldBuilder.h"
#include "platform/xml/VirtualServerSnapBackup.h"
#include "snap/SnapMetadataDocument.h"
#include "tests/support/TempDir.h"
#include "vmware/VMWareInfo.h"

namespace {

// The field order matters, because some cases fill it by position: DiskSpec{false, false} is a
// disk without block information that is not independent.
struct DiskSpec {
    bool blockInfo = true;
    bool independent = false;
};
// Two complete disks by default, so that a case can spoil one and leave the other intact. The
// archive file id is what the IndexingV2 cases select a machine by.
struct VMSpec {
    std::string name;
    unsigned int archiveFileId = 0;
    std::vector<DiskSpec> disks{DiskSpec(), DiskSpec()};
};
// A datastore without machines is allowed; the RDM case uses one.
struct DatastoreSpec {
    std::string name;
    std::string type = "VMFS";
    unsigned int archiveFileId = 0;
    std::vector<VMSpec> vms;
};
// What the snapshot backup recorded.
struct DocSpec {
    // The defaults describe a backup for which a proxy-less mount is granted, so a case needs to
    // change only what it is about.
    unsigned int engine = 3;
    bool crashConsistent = false;
    bool blockInfo = true;
    // The third of the four parts is the one compared for NFS, and 150 is the lowest value
    // accepted.
    std::string servicePack = "11.0.150.2";
    std::vector<DatastoreSpec> datastores{{"ds1", "VMFS", 71, {{"vm1", 501}}}};
};

// Has to stay equal to the number 4242 given to the document header, since the document is looked
// up as backup_4242.xml.
const char* const kJob = "4242";

// The default constructor serves the tests that work from a document alone, and the one taking a
// type serves the fixture that connects to the simulated vCenter.
class DecisionObject : public CVMWareInfo {
public:
    DecisionObject() = default;
    explicit DecisionObject(VirtualServerInstanceType type) : CVMWareInfo(type) {}
    using CVMWareInfo::m_strSnapshotJobID;
    using CVMWareInfo::m_vecSnapDatastores;
    using CVMWareInfo::m_volSnapInfo;
};

// Writes the document the way the snapshot backup leaves it.
void WriteDocument(const DocSpec& spec, const std::string& path) {
    // Stands for the context at backup time. It is separate from the context a test later mounts
    // with, so what the backup recorded and what the mount asks for can differ.
    MountCtx writer;
    writer.m_nSnapEngineID = spec.engine;
    writer.m_bCrashConsistent = spec.crashConsistent;
    writer.m_bDiskBlockInfoCollected = spec.blockInfo;
    VirtualServer::Backup backup;
    SnapMetadataDocument::FillBackupHeader(backup, writer, 4242, 1, spec.servicePack, true);
    for (const DatastoreSpec& d : spec.datastores) {
        VMInfoStructs::SDatastoreInfo ds;
        ds.strName = d.name;
        ds.strUuid = "uuid-" + d.name;
        ds.strType = d.type;
        CNMessageBase entry = SnapMetadataDocument::DatastoreEntry(ds, d.archiveFileId);
        for (const VMSpec& v : d.vms) {
            VirtualServer::VMInfo machine;
            machine.setstring(1, 1, v.name);
            // For "vm1" this gives "guid-vm1", the id that Context puts into the mount context. If
            // the two drift apart, the machine is no longer found.
            machine.setstring(2, 5, "guid-" + v.name);
            machine.setint64(17, 47, v.archiveFileId);
            CNMessageList disks;
            for (size_t i = 0; i < v.disks.size(); ++i) {
                VirtualServer::vmDisk disk;
                // The first disk of vm1 on ds1 becomes "[ds1] vm1/vm1_0.vmdk", and the index keeps
                // the names of one machine's disks distinct.
                const std::string file = "[" + d.name + "] " + v.name + "/" + v.name + "_" + std::to_string(i) + ".vmdk";
                disk.setstring(1, 1, file);
                disk.setstring(2, 5, file);
                disk.setint64(4, 13, 2);
                disk.setint64(19, 37, v.disks[i].independent ? 1 : 0);
                // Without block information the field is left out altogether instead of being
                // written as 0.
                if (v.disks[i].blockInfo) disk.setint64(24, 45, 1);
                disks.push_back(disk);
            }
            machine.setlistobject(14, 41, disks);
            SnapMetadataDocument::MachineEntries(entry).push_back(machine);
        }
        SnapMetadataDocument::DatastoreEntries(backup).push_back(entry);
    }
    // A fatal failure here leaves only this function. The test is marked as failed, but the caller
    // carries on.
    ASSERT_TRUE(SnapMetadataDocument::SaveDocument(backup, path));
}

// The operations a snapshot can be mounted for, which Context turns into flags.
enum class Kind { BackupCopy, Restore, LiveBrowse, LiveBrowseRestore };

// A backup copy is recognised by the absence of the other flags: it sets none of the restore or
// browse ones. A browse restore counts as a restore as well, but does not set the plain browse
// flag. Reading from the snapshot is on for each kind, and a single case turns it off again.
MountCtx Context(Kind kind, const std::string& folder) {
    MountCtx ctx;
    ctx.m_strMetadataFolder = folder;
    ctx.m_strVMName = "vm1";
    ctx.m_strVMGuid = "guid-vm1";
    ctx.m_bBackupCopy = true;
    ctx.m_bSnapMount = kind == Kind::Restore || kind == Kind::LiveBrowseRestore;
    ctx.m_bLiveBrowse = kind == Kind::LiveBrowse;
    ctx.m_bLiveBrowseRestore = kind == Kind::LiveBrowseRestore;
    // The agent allows proxy-less reads of a browse this way.
    ctx.m_bESXProxyLessBackup = kind == Kind::LiveBrowse || kind == Kind::LiveBrowseRestore;
    return ctx;
}

// The job datastore list and the backup's properties read back from the
// document of the spec.
void Load(DecisionObject& obj, const DocSpec& spec, const ZxTest::TempDir& tmp, const MountCtx& ctx) {
    // The document must be on disk before the read, which finds it through the job id set on the
    // next line. A second load into the same folder overwrites the file of the first.
    WriteDocument(spec, tmp.File(std::string("backup_") + kJob + ".xml"));
    obj.m_strSnapshotJobID = kJob;
    // Emptied first so that the list describes this document alone, whether the reader appends or
    // replaces.
    obj.m_vecSnapDatastores.clear();
    ASSERT_EQ(1, obj.ReadSnapMetadataXML(obj.m_vecSnapDatastores, ctx));
}

// Replaces the default VMFS datastore instead of adding to it, because a job with both types is
// refused by a rule of its own.
DocSpec NfsDoc(const std::string& servicePack) {
    DocSpec doc;
    doc.servicePack = servicePack;
    doc.datastores = {{"nfs1", "NFS", 72, {{"vm1", 501}}}};
    return doc;
}

// Given as the mount path in the IndexingV2 cases marked "host"; the others leave the path empty,
// and for a restore that changes the answer.
const char* const kEsxPath = "{vcname:vc1,esxname:esx1,username:admin,password:secret}";

}  // namespace

// Most refusals return the same false, so the decision alone would not show which rule fired. Each
// case therefore also names the text expected in the log. Where several rules could apply, that
// text shows which one is reached: a virtual proxy with the key at 0 expects the key's message and
// not the one about hot-add.
TEST(ProxylessDecision, RulesInOrderEachRefusalByItsReason) {
    struct Case {
        const char* what;
        Kind kind;
        DocSpec doc;
        // Applied to the context before the document is read, so the reader sees the change as
        // well as the decision.
        std::function<void(MountCtx&)> adjust;
        bool vmProxy;
        long long enabled;  // -1: the key is absent
        bool expected;
        // Looked for as a part of the log, so a shortened text is enough. It is a bare pointer,
        // and the strings it may point into have to outlive the table.
        const char* reason;
    };
    // A real function that does nothing, because calling an empty std::function throws.
    auto none = [](MountCtx&) {};
    DocSpec plain;
    DocSpec vvol;
    // This engine and the one below are refused as VM centric through the document alone; their
    // cases leave the engine in the context untouched.
    vvol.engine = 58;
    DocSpec perVM;
    perVM.engine = 66;
    DocSpec noBlockInfo;
    noBlockInfo.blockInfo = false;
    DocSpec crash;
    crash.crashConsistent = true;
    DocSpec mixed;
    // Added beside the default VMFS datastore, since it is the mixture that is refused.
    mixed.datastores.push_back({"nfs1", "NFS", 72, {{"vm2", 502}}});
    DocSpec nfs41;
    nfs41.datastores = {{"nfs4", "NFS41", 73, {{"vm1", 501}}}};
    // Another machine of the job has the information on all its disks.
    DocSpec independent;
    // Only the second disk of vm1 is changed: one independent disk is enough to send the whole job
    // to the traditional mount.
    independent.datastores[0].vms[0].disks[1].independent = true;
    independent.datastores[0].vms.push_back({"vm2", 502});
    DocSpec rdm;
    // Has no machines, so the datastore's type by itself must cause the refusal.
    rdm.datastores.push_back({"naa.600a0001", "RDM", 74, {}});
    DocSpec oneDiskWithout;
    // vm1 is the job's only machine here. With one of its two disks incomplete it does not count
    // as having its information, which is why the backup copy without a host is refused as if no
    // machine had any.
    oneDiskWithout.datastores[0].vms[0].disks[1].blockInfo = false;
    DocSpec noneWith;
    // Neither machine has a single disk with block information, although the flag for the backup
    // as a whole says it was collected.
    noneWith.datastores[0].vms[0].disks = {DiskSpec{false, false}};
    noneWith.datastores[0].vms.push_back({"vm2", 502, {DiskSpec{false, false}}});

    // These helpers return a function that outlives the call, so the value is captured by copy. In
    // the cases, 1 skips the ESX checks and lets an independent disk through, while 3 forces the
    // host.
    auto preference = [](unsigned int p) { return [p](MountCtx& c) { c.m_nProxylessMountMode = p; }; };
    auto mode = [](int m) { return [m](MountCtx& c) { c.m_nTransportMode = m; }; };
    // Sets the engine in the mount context only. The one recorded in the document comes from the
    // spec, so a case for another engine has to set both, as the ones for engine 4 do.
    auto nasEngine = [](unsigned int engine) {
        return [engine](MountCtx& c) {
            c.m_nTransportMode = VCB_TRANSPORT_NAS;
            c.m_nSnapEngineID = engine;
        };
    };
    // A single archive file id makes this a job of one machine: 501 is the id that the documents
    // give to vm1.
    auto indexedOneVM = [](bool esx) {
        return [esx](MountCtx& c) {
            c.m_bIndexed = true;
            c.m_vecArchiveFileIDs = {501};
            if (esx) c.m_strSnapMountPath = kEsxPath;
        };
    };
    // The first two differ only in the third part, 150 against 149. The last has 150 as its second
    // of three parts and is refused, because four parts are required.
    DocSpec nfs150 = NfsDoc("11.0.150.7"), nfs149 = NfsDoc("11.0.149.7"), nfs3 = NfsDoc("11.150.7");
    // Copied from the accepted document so that the engine is the only difference. The backup copy
    // is refused and the restore is granted.
    DocSpec nfs4 = nfs150;
    nfs4.engine = 4;
    // The number in brackets is the mount preference in force: 0 when none is given, 1 in the case
    // that skips the checks.
    const std::string copyYes = "Hardware snap will get mounted to local kelq proxy. ESX Checks Skipped: [0]";
    const std::string restoreYes = "  ***This is ESX proxyless restore from snap operation***  ";
    // One text covers several causes, so the cases for the old version, the three-part version,
    // engine 4 and SAN transport share it and are told apart only by their inputs.
    const std::string older = "Traditional mount method will be used because NFS datastores are present and snap job "
                              "was run on older service pack OR transport mode is not NAS";

    // The key is weighed together with the kind of proxy. On a virtual machine an absent key and
    // the value 10 both refuse, and only 1 grants; on a physical machine an absent key already
    // grants; 0 refuses on either. The cases after these use a physical proxy with the key absent,
    // so the rule each one names is the one left to decide.
    const std::vector<Case> cases{
        {"key 0", Kind::Restore, plain, none, false, 0, false, "Hardware snap will get mounted to ESX server"},
        {"VM proxy, default", Kind::Restore, plain, none, true, -1, false,
         "Disabling the Proxyless mount for HotAdd Mode"},
        {"VM proxy, 10 given", Kind::BackupCopy, plain, none, true, 10, false,
         "Disabling the Proxyless mount for HotAdd Mode"},
        {"VM proxy, 1", Kind::Restore, plain, none, true, 1, true, restoreYes.c_str()},
        {"physical proxy, default", Kind::Restore, plain, none, false, -1, true, restoreYes.c_str()},
        {"VM proxy, key 0", Kind::Restore, plain, none, true, 0, false,
         "Hardware snap will get mounted to ESX server"},
        {"browse the agent keeps on the host", Kind::LiveBrowse, plain,
         [](MountCtx& c) { c.m_bESXProxyLessBackup = false; }, false, -1, false,
         "**** Perform traditional mount since Live browse has disabled proxyless for this mount ****"},
        {"VVol engine", Kind::Restore, vvol, none, false, -1, false, "VM centric engine found."},
        {"per-VM engine", Kind::BackupCopy, perVM, none, false, -1, false, "VM centric engine found."},
        {"no block information", Kind::Restore, noBlockInfo, none, false, -1, false,
         "Disk Block Information is not collected during quillmark. Hardware snap will get mounted to ESX server"},
        {"crash-consistent backup copy", Kind::BackupCopy, crash, none, false, -1, false,
         "Crash consistent backup was performed. Hardware snap will get mounted to ESX server"},
        {"NFS beside VMFS", Kind::Restore, mixed, none, false, -1, false,
         "Both NFS and VMFS datastores are present in the job. Traditional mount will be used"},
        {"NFS41", Kind::BackupCopy, nfs41, nasEngine(3), false, -1, false,
         "NFS41 datastores found.Traditional mount will be used"},
        {"restore, independent disk", Kind::Restore, independent, none, false, -1, false,
         "Found independent disk in the job. Will use traditional mount method"},
        {"restore, RDM", Kind::Restore, rdm, none, false, -1, false,
         "Traditional mount method will be used because backup job contains RDMs"},
        {"backup copy, independent disk", Kind::BackupCopy, independent, none, false, -1, false,
         "Found independent disk in the job. Will use traditional mount method"},
        {"backup copy, independent disk, checks skipped", Kind::BackupCopy, independent, preference(1), false, -1,
         true, "Hardware snap will get mounted to local kelq proxy. ESX Checks Skipped: [1]"},
        {"backup copy, RDM", Kind::BackupCopy, rdm, none, false, -1, false,
         "Traditional mount method will be used because backup job contains RDMs"},
        {"backup copy, host forced", Kind::BackupCopy, plain, preference(3), false, -1, false,
         "Mount to the ESX host has been forced"},
        {"backup copy, nbd forced", Kind::BackupCopy, plain, mode(VCB_TRANSPORT_NBD), false, -1, false,
         "Traditional mount method will be used since transport mode [nbd] is forced from the content group"},
        {"backup copy, hot-add forced", Kind::BackupCopy, plain, mode(VCB_TRANSPORT_HOTADD), false, -1, false,
         "transport mode [hotadd] is forced"},
        {"backup copy, san", Kind::BackupCopy, plain, mode(VCB_TRANSPORT_SAN), false, -1, true, copyYes.c_str()},
        {"backup copy, no mode", Kind::BackupCopy, plain, mode(-1), false, -1, true, copyYes.c_str()},
        {"backup copy, no VM has its information", Kind::BackupCopy, noneWith, none, false, -1, false,
         "Disk Block Information is absent for all VMs in the job. Disabling proxyless mount"},
        {"backup copy of NFS, 150", Kind::BackupCopy, nfs150, nasEngine(3), false, -1, true, copyYes.c_str()},
        {"backup copy of NFS, 149", Kind::BackupCopy, nfs149, nasEngine(3), false, -1, false, older.c_str()},
        {"backup copy of NFS, three parts", Kind::BackupCopy, nfs3, nasEngine(3), false, -1, false, older.c_str()},
        {"backup copy of NFS, engine 4", Kind::BackupCopy, nfs4, nasEngine(4), false, -1, false, older.c_str()},
        {"backup copy of NFS, san", Kind::BackupCopy, nfs150, mode(VCB_TRANSPORT_SAN), false, -1, false,
         older.c_str()},
        {"restore of NFS, engine 4", Kind::Restore, nfs4, nasEngine(4), false, -1, true, restoreYes.c_str()},
        {"restore of NFS, 149", Kind::Restore, nfs149, nasEngine(3), false, -1, false,
         "Traditional mount method will be used for NFS restore since snap backup was run in older SP OR "
         "transport mode is not NAS"},
        {"restore of NFS, no mode", Kind::Restore, nfs150, none, false, -1, false,
         "Traditional mount method will be used for NFS restore"},
        {"live recovery", Kind::Restore, plain, [](MountCtx& c) { c.m_bLiveRecovery = true; }, false, -1, false,
         "Restore will use traditional mount method since this is live vm recovery."},
        {"DR mount", Kind::Restore, plain, [](MountCtx& c) { c.m_bDRSnapMountAsPrimary = true; }, false, -1, false,
         "Disabling proxyless mount as this is [LIVE MOUNT PRIMARY] operation."},
        {"application-aware restore", Kind::Restore, plain, [](MountCtx& c) { c.m_bField99 = true; }, false, -1,
         false, "Snap mount will occur on the ESX host"},
        {"not read from the snapshot", Kind::Restore, plain, [](MountCtx& c) { c.m_bBackupCopy = false; }, false, -1,
         false, "Snap mount will occur on the ESX host"},
        {"replication", Kind::Restore, plain, [](MountCtx& c) { c.m_bReplication = true; }, false, -1, true,
         "  ***This is ESX proxyless veltrace from snap operation***  "},
        {"IndexingV2 restore, one VM, a disk without, no host", Kind::Restore, oneDiskWithout, indexedOneVM(false),
         false, -1, true, restoreYes.c_str()},
        {"IndexingV2 restore, one VM, a disk without, host", Kind::Restore, oneDiskWithout, indexedOneVM(true), false,
         -1, false, "VM disk block info not collected during snap backup. Disabling proxyless mount"},
        {"IndexingV2 backup copy, one VM, a disk without, host", Kind::BackupCopy, oneDiskWithout,
         indexedOneVM(true), false, -1, false,
         "VM disk block info not collected during snap backup. Disabling proxyless mount for IndexingV2 Backup "
         "Copy job with only 1 VM"},
        {"IndexingV2 backup copy, one VM, a disk without, no host", Kind::BackupCopy, oneDiskWithout,
         indexedOneVM(false), false, -1, false,
         "Disk Block Information is absent for all VMs in the job. Disabling proxyless mount"},
        {"IndexingV2 restore of a VM not in the job", Kind::Restore, plain,
         [](MountCtx& c) {
             c.m_bIndexed = true;
             // The document lists vm1 under 501, so no machine matches this id, even though the
             // name and the GUID in the context are right.
             c.m_vecArchiveFileIDs = {999};
         },
         false, -1, false, "VM [vm1] [guid-vm1] not found."},
        {"NFS browse", Kind::LiveBrowse, nfs150, none, false, -1, false,
         "Traditional mount method will be used for NFS live browse"},
        {"NFS browse restore", Kind::LiveBrowseRestore, nfs150, none, false, -1, false,
         "Traditional mount method will be used for NFS live browse"},
    };
    // Shared by all cases; each one writes its document over the one before.
    ZxTest::TempDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Lives for one round, so a key set for one case is absent again in the next.
        ZXPlatformStore::ScopedOverrides settings;
        if (c.enabled >= 0) settings.Set("VirtualServer", "nEnableESXProxyLessBackup", c.enabled);
        // The detected identity is held by the class and not by the object, so it would otherwise
        // carry over from the previous case.
        CVMWareInfo::ResetLocalVMIdentityForTest();
        // A serial number that begins with "VMware-" marks the machine as virtual, and the other
        // one does not. It must be in place before the detection below.
        ZXVMDetect::ScopedIdentity bios(c.vmProxy ? "VMware-42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8" : "PHYS-4711",
                                        "uuid");
        DecisionObject obj;
        obj.DetectLocalVMGuid();
        // Checks the premise first: a proxy of the wrong kind could give the expected decision for
        // another reason.
        ASSERT_EQ(c.vmProxy, !CVMWareInfo::GetLocalVMGuid().empty());
        MountCtx ctx = Context(c.kind, tmp.Path());
        // Has to come before the load, which receives the same context.
        c.adjust(ctx);
        Load(obj, c.doc, tmp, ctx);
        // Started after the load, so messages from reading the document cannot satisfy the check.
        EvLogCapture log;
        EXPECT_EQ(c.expected, obj.IsEsxProxyLessEnabled(ctx));
        EXPECT_TRUE(log.Contains(c.reason)) << log.All();
        CVMWareInfo::ResetLocalVMIdentityForTest();
    }
}

// Both conditions are needed: the setting alone is not enough for a backup from 149 or for one
// with no version recorded.
TEST(ProxylessDecision, NasBrowseNeedsTheSettingAndANewEnoughBackup) {
    ZxTest::TempDir tmp;
    struct Case {
        bool setting;
        std::string servicePack;
        bool expected;
    };
    for (const Case& c : std::vector<Case>{{false, "11.0.150.1", false},
                                           {true, "11.0.150.1", true},
                                           {true, "11.0.149.1", false},
                                           {true, "", false}}) {
        SCOPED_TRACE(c.servicePack + (c.setting ? " set" : " not set"));
        ZXPlatformStore::ScopedOverrides settings;
        // Without the setting the key stays absent instead of being 0, so that case also covers
        // the default.
        if (c.setting) settings.Set("VirtualServer", "bAllowNasProxylessLiveBrowse", 1);
        DecisionObject obj;
        MountCtx ctx = Context(Kind::LiveBrowse, tmp.Path());
        Load(obj, NfsDoc(c.servicePack), tmp, ctx);
        EvLogCapture log;
        EXPECT_EQ(c.expected, obj.IsEsxProxyLessEnabled(ctx));
        // Expected whenever the key is set, also where the version then refuses, so the setting is
        // looked at before the version.
        EXPECT_EQ(c.setting, log.Contains("Registry key to allow proxyless live browse for NFS datastores is set"));
        EXPECT_EQ(c.expected,
                  log.Contains("  ***This is VMWARE SNAP PROXYLESS LIVE BROWSE operation with NAS mode***  "));
    }
}

// Exactly four parts are needed, and the third is compared as a number, so 1500 passes. Empty
// parts count: "11..150." has four and passes. "15a" is refused without a message, as a conversion
// that stops at the first non-digit would do by reading 15. Text without a leading digit and a
// number too large for the conversion are refused with the exception logged.
TEST(ProxylessDecision, ServicePackVersionsAndTransportModes) {
    struct Case {
        std::string version;
        bool supported;
        bool logged;
    };
    const std::vector<Case> cases{
        {"11.0.150.0", true, false}, {"11.0.149.9", false, false}, {"11.0.1500.0", true, false},
        {"11.0.150", false, false},  {"11.0.150.0.1", false, false}, {"", false, false},
        {"11..150.", true, false},   {"11.0.15a.0", false, false},  {"11.0.abc.0", false, true},
        {"11.0.99999999999.0", false, true},
    };
    DecisionObject obj;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        MountCtx ctx;
        // Set directly in the context, so no document is involved.
        ctx.m_strNasCheckField120 = c.version;
        EvLogCapture log;
        EXPECT_EQ(c.supported, obj.IsNasModeSupportedForServicePack(ctx));
        EXPECT_EQ(c.logged, log.Contains("Invalid Service Pack Version: [" + c.version + "] Exception: ["));
    }
    // Pinned by number, so a reordering of the enumeration shows up here. Values 2 to 4 must be
    // refused.
    for (int m = 0; m <= 5; ++m)
        EXPECT_EQ(m == 0 || m == 1 || m == 5,
                  CVMWareInfo::IsModeValidForProxylessMount(static_cast<EVcbTransportMode>(m)))
            << m;
}

namespace {
// A vCenter on which the job's snapshot datastore "ds1" may already be
// mounted under the name a mount gives it.
class MountedOnEsxTest : public ::testing::Test {
protected:
    // May run more than once in a test, so it first takes down what an earlier run left: the
    // object before the server it is connected to, then the class-wide identity and the
    // simulator's process-wide control.
    void Start(bool mounted) {
        obj.reset();
        server.reset();
        CVMWareInfo::ResetLocalVMIdentityForTest();
        VSphereSim::ProcessControl().Clear();
        VSphereSim::WorldBuilder b("vc.proxyless.test");
        b.Account("admin", "pw");
        b.Datacenter("DC1");
        b.Host("esx1");
        b.Datastore("ds1", "VMFS", 1LL << 40, {"esx1"});
        b.Datastore("ds2", "VMFS", 1LL << 40, {"esx1"});
        // The generated name joins the datastore, the job, the next id and the archive file id:
        // ds1, 4242, 7 and 71. This one is present in both worlds; the flag governs ds2 alone, so
        // "not mounted" really means that one of two is missing.
        b.Datastore("ds1_QY_BACKUP_4242_7_71", "VMFS", 1LL << 40, {"esx1"});
        if (mounted) b.Datastore("ds2_QY_BACKUP_4242_7_72", "VMFS", 1LL << 40, {"esx1"});
        world = b.Build();
        // The server must be up before the object connects to its address.
        server.reset(new VSphereSim::ScopedServer("vc.proxyless.test", world));
        obj.reset(new DecisionObject(static_cast<VirtualServerInstanceType>(101)));
        ASSERT_NE(0, obj->GetBridge()->Connect("https://vc.proxyless.test/sdk", "admin", "pw"));
        // The ids give the datastores by subtraction, 71 for ds1 and 72 for ds2. Together with the
        // job and the 7 they must yield exactly the names given to the world above, or the probe
        // would find nothing.
        for (unsigned int id : {71u, 72u}) {
            SMVolumeInfo volume;
            volume.setSourceDevice("ds" + std::to_string(id - 70));
            volume.setJobId(4242);
            volume.setZenfoldId(7);
            volume.setArchFileId(id);
            obj->m_volSnapInfo.addVolume(volume, false);
        }
    }
    // The object goes first, while the server it is connected to still exists.
    ~MountedOnEsxTest() override {
        obj.reset();
        server.reset();
    }

    ZXVMDetect::ScopedIdentity identity;
    std::shared_ptr<VSphereSim::World> world;
    std::unique_ptr<VSphereSim::ScopedServer> server;
    std::unique_ptr<DecisionObject> obj;
    ZxTest::TempDir tmp;
};
}  // namespace

TEST_F(MountedOnEsxTest, AllDatastoresMountedUnderTheirGeneratedNames) {
    Start(true);
    MountCtx ctx;
    EvLogCapture log;
    EXPECT_EQ(1, obj->IsSnapAlreadyMountedOnEsx(ctx));
    EXPECT_TRUE(log.Contains("Datastore: [ds1_QY_BACKUP_4242_7_71] already mounted on the ESX server"));
    EXPECT_TRUE(log.Contains("Datastore: [ds2_QY_BACKUP_4242_7_72] already mounted on the ESX server"));
    // Finding each datastore must leave no error code behind.
    EXPECT_EQ(0, static_cast<int>(obj->GetLastVMError()));
}

// ds1 is found and ds2 is not, so one missing datastore is enough for the whole answer to be 0.
TEST_F(MountedOnEsxTest, AMissingDatastoreSetsCode30WithTheBridgeText) {
    Start(false);
    MountCtx ctx;
    EvLogCapture log;
    EXPECT_EQ(0, obj->IsSnapAlreadyMountedOnEsx(ctx));
    EXPECT_TRUE(log.Contains("GetDSInfoForDS() failed for ds:[ds2_QY_BACKUP_4242_7_72]"));
    EXPECT_EQ(ErrorCodes::kMountSnapVolumes, static_cast<int>(obj->GetLastVMError()));
    EXPECT_FALSE(obj->GetLastVMErrorDetails().empty());
}

// A failed probe is the ordinary way to a proxy-less browse, so its error must not survive the
// decision; a caller would take it for a failure of the mount.
TEST_F(MountedOnEsxTest, ABrowseGoesToTheHostWhereTheSnapshotIsMountedAndElseProxylessWithoutAStaleError) {
    for (bool mounted : {true, false}) {
        SCOPED_TRACE(mounted ? "mounted" : "not mounted");
        Start(mounted);
        // Clears anything left from connecting, so the checks at the end see only what the
        // decision leaves.
        obj->SetLastVMError(VMInfoStructs::VMINFO_ERROR_NONE);
        MountCtx ctx = Context(Kind::LiveBrowse, tmp.Path());
        // This document names ds1 alone, while the volumes set up in Start name both. The message
        // about ds2 below shows that the probe goes by the volumes.
        Load(*obj, DocSpec(), tmp, ctx);
        EvLogCapture log;
        EXPECT_EQ(!mounted, obj->IsEsxProxyLessEnabled(ctx));
        if (mounted) {
            EXPECT_TRUE(log.Contains("  ***Snap already mounted on ESX. Using classic way for Live browse***  "));
        } else {
            EXPECT_TRUE(log.Contains("  ***This is VMWARE SNAP PROXYLESS LIVE BROWSE operation***  "));
            // The probe did run and fail, so the clean state checked next comes from resetting the
            // error and not from skipping the probe.
            EXPECT_TRUE(log.Contains("GetDSInfoForDS() failed for ds:[ds2_QY_BACKUP_4242_7_72]"));
        }
        EXPECT_EQ(0, static_cast<int>(obj->GetLastVMError()));
        EXPECT_TRUE(obj->GetLastVMErrorDetails().empty());
    }
}
