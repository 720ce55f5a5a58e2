// Records of a snapshot job for the metadata document tests: datastores with
// machines and LUNs, the context's map of the machines and the volumes that
// list them, with every field the documents carry set to a value of its own.
#pragma once

#include <string>
#include <vector>

#include "include/VMInfoContexts.h"

namespace SnapTest {

// Two-text records by their texts.
template <typename T>
T Pair(const std::string& first, const std::string& second) {
    // Works for a default-constructible record type with strFirst and strSecond, so one helper
    // serves several types; the caller has to name T, as the arguments do not give it.
    T p;
    p.strFirst = first;
    p.strSecond = second;
    return p;
}
inline VMInfoStructs::SDiskMetadataInfo Meta(const std::string& key, const std::string& value) {
    VMInfoStructs::SDiskMetadataInfo m;
    m.strKey = key;
    m.strValue = value;
    return m;
}
// A list of two-text records as one text, for comparisons.
template <typename T>
std::string PairsText(const std::vector<T>& list) {
    // Order counts: (a,1), (b,2) gives "a=1;b=2;" and the reverse list gives another text. An
    // empty list gives an empty text. Separators inside the values are not escaped.
    std::string text;
    for (const T& p : list) text += p.strFirst + "=" + p.strSecond + ";";
    return text;
}
// The fields of a disk that both writers write and both readers read back.
inline std::string DiskCoreText(const VMInfoStructs::SDisk& d) {
    // The disk GUID, bus number, LUN UUID, index name, change id and flags are left out, so a
    // difference in them does not show in this text and needs a check of its own.
    return d.strFileName + "|" + d.strParentPath + "|" + std::to_string(d.eDiskType) + "|" +
           std::to_string(d.llMaxSize) + "|" + std::to_string(d.llCurrSize) + "|" + d.strBusType + "|" +
           std::to_string(d.nUnitNumber) + "|" + d.strLabel;
}
// The same of a machine, with the identities the volume's record gives.
inline std::string MachineCoreText(const VMInfoStructs::SVMInfo& vm, const SVMBasicInfo& basic) {
    // The client, job and application ids and the two group GUIDs are taken from basic, although
    // the machine record has fields of the same names. Name and GUID come from vm, so those in
    // basic are not compared.
    return vm.strVMName + "|" + vm.strVMGuid + "|" + vm.strConfigFilePath + "|" + vm.strGuestOSName + "|" +
           std::to_string(vm.llMetadataField70) + "|" + vm.strToolsStatus + "|" + std::to_string(vm.nSnapErrorCode) +
           "|" + vm.strSnapErrorText + "|" + vm.strHostName + "|" + vm.strDatastoreName + "|" + vm.strResourcePool +
           "|" + vm.strInventoryPath + "|" + vm.strMetadataField24 + "|" + std::to_string(basic.nClientId) + "|" +
           std::to_string(basic.nJobId) + "|" + std::to_string(basic.nAppId) + "|" + basic.strBackupsetGuid + "|" +
           basic.strContentGroupGuid;
}
// Lifts the identities out of a machine record so that it can be passed to MachineCoreText beside
// itself. Name and GUID stay unset, as that function does not read them from here.
inline SVMBasicInfo BasicOf(const VMInfoStructs::SVMInfo& r) {
    SVMBasicInfo b;
    b.nClientId = r.nClientId;
    b.nJobId = r.nJobId;
    b.nAppId = r.nAppId;
    b.strBackupsetGuid = r.strBackupsetGuid;
    b.strContentGroupGuid = r.strContentGroupGuid;
    return b;
}
// Covers the fields that Lun sets; a field added there has to be added here as well, or a
// comparison will not notice it.
inline std::string LunText(const VMInfoStructs::SSCSILunInfo& l) {
    return l.strCanonicalName + "|" + l.strLunUuid + "|" + l.strVendor + "|" + l.strInquiryData + "|" +
           l.storageAdapter.strAdapterType + "|" + l.storageAdapter.strRemoteHost + "|" +
           l.storageAdapter.strRemotePath + "|" + l.storageAdapter.strFCWWPN + "|" + l.storageAdapter.strIscsiName;
}

// Values follow from n, so two disks of a machine differ. For vm1 and n = 1 the file is "[ds1]
// vm1/vm1_1.vmdk", the sizes are 2000000 and 800000, the bus is scsi and the unit number is 4.
inline VMInfoStructs::SDisk Disk(const std::string& vm, int n) {
    VMInfoStructs::SDisk d;
    const std::string tag = vm + "-" + std::to_string(n);
    d.strFileName = "[ds1] " + vm + "/" + vm + "_" + std::to_string(n) + ".vmdk";
    d.strParentPath = "[ds1] " + vm + "/" + vm + "_base" + std::to_string(n) + ".vmdk";
    d.strDiskGuid = "disk-guid-" + tag;
    d.eDiskType = static_cast<DiskType_t>(2 + n);
    d.llMaxSize = 1000000ull * (n + 1);
    d.llCurrSize = 400000ull * (n + 1);
    d.strBusType = n % 2 ? "scsi" : "nvme";
    d.nBusNumber = static_cast<unsigned int>(n);
    // Kept 3 apart from the bus number, so a reader or writer that mixes up the two fields is
    // noticed.
    d.nUnitNumber = static_cast<unsigned int>(n + 3);
    d.strLabel = "Hard disk " + tag;
    // Disk 1 alone has a LUN UUID; the others cover the empty value.
    d.strLunUuid = n == 1 ? "lun-rdm-" + tag : std::string();
    d.bPersistent = n % 2 == 0;
    d.strDatastoreName = "ds1";
    d.strIndexName = "index-" + tag;
    d.strChangeId = "52 aa bb cc/" + std::to_string(n);
    d.llFlags = 0x40 + static_cast<UINT64>(n);
    // With bPersistent this gives disk 0 true and false, disk 1 false and true, disk 2 both true.
    // It takes a third disk to show that the two flags are not simply opposites.
    d.bSnapped = n != 0;
    return d;
}

inline VMInfoStructs::SVMInfo Machine(const std::string& name, const std::string& guid, int disks) {
    VMInfoStructs::SVMInfo vm;
    vm.strVMName = name;
    vm.strVMGuid = guid;
    vm.strGuestOSName = "otherGuest64 of " + name;
    vm.strConfigFilePath = "[ds1] " + name + "/" + name + ".vmx";
    vm.strHostName = "esx-" + name;
    // Fixed, like the paths and the disks' datastore name: a machine that MakeJob lists under ds2
    // still says ds1 here.
    vm.strDatastoreName = "ds1";
    vm.strResourcePool = "pool-" + name;
    vm.strInventoryPath = "/dc/vm/" + name;
    vm.strMetadataField24 = "text24-" + name;
    vm.strHardwareVersion = "vmx-19";
    vm.strToolsStatus = "toolsOk";
    vm.strFirmware = "efi";
    vm.strHostVersion = "7.0.3";
    vm.strHostBuild = "21930508";
    vm.strHostFullVersion = "VMware ESXi 7.0.3 build-21930508";
    // Stored as 4294967289, which checks that a negative code survives the unsigned field.
    vm.nSnapErrorCode = static_cast<unsigned int>(-7);
    // The angle brackets, ampersand and quotes need escaping in XML, so a writer that skips it
    // produces a broken document.
    vm.strSnapErrorText = "quiesce said <no> & \"stop\"";
    // Needs more than 32 bits, while the archive file id below fits 32 bits unsigned but not
    // signed.
    vm.llMetadataField70 = 0x123456789ull;
    vm.nArchiveFileId = 4000000000u;
    VMInfoStructs::SVMNetworkCard card;
    card.strLabel = "Network adapter 1";
    card.strNetworkName = "VM Network";
    card.strMacAddress = "00:50:56:aa:bb:01";
    card.strField7 = "dvportgroup-1";
    card.bField14 = true;
    vm.vecNetworkCards.push_back(card);
    // The first card was copied into the list, so the same variable can be changed for the second.
    // That one has no label and no strField7, keeps the MAC address, and carries ; and = in its
    // network name.
    card.strLabel.clear();
    card.strNetworkName = "Backup;Net=2";
    card.strField7.clear();
    card.bField14 = false;
    vm.vecNetworkCards.push_back(card);
    // Disks go into the file layout; vm.vecDisks stays empty.
    for (int n = 0; n < disks; ++n) vm.fileLayout.vecDisks.push_back(Disk(name, n));
    // The upper-case and mixed-case endings show whether code that sorts files by extension
    // ignores case.
    for (const char* file : {".vmx", ".vmsd", "-1.vmsn", ".nvram", ".VMX", "-2.VmSn"}) {
        VMInfoStructs::SVMFile f;
        f.strFileName = "[ds1] " + name + "/" + name + file;
        vm.fileLayout.vecFiles.push_back(f);
    }
    return vm;
}

inline SVMBasicInfo Basic(const VMInfoStructs::SVMInfo& vm, unsigned int n) {
    SVMBasicInfo b;
    b.strVMName = vm.strVMName;
    b.strVMGuid = vm.strVMGuid;
    // The three ids lie in ranges of their own, so a swap is visible: n = 2 gives 102, 9002 and
    // 502.
    b.nClientId = 100 + n;
    b.nJobId = 9000 + n;
    b.nAppId = 500 + n;
    b.strBackupsetGuid = "backupset-" + std::to_string(n);
    b.strContentGroupGuid = "subclient-" + std::to_string(n);
    return b;
}

inline VMInfoStructs::SSCSILunInfo Lun(const std::string& ds, int n) {
    VMInfoStructs::SSCSILunInfo l;
    const std::string tag = ds + "-" + std::to_string(n);
    l.strCanonicalName = "naa.6000" + tag;
    l.strLunUuid = "lun-uuid-" + tag;
    l.strVendor = "ArrayCo";
    l.strInquiryData = "inquiry " + tag;
    // Adapter fields for NAS, Fibre Channel and iSCSI are filled together whatever the type says,
    // so that each has a value to compare.
    l.storageAdapter.strAdapterType = "FibreChannel";
    l.storageAdapter.strRemoteHost = "nas-" + tag;
    l.storageAdapter.strRemotePath = "/export/" + tag;
    l.storageAdapter.strFCWWPN = "50:00:" + tag;
    l.storageAdapter.strIscsiName = "iqn.2001-05.com.array:" + tag;
    return l;
}

// A job of several datastores: datastore i holds the machines named in
// its list (a machine may sit on two datastores); every machine is in the
// context's map and in the volume of each of its datastores.
struct SJob {
    MountCtx ctx;
    // Runs parallel to volumes: entries with the same index share name and archive file id.
    std::vector<VMInfoStructs::SDatastoreInfo> datastores;
    std::vector<SVolSnap> volumes;
};

// For {{1, 2}, {2}} the job has ds1 with vm1 and vm2, and ds2 with vm2, under archive file ids 71
// and 72; the map holds two machines.
inline SJob MakeJob(const std::vector<std::vector<int>>& machinesPerDatastore, unsigned int firstArchiveId = 71) {
    SJob job;
    job.ctx.m_nJobID = 4242;
    job.ctx.m_nSnapshotJobID = 4242;
    job.ctx.m_nSnapEngineID = 3;
    job.ctx.m_bCollectMetadata = true;
    job.ctx.m_nField29 = 1;
    job.ctx.m_nBackupLevel = 2;
    job.ctx.m_nMountMethod = 2;
    job.ctx.m_nTransportMode = 4;
    job.ctx.m_bLinuxProxy = true;
    job.ctx.m_bIndexed = true;
    job.ctx.m_bDiskBlockInfoCollected = true;
    for (size_t i = 0; i < machinesPerDatastore.size(); ++i) {
        VMInfoStructs::SDatastoreInfo ds;
        ds.strName = "ds" + std::to_string(i + 1);
        ds.strUuid = "uuid-ds" + std::to_string(i + 1);
        ds.strType = "VMFS";
        ds.nArchiveFileId = firstArchiveId + static_cast<unsigned int>(i);
        ds.llCapacity = 1000000000000ull + i;
        ds.llFreeSpace = 250000000000ull + i;
        ds.vecLuns = {Lun(ds.strName, 0), Lun(ds.strName, 1)};
        SVolSnap volume;
        volume.strVolumeName = ds.strName;
        volume.nArchiveFileId = ds.nArchiveFileId;
        for (int m : machinesPerDatastore[i]) {
            const std::string name = "vm" + std::to_string(m);
            // The machine number should be one digit, which makes the last group of the GUID
            // twelve characters long.
            const std::string guid = "4210aaaa-0000-0000-0000-00000000000" + std::to_string(m);
            auto it = job.ctx.m_mapVMInfo.find(guid);
            // A machine met again on a later datastore is not built twice; both refer to one map
            // entry. Odd numbers get three disks and even ones two.
            if (it == job.ctx.m_mapVMInfo.end())
                it = job.ctx.m_mapVMInfo.emplace(guid, Machine(name, guid, 2 + m % 2)).first;
            // The datastore's entry has nothing but the GUID, so the details have to be looked up
            // in the context's map.
            VMInfoStructs::SVMInfo listed;
            listed.strVMGuid = guid;
            ds.vecVMs.push_back(listed);
            volume.vecVMs.push_back(Basic(it->second, static_cast<unsigned int>(m)));
        }
        job.datastores.push_back(ds);
        job.volumes.push_back(volume);
    }
    // Built from the map rather than the lists, so a machine on two datastores appears once, in
    // the map's order.
    for (const auto& entry : job.ctx.m_mapVMInfo) {
        SVMBasicInfo b;
        b.strVMGuid = entry.first;
        job.ctx.m_vecVMs.push_back(b);
    }
    return job;
}

}  // namespace SnapTest
