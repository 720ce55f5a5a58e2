// Patches of the job's snapshot backup metadata document after the VM
// snapshots: each machine's snapshot outcome, the names of its snapshot
// disks and its file list.
#include <cstdlib>

#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/xml/VirtualServerSnapBackup.h"
#include "snap/SnapMetadataDocument.h"
#include "vmware/VMWareInfo.h"

namespace {
// File kind the bridge gives disk descriptors: the disks are listed apart.
const int kDescriptorFileKind = 6;
const UINT64 kFreshRecordMask = 0x20000059;
// Differs from the mask above by the single bit 0x400; UpdateXMLFileWithVMDKName picks it when the
// snap engine ID is 3.
const UINT64 kFreshRecordMaskEngine3 = 0x20000459;
}  // namespace

// First half of a patch: the caller changes root in memory and hands it to
// _WriteMetadataAfterPatch. On false nothing has been written, and the caller must stop.
bool CVMWareInfo::_ReadMetadataForPatch(CNMessageBase& root) {
    char* raw = _ReadMetadataXmlFileRaw();
    if (!raw) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to read (XML) VM metadata file. Aborting the log truncation.");
        return false;
    }
    const int code = root.unserialize(raw);
    // Released before the code is tested, so both outcomes free the text.
    free(raw);
    if (code != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to unserialize (XML) VM metadata file list. Code [%d]", code);
        return false;
    }
    return true;
}

// Serializes the whole document before touching the file, so a serialization failure leaves the
// old one in place.
bool CVMWareInfo::_WriteMetadataAfterPatch(const CNMessageBase& root) {
    std::string text;
    const int code = root.serialize(text, true);
    if (code != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to serialize (XML) SNAP BACKUP file. Code [%d]", code);
        return false;
    }
    // A document left with the old disk names and change ids would mislead
    // every later read of the snapshot.
    if (_DumpMetadataXmlFileRaw(text.c_str()) != 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to write to xml file.");
        return false;
    }
    return true;
}

// Brings one machine's entry in line with vm, which must already hold the state after the
// snapshot. Only the entry in memory changes; the callers save it.
void CVMWareInfo::_PatchMachineEntry(CNMessageBase& entry, VMInfoStructs::SVMInfo& vm) {
    for (CNMessageBase& disk : *entry.getlistobject(14, 41, 0, 0, true)) {
        std::string current, nodeFile, changeId;
        bool blockInfo = false;
        // The lookup key is field 2, which is not rewritten below, so a later patch can find the
        // disk by the same value. A disk without updated information keeps all its fields.
        if (!GetUpdatedVMDKInfo(disk.getstring(2, 5), vm, current, nodeFile, changeId, blockInfo)) continue;
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Child Disk Name:[%s]", current.c_str());
        disk.setstring(1, 1, current);
        disk.setstring(6, 15, nodeFile);
        disk.setstring(10, 22, changeId);
        disk.setint64(24, 45, blockInfo ? 1 : 0);
    }
    std::vector<std::string>& files = *entry.getliststring(15, 42, 0, 0, true);
    // Names are added to those the list already holds. File kinds 6, 3 and 6 add one name, that of
    // the middle file.
    for (const auto& file : vm.fileLayout.vecFiles)
        if (file.nFileType != kDescriptorFileKind) files.push_back(file.strFileName);
}

// Patches all machines of the job with one read and one write. It takes the records in m_mapVMInfo
// as they are and does not ask the bridge, so they must be up to date before the call.
bool CVMWareInfo::UpdateXMLFileForVMs(const MountCtx& ctx) {
    VirtualServer::VMSnapBackup root;
    if (!_ReadMetadataForPatch(root)) return false;
    for (CNMessageBase& backup : *root.getlistobject(1, 1, 0, 0, true))
        for (CNMessageBase& datastore : SnapMetadataDocument::DatastoreEntries(backup))
            for (CNMessageBase& entry : SnapMetadataDocument::MachineEntries(datastore)) {
                auto it = ctx.m_mapVMInfo.find(entry.getstring(2, 5));
                // A machine that the map does not know keeps its entry unchanged and does not fail
                // the call.
                if (it == ctx.m_mapVMInfo.end()) continue;
                VMInfoStructs::SVMInfo& vm = it->second;
                entry.setint64(10, 31, vm.nSnapshotCount);
                entry.setint64(28, 76, vm.nSnapErrorCode);
                entry.setstring(27, 72, vm.strSnapErrorText);
                _PatchMachineEntry(entry, vm);
            }
    return _WriteMetadataAfterPatch(root);
}

// Patches a single VM after fetching its record anew. Unlike UpdateXMLFileForVMs it writes the
// snapshot count given by the caller and leaves the error code and text alone.
bool CVMWareInfo::UpdateXMLFileWithVMDKName(VMInfoStructs::SVMInfo& vm, const MountCtx& ctx, int,
                                            int snapshotCount) {
    const UINT64 mask = ctx.m_nSnapEngineID == 3 ? kFreshRecordMaskEngine3 : kFreshRecordMask;
    VMInfoStructs::SVMInfo fresh;
    if (!m_pBridge->GetVMInfoForVM(vm.strVMName, vm.strVMGuid, std::string(), mask, 0, fresh)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetVMInfoForVM() failed for VM:[%s][%s]", vm.strVMName.c_str(),
                        vm.strVMGuid.c_str());
        return false;
    }
    // The caller's record is replaced as a whole and stays replaced even if the document steps
    // below fail. The GUID match below uses the fetched record, too.
    vm = fresh;
    VirtualServer::VMSnapBackup root;
    if (!_ReadMetadataForPatch(root)) return false;
    for (CNMessageBase& backup : *root.getlistobject(1, 1, 0, 0, true))
        for (CNMessageBase& datastore : SnapMetadataDocument::DatastoreEntries(backup))
            for (CNMessageBase& entry : SnapMetadataDocument::MachineEntries(datastore)) {
                // The search goes on after a match, so a VM listed under two datastores is patched
                // in both.
                if (entry.getstring(2, 5) != vm.strVMGuid) continue;
                entry.setint64(10, 31, snapshotCount);
                _PatchMachineEntry(entry, vm);
            }
    // Also runs when no entry matched; the document is then written back without changes and the
    // result depends on the write alone.
    return _WriteMetadataAfterPatch(root);
}
