// Files of a machine registered from (or run from) a mounted array snapshot:
// the disks the snapshot does not hold are switched off in its configuration,
// snapshot list and state files, and the "/vmfs/volumes/<uuid>" paths that
// name the source datastores are pointed at the mounted copies.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "common/FileUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/base/FXString.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/CAtomicFileWriter.h"
#include "platform/file/CWqPath.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"
#include "vmware/config/VMXFile.h"
#include "vmware/config/VMwareConfigFile.h"

namespace {
VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

const char kVmfs[] = "/vmfs";
const char kVolumes[] = "/vmfs/volumes/";
// The terminating zero is not counted, so this is 14, the place where the volume's name begins in
// such a path.
const size_t kVolumesLength = sizeof(kVolumes) - 1;

bool EqualNoCase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The size test comes first, so a text shorter than the prefix does not match; an empty prefix
// matches any text.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// Serves as the common key between the backed up disks, the configuration and the snapshot list:
// bus type scsi, bus 1 and unit 2 give scsi1:2.
std::string DeviceNode(const VMInfoStructs::SDisk& disk) {
    return disk.strBusType + std::to_string(disk.nBusNumber) + ":" + std::to_string(disk.nUnitNumber);
}

// A value that already keeps the device off (or its tracking off).
bool IsOffValue(const std::string& value) { return EqualNoCase(value, "FALSE") || value == "0"; }

// Same length as "TRUE" in quotes: a state file's bytes keep their offsets.
const char kSameLengthOff[] = "\"0\"\n\n\n";
// One byte longer than the quoted TRUE, so it suits files that may change length.
// RemoveDisksFromVMwareConfigFile chooses between the two forms.
const char kOff[] = "\"FALSE\"";
}  // namespace

// Tells whether the mounted snapshot holds the disk. Filtered disks are not held, and a virtual
// mapping is held only if the map has a clone for its LUN; all other types count as held.
bool CVMWareInfo::IsDiskBackedupInSnapBackup(const VMInfoStructs::SDisk& disk) {
    if (IsDiskMarkedFiltered(disk)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Not backed up disk - %s Disk is Filtered", disk.strFileName.c_str());
        return false;
    }
    if (disk.eDiskType != VwDiskTypeVmfsRawDeviceMap) return true;
    std::string mounted;
    // Keeps a LUN that is not in the map apart from one that is there with an empty clone id: the
    // first is logged as an error, the second is an expected case. The answer is false for both.
    bool known = false;
    {
        // Another job of the process may fill or empty the map meanwhile.
        ZxCriticalSectionLock lock(&c_SnapMountLock);
        // The value is copied out under the lock and judged after it is released, so no logging is
        // done while other jobs wait.
        auto it = c_OrigUUIDToMountedUUID.find(disk.strLunUuid);
        if (it != c_OrigUUIDToMountedUUID.end()) {
            known = true;
            mounted = it->second;
        }
    }
    if (!known) {
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Disk[%s] with original lun uuid[%s] not found in map. Marking disk as not snapped.",
                        disk.strFileName.c_str(), disk.strLunUuid.c_str());
        return false;
    }
    if (mounted.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Not backed up disk - %s Disk is Dependent vRDM",
                        disk.strFileName.c_str());
        return false;
    }
    return true;
}

// Appends the nodes of those configured disks that the snapshot does not hold. The list is not
// cleared first, and the answer only tells whether it has entries, so pass an empty list to learn
// about this call alone.
bool CVMWareInfo::GetNotSnappedDiskList(const std::vector<VMInfoStructs::SDisk>& vmxDisks,
                                        const std::vector<VMInfoStructs::SDisk>& backedUpDisks,
                                        std::vector<std::string>& nodes) {
    std::set<std::string> held;
    for (const auto& disk : backedUpDisks) {
        if (!IsDiskBackedupInSnapBackup(disk)) continue;
        // Disks are matched by device node and not by file name, because the file name of one disk
        // can differ between the backup and the configuration.
        held.insert(DeviceNode(disk));
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Backed up disk - %s", disk.strFileName.c_str());
    }
    for (const auto& disk : vmxDisks) {
        // If scsi0:0 and scsi0:1 are configured and only scsi0:0 is held, scsi0:1 is listed.
        // Entries whose nDeviceKind is not 1 are left out whether they are held or not.
        if (disk.nDeviceKind != 1 || held.count(DeviceNode(disk))) continue;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Not Backed up disk - %s", disk.strFileName.c_str());
        nodes.push_back(DeviceNode(disk));
    }
    return !nodes.empty();
}

// Switches off the given devices and their change tracking in one file. Edits are gathered in
// memory and written by the single SaveChanges at the end, whose result is the answer.
bool CVMWareInfo::RemoveDisksFromVMwareConfigFile(const std::string& folder, const std::string& fileName,
                                                  const std::vector<std::string>& nodes) {
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Fixing file [%s] for disks which were not snap backed up",
                    fileName.c_str());
    VMwareConfigFile file;
    if (!file.Open(fileName, folder)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open file [%s][%s]", fileName.c_str(), folder.c_str());
        return false;
    }
    const char* value = kOff;
    if (file.IsLengthBound() || EqualNoCase(CWqPath::GetExt(fileName), "vmsn")) {
        // The quoted word FALSE is one byte longer than TRUE, which a state
        // file cannot take: the same-length form unless set otherwise.
        unsigned int sameLength = 1;
        if (ZXPlatformInfo().getNumber("VirtualServer", "nVMConfigFileRemoveDiskValue", &sameLength))
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Reg key nVMConfigFileRemoveDiskValue [%lu]",
                            static_cast<unsigned long>(sameLength));
        if (sameLength != 0) value = kSameLengthOff;
    }
    for (const auto& node : nodes) {
        for (const char* sub : {".present", ".ctkEnabled"}) {
            const std::string key = node + sub;
            std::string current;
            // A key that is already off is not written again, so a second run over the same file
            // does not touch it. A key that cannot be read goes on to SetValue.
            if (file.GetValue(key, current) && IsOffValue(current)) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Key [%s] is already off", key.c_str());
                continue;
            }
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Modifying key : [%s]", key.c_str());
            file.SetValue(key, value);
        }
    }
    return file.SaveChanges();
}

// Works in three passes over the snapshot list: collect the counts and the entries of the given
// nodes, lower the counts, then delete the entries. Nothing reaches the file before the SaveFile
// at the end.
bool CVMWareInfo::RemoveDisksFromVMSD(const MountCtx& ctx, const std::string& vmsdName,
                                      const std::vector<std::string>& nodes) {
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Fixing VMSD [%s] for disks which were not snap backed up",
                    vmsdName.c_str());
    VMXFile vmsd;
    if (!vmsd.LoadFile(vmsdName, ctx.m_strMountPath, false)) {
        // An empty or missing list is normal for a crash consistent backup and counts as done. A
        // list that has content but does not load is an error there as well.
        if (ctx.m_bCrashConsistent) {
            unsigned long long size = 0;
            // A size that cannot be determined is taken as zero, which puts a missing file on the
            // same path as an empty one.
            if (!FileSize(CWqPath::Append(ctx.m_strMountPath, vmsdName), size)) size = 0;
            if (size == 0) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Ignoring empty VMSD file: [%s] for crash consistent backups",
                                vmsdName.c_str());
                return true;
            }
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to load VMSD file: [%s] FileSize: [%llu]", vmsdName.c_str(),
                            size);
        } else {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to load VMSD file");
        }
        SetLastVMError(Code(ErrorCodes::kConfigDownload));
        return false;
    }
    // The keys are taken once, so the deletions further down do not disturb the list being walked.
    const std::vector<std::string> keys = vmsd.GetKeys();
    std::map<std::string, long long> numDisks;  // key -> value
    std::set<std::string> removedEntries;       // "snapshotN.diskM."
    for (const auto& key : keys) {
        const std::string value = vmsd.GetValue(key);
        if (key.find("numDisks") != std::string::npos) {
            long long count = 0;
            size_t used = 0;
            try {
                count = std::stoll(value, &used, 10);
                // Accepts the number only if it fills the whole value: 3x stops after one
                // character and is refused. Empty and overflowing values throw inside stoll and
                // end in the same handler.
                if (used != value.size()) throw std::invalid_argument("trailing characters");
            } catch (const std::exception& e) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid value: [%s] Exception: [%s]", value.c_str(), e.what());
                return false;
            }
            numDisks[key] = count;
        }
        if (key.find("node") == std::string::npos) continue;
        bool removed = false;
        // The whole value must equal the node, so removing scsi0:1 leaves an entry for scsi0:10
        // alone.
        for (const auto& node : nodes) removed = removed || value == node;
        if (!removed) continue;
        std::vector<CWqString> parts = CWqString(key).Tokenize(".", '"', '"', '\0', true);
        if (parts.size() < 3) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Tokanize key: [%s]", key.c_str());
            continue;
        }
        // From snapshot0.disk1.node the parts give snapshot0.disk1. with its closing dot. The dot
        // keeps later prefix tests from also matching snapshot0.disk10 and its keys.
        removedEntries.insert(parts[0].str() + "." + parts[1].str() + ".");
    }
    // Each snapshot loses only the entries it held: a snapshot taken before
    // a disk was added keeps its count and its own disks.
    for (const auto& kv : numDisks) {
        // For snapshot1.numDisks the section is snapshot1. with the dot, so entries of snapshot10
        // are not counted against it.
        const std::string section = kv.first.substr(0, kv.first.rfind('.') + 1);
        long long removed = 0;
        for (const auto& entry : removedEntries) removed += StartsWithNoCase(entry, section) ? 1 : 0;
        // With a count of 3 and one removed entry in that section the value becomes 2. A section
        // that lost nothing is not rewritten.
        if (removed) vmsd.SetValue(kv.first, std::to_string(kv.second - removed));
    }
    for (const auto& key : keys)
        for (const auto& entry : removedEntries)
            if (StartsWithNoCase(key, entry)) {
                vmsd.RemoveValue(key);
                // The key is gone after the first match, so the remaining entries need no test.
                break;
            }
    // Deleting disk0 of two leaves disk1 alone, so the names are put in order again before the
    // list is saved.
    vmsd.OrderDiskNames();
    return vmsd.SaveFile(vmsdName, ctx.m_strMountPath, false);
}

// Collects the nodes whose mode is independent, persistent or not. The answer is 1 even if none
// was found, so the caller has to look at the list.
int CVMWareInfo::GetIndependentDisksFromVMX(VMXFile& vmx, std::vector<std::string>& nodes) {
    for (const auto& key : vmx.GetKeys()) {
        const size_t at = key.find("mode");
        if (at == std::string::npos || at == 0) continue;
        const std::string value = vmx.GetValue(key);
        if (value.find("independent-persistent") == std::string::npos &&
            value.find("independent-nonpersistent") == std::string::npos)
            continue;
        // Cuts off the dot as well: in scsi0:1.mode the word mode starts at place 8, and the first
        // seven characters are the node. The test for place 0 above keeps this subtraction from
        // wrapping.
        nodes.push_back(key.substr(0, at - 1));
    }
    return 1;
}

// Looks in m_vecSnapDatastores, which must have been filled with the source datastores beforehand.
// If the name is not there, uuid keeps whatever the caller had in it.
bool CVMWareInfo::GetOriginalDatastoreUUID(const std::string& datastore, std::string& uuid) {
    for (const auto& ds : m_vecSnapDatastores) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "DS1:[%s] DS2:[%s]", ds.strName.c_str(), datastore.c_str());
        if (EqualNoCase(ds.strName, datastore)) {
            uuid = ds.strUuid;
            return true;
        }
    }
    return false;
}

// A descriptor's parent hint is a plain name for a parent beside it, or a
// volume path naming the datastore by its source UUID (or, once rewritten,
// the mounted base's UUID).
std::string CVMWareInfo::ParentLayerOfDescriptor(const std::string& layer, const std::string& descriptor,
                                                 const std::vector<VMInfoStructs::SDatastoreInfo>& datastores,
                                                 const std::string& baseDs, const std::string& mountedUuid) {
    static const char kKey[] = "parentFileNameHint";
    std::string hint;
    // Only the first line that begins with the key is read. The hint is the text between its first
    // and last quote, so a carriage return after the closing quote does no harm.
    for (size_t at = 0; at < descriptor.size();) {
        size_t end = descriptor.find('\n', at);
        if (end == std::string::npos) end = descriptor.size();
        const std::string line = descriptor.substr(at, end - at);
        at = end + 1;
        if (line.compare(0, sizeof(kKey) - 1, kKey) != 0) continue;
        const size_t open = line.find('"'), close = line.rfind('"');
        if (open != std::string::npos && close > open) hint = line.substr(open + 1, close - open - 1);
        break;
    }
    // No hint means no parent to follow. The empty result is what ends the walk in
    // UpdateVMDatastoreFiles.
    if (hint.empty()) return std::string();
    static const char kVolumes[] = "/vmfs/volumes/";
    if (hint == "." || hint == "..") return std::string();
    if (hint.find('/') == std::string::npos) {
        const size_t slash = layer.rfind('/');
        const size_t bracket = layer.find("] ");
        if (bracket == std::string::npos) return std::string();
        // The parent takes the layer's own place: [ds1] vm/a-000002.vmdk with hint a-000001.vmdk
        // gives [ds1] vm/a-000001.vmdk. Without a folder it goes right after the bracket and
        // blank, and a slash inside the datastore name is not taken for a folder.
        return slash == std::string::npos || slash < bracket ? layer.substr(0, bracket + 2) + hint
                                                            : layer.substr(0, slash + 1) + hint;
    }
    if (hint.compare(0, sizeof(kVolumes) - 1, kVolumes) != 0) return std::string();
    const size_t uuidEnd = hint.find('/', sizeof(kVolumes) - 1);
    if (uuidEnd == std::string::npos) return std::string();
    const std::string uuid = hint.substr(sizeof(kVolumes) - 1, uuidEnd - (sizeof(kVolumes) - 1));
    std::string ds;
    // Checked before the source datastores because the hint may already have been rewritten. The
    // result carries the source name baseDs, since the caller looks up its layers by source name.
    if (EqualNoCase(uuid, mountedUuid)) ds = baseDs;
    for (size_t i = 0; ds.empty() && i < datastores.size(); ++i)
        if (EqualNoCase(datastores[i].strUuid, uuid)) ds = datastores[i].strName;
    // For /vmfs/volumes/u1/vm/a.vmdk this is vm/a.vmdk. The test below puts a slash on both ends
    // so that two dots at the very start or end are caught like those in the middle.
    const std::string rest = hint.substr(uuidEnd + 1);
    // A hint that climbs out of its folder names no layer of this disk.
    if (ds.empty() || ("/" + rest + "/").find("/../") != std::string::npos) return std::string();
    return "[" + ds + "] " + rest;
}

// Reads the file as bytes, so line ends come back as they were. An empty file succeeds with empty
// content, and on failure content is not touched.
bool CVMWareInfo::ReadVMDKFileForUUIDUPdate(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to read VMX [%s]", path.c_str());
        return false;
    }
    content = text.str();
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Read file [%s] successfully", path.c_str());
    return true;
}

bool CVMWareInfo::WriteVMDKFileForUUIDUpdate(const std::string& path, const std::string& content) {
    // Written whole beside the file and renamed over it, with the file's mode
    // and owner: a failed write leaves the old file.
    CAtomicFileWriter writer;
    if (!writer.Open(path, std::string(), 0644) || !writer.Write(content) || !writer.Commit()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to content to file [%s]: %s", path.c_str(),
                        writer.ErrorText().c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "File [%s] written successfully", path.c_str());
    return true;
}

// Answers 1 when the file names the new volume or both ids are equal, -1 when it holds no /vmfs
// text at all, and 0 on failure or when neither the old nor the new path is in it. Callers treat
// -1 differently, so the three must stay distinct.
int CVMWareInfo::UpdateVMDKFileWithDatastoreUUID(const std::string& fileName, const std::string& folder,
                                                 const std::string& originalUuid, const std::string& newUuid) {
    // A bare "/vmfs/volumes/" would match every datastore's paths.
    if (originalUuid.empty() || newUuid.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Empty datastore UUID: original [%s] new [%s]", originalUuid.c_str(),
                        newUuid.c_str());
        return 0;
    }
    const std::string path = folder.empty() ? fileName : CWqPath::Append(folder, fileName);
    std::string content;
    if (!ReadVMDKFileForUUIDUPdate(path, content)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ReadVMDKFileForUUIDUPdate Failed");
        return 0;
    }
    if (content.find(kVmfs) == std::string::npos) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Unable to find /vmfs label");
        return -1;
    }
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Descriptor File Before modification: [%s]\n", content.c_str());
    std::string oldText = originalUuid, newText = newUuid;
    // The ids may come bare or as full volume paths. A bare one gets /vmfs/volumes/ put before it;
    // if the original is already a path, both are used as given.
    if (!StartsWithNoCase(originalUuid, kVmfs)) {
        oldText = kVolumes + originalUuid;
        newText = kVolumes + newUuid;
    }
    if (EqualNoCase(oldText, newText)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "UUID [%s] is the same for source and destination", oldText.c_str());
        return 1;
    }
    std::string out;
    // The start of the text not yet copied. The search runs on in the old content and not in the
    // output, so inserted text is never matched again.
    size_t replaced = 0, from = 0;
    for (size_t at = content.find(oldText); at != std::string::npos; at = content.find(oldText, from)) {
        // The rest of the volume's path component goes with it; it never
        // runs past a quote or the end of the line.
        size_t end = content.find_first_of("/\"\r\n", std::max(at + oldText.size(), at + kVolumesLength));
        if (end == std::string::npos) end = content.size();
        // For /vmfs/volumes/aaa/vm/x.vmdk with aaa replaced by bbb, the text before the path is
        // copied, /vmfs/volumes/bbb is added, and copying resumes at the slash before vm.
        out.append(content, from, at - from);
        out += newText;
        from = end;
        ++replaced;
    }
    if (replaced == 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Unable to find /volumes label...Checking whether file is already updated");
        // An interrupted job may have rewritten the file before it stopped. Finding the new path
        // then counts as success, so the job can run again over the same files.
        if (content.find(newText) != std::string::npos) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "This must be resume from suspended job and VMDK file is already updated");
            return 1;
        }
        return 0;
    }
    out.append(content, from, std::string::npos);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "VMSD/VMDK file is done with update");
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Descriptor File After modification: [%s]", out.c_str());
    if (!WriteVMDKFileForUUIDUpdate(path, out)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "WriteVMDKFileForUUIDUpdate Failed");
        return 0;
    }
    return 1;
}

// Handles the disks one by one and stops with 0 at the first hard failure. Layers uploaded before
// that stay rewritten, which a later run accepts because an updated descriptor answers 1.
int CVMWareInfo::UpdateVMDatastoreFiles(MountCtx& ctx, VMInfoStructs::SVMInfo& vm, int hostVersion, VMXFile& vmx,
                                        const CWqString& vmxName, std::string& host, const CWqString& vmsdName,
                                        bool& updated, bool& vmsdChanged,
                                        const std::map<std::string, VMInfoStructs::SDatastoreInfo>& mountedDatastores) {
    const std::string& local = ctx.m_strMountPath;
    for (const auto& disk : vm.fileLayout.vecDisks) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk File Name:[%s] Disk Parent Disk Name:[%s]",
                        disk.strFileName.c_str(), disk.strParentNameForMultidatastore.c_str());
        if (IsDiskMarkedFiltered(disk)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk:[%s] has been filtered during quillmark.",
                            disk.strFileName.c_str());
            continue;
        }
        if (disk.strFileName.empty() || disk.strParentPath.empty()) {
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "Parent disk or child disk is empty. Check VM configuration for disk layout");
            return 0;
        }
        CWqString diskDs, diskFolder, diskFile, baseDs, baseFolder, baseFile;
        for (const std::string* name : {&disk.strFileName, &disk.strParentPath}) {
            // The loop parses two names with the same code; comparing the pointer tells whether
            // the parts belong to the current file or to the base disk.
            CWqString& ds = name == &disk.strFileName ? diskDs : baseDs;
            CWqString& folder = name == &disk.strFileName ? diskFolder : baseFolder;
            CWqString& file = name == &disk.strFileName ? diskFile : baseFile;
            if (!VMwareUtils::ParseVMFileName(name->c_str(), ds, folder, file)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", name->c_str());
                SetLastVMError(Code(ErrorCodes::kConfigPath));
                return 0;
            }
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk Datastore:[%s][%s] Parent Disk Datastore:[%s][%s]",
                        diskDs.c_str(), diskFolder.c_str(), baseDs.c_str(), baseFolder.c_str());
        // The map is keyed by the source datastore's name and holds the mounted copy, so the
        // lookup uses the name as the backup recorded it.
        auto baseMount = mountedDatastores.find(baseDs.str());
        if (baseMount == mountedDatastores.end()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Mounted datastore Info not found for original datastore [%s]",
                            baseDs.c_str());
            return 0;
        }
        const std::string& mountedUuid = baseMount->second.strUuid;
        std::string originalUuid;
        if (!GetOriginalDatastoreUUID(baseDs.str(), originalUuid)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "getOriginalDatastoreUUID failed for datastore [%s]", baseDs.c_str());
            return 0;
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Mounted datastore:[%s][%s]  Original datastore uuid:[%s]",
                        baseMount->second.strName.c_str(), mountedUuid.c_str(), originalUuid.c_str());

        if (EqualNoCase(diskDs.str(), baseDs.str()) && EqualNoCase(diskFolder.str(), baseFolder.str())) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Same Datastore with same config Dir.Check for VMX file configuration for Multi datastore");
            // With current file and base in one folder no descriptor is transferred. Only the
            // configuration and the snapshot list are pointed at the mounted volume, and neither
            // can fail the disk.
            _PointConfigAndListAtVolume(vmxName.str(), vmsdName.str(), local, originalUuid, mountedUuid, updated,
                                        vmsdChanged);
            continue;
        }

        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk with multiple datastores found");
        updated = vmsdChanged = true;
        // The configuration may name the base disk on its datastore as well;
        // the copy must not run on the source's disk.
        if (UpdateVMDKFileWithDatastoreUUID(vmxName.str(), local, originalUuid, mountedUuid) != 1)
            m_evDebug.Debug(__PRETTY_FUNCTION__, "No /vmfs path of datastore [%s] updated in the vmx file...Soft failure",
                            baseDs.c_str());
        // Every layer of the chain away from the base's folder: a layer in
        // the middle that still names the source datastore would read the
        // source's live disk under the mounted copy.
        // The document names only the current file and the base: the chain
        // is followed down through each rewritten descriptor's parent hint.
        std::vector<std::string> layers;
        for (const auto& child : disk.vecChildDisks) layers.push_back(child.strFileName);
        // The current file must be walked even if the child list is empty or ends with another
        // layer. It is added once, not again when it is already last.
        if (layers.empty() || !EqualNoCase(layers.back(), disk.strFileName)) layers.push_back(disk.strFileName);
        std::set<std::string> rewritten;
        // The list grows inside the loop as parents are found, so the size is read anew each time
        // and positions are used where iterators would become invalid.
        for (size_t i = 0; i < layers.size(); ++i) {
            const std::string layer = layers[i];
            // A layer seen before, in whatever case, is skipped. This also ends the walk if
            // descriptors name each other in a circle.
            if (!rewritten.insert(FXString::ToLower(layer)).second) continue;
            CWqString ds, folder, file;
            if (!VMwareUtils::ParseVMFileName(layer.c_str(), ds, folder, file)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", layer.c_str());
                SetLastVMError(Code(ErrorCodes::kConfigPath));
                return 0;
            }
            // A layer that lies beside the base is neither rewritten nor followed further.
            if (EqualNoCase(ds.str(), baseDs.str()) && EqualNoCase(folder.str(), baseFolder.str())) continue;
            auto mount = mountedDatastores.find(ds.str());
            if (mount == mountedDatastores.end()) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Mounted datastore Info not found for original datastore [%s]",
                                ds.c_str());
                return 0;
            }
            const std::string& mountedName = mount->second.strName;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Datacenter [%s] Datastore [%s] VM Config Dir[%s]", "",
                            mountedName.c_str(), folder.c_str());
            if (!_DownloadConfigFile(file.str(), local, std::string(), mountedName, folder.str(), host, hostVersion)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Download VMDK file %s", file.c_str());
                return 0;
            }
            // Only 0 is a failure here. A descriptor whose parent is a plain file name has no
            // /vmfs text and answers -1, which is fine because that parent lies beside it.
            if (UpdateVMDKFileWithDatastoreUUID(file.str(), local, originalUuid, mountedUuid) == 0) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "UpdateVMDKFileWithDatastoreUUID Failed");
                return 0;
            }
            if (!_UploadConfigFile(file.str(), local, std::string(), mountedName, folder.str(), host, hostVersion)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "_UploadConfigFile Failed");
                return 0;
            }
            std::string descriptor;
            if (!ReadVMDKFileForUUIDUPdate(CWqPath::Append(local, file.str()), descriptor)) return 0;
            // The descriptor is read after its rewrite, so its hint may carry the mounted id.
            // Passing mountedUuid and baseDs turns such a hint back into a source name that the
            // datastore map knows.
            const std::string parent =
                ParentLayerOfDescriptor(layer, descriptor, m_vecSnapDatastores, baseDs.str(), mountedUuid);
            if (!parent.empty()) layers.push_back(parent);
        }
        const int list = UpdateVMDKFileWithDatastoreUUID(vmsdName.str(), local, originalUuid, mountedUuid);
        if (list == 0) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Update VMSD file %s", vmsdName.c_str());
            return 0;
        }
        // A list without volume paths is accepted for a machine with at least two snapshots or
        // with snapshot.redoNotWithParent set in its configuration. For other machines whose disks
        // span folders it stops the work.
        if (list == -1) {
            if (vm.nSnapshotCount >= 2) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "This is R2 VM as disk uuid is enabled..Continue");
            } else if (vmx.GetValueAsBool("snapshot.redoNotWithParent", false)) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "VMX has redoNotWithParent = true. Neglect VMSD update failures");
            } else {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Something wrong with VM Configuration");
                return 0;
            }
        } else {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "VMSD file updated successfully");
        }
    }
    return 1;
}

void CVMWareInfo::_PointConfigAndListAtVolume(const std::string& configFile, const std::string& vmsdFile,
                                              const std::string& folder, const std::string& sourceUuid,
                                              const std::string& mountedUuid, bool& configChanged,
                                              bool& vmsdChanged) {
    // Neither failure stops the registration: a file without volume paths
    // has nothing to point elsewhere.
    const int config = UpdateVMDKFileWithDatastoreUUID(configFile, folder, sourceUuid, mountedUuid);
    // Either early return leaves the snapshot list unread, so the list is changed only together
    // with a configuration that names the mounted volume.
    if (config == -1) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "vmx file doesn't have /vmfs label..Soft failure");
        return;
    }
    if (config == 0) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Unable to update VMFS label in vmx file ...Soft failure");
        return;
    }
    // Also set when the file already named the mounted volume, since that answers 1 too; a resumed
    // job thus reports the configuration as changed again.
    configChanged = true;
    const int list = UpdateVMDKFileWithDatastoreUUID(vmsdFile, folder, sourceUuid, mountedUuid);
    if (list == 0) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Update VMSD file [%s]...Soft failure", vmsdFile.c_str());
    } else if (list == -1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to get /vmfs name in the vmsd file...Soft failure");
    } else {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VMSD File updated successfully");
        vmsdChanged = true;
    }
}

// Finds the disk whose base is baseName and hands back its current file, its change id and a local
// file name for it. If no disk matches, the answer is false, no error is set and the outputs stay
// as they were.
bool CVMWareInfo::GetUpdatedVMDKInfo(const std::string& baseName, VMInfoStructs::SVMInfo& vm,
                                     std::string& currentName, std::string& nodeFileName, std::string& changeId,
                                     bool& blockInfo) {
    for (const auto& disk : vm.fileLayout.vecDisks) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                           "Disk.strFileName:[%s]\tDisk.strParentPath:[%s] Disk.strParentNameForMultidatastore [%s],",
                           disk.strFileName.c_str(), disk.strParentPath.c_str(),
                           disk.strParentNameForMultidatastore.c_str());
        // A disk is known by its base while one is recorded, and by its own file otherwise. The
        // comparison below is exact, so baseName must be spelled as in the layout.
        const std::string& key = disk.strParentPath.empty() ? disk.strFileName : disk.strParentPath;
        if (key != baseName) continue;
        currentName = disk.strFileName;
        changeId = disk.strChangeId;
        blockInfo = disk.bLayoutInfoCollected;
        CWqString ds, folder, file;
        if (!VMwareUtils::ParseVMFileName(key.c_str(), ds, folder, file)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse disk name: %s", key.c_str());
            SetLastVMError(Code(ErrorCodes::kOpenDisks));
            return false;
        }
        // Bus type scsi, bus 0, unit 1 and file db.vmdk give scsi0-1-db.vmdk. The node in front
        // keeps apart disks whose files have the same name in different folders.
        nodeFileName = disk.strBusType + std::to_string(disk.nBusNumber) + "-" + std::to_string(disk.nUnitNumber) +
                       "-" + file.str();
        // The extension is compared without regard to case, so db.VMDK does not get a second one.
        if (!EqualNoCase(CWqPath::GetExt(file.str()), "vmdk")) nodeFileName += ".vmdk";
        return true;
    }
    return false;
}
