// Disks of one machine attached to, and detached from, another machine of
// the same vCenter: the application-aware mount gives the proxy the disks of
// a machine registered from an array snapshot, and the restore's unmount
// takes them off again. A disk the target already carries under the same
// UUID gets a new UUID in its descriptor first.
#include <strings.h>

#include <set>

#include "common/GuidUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/base/FXPath.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"

namespace {
// Host, configuration file and disks of the two machines.
const UINT64 kDiskMoveMask = 0x20000011ULL;
// An array rather than a pointer, so that sizeof counts its characters: 9 with the closing null,
// hence the "- 1" where the eight characters of the key are compared.
const char kUuidKey[] = "ddb.uuid";

inline VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

// Devices of another kind are passed over when disks are compared, attached or removed.
bool IsHardDisk(const VMInfoStructs::SDisk& disk) { return disk.nDeviceKind == 1; }

// A raw device mapping is attached through its mapping file.
const std::string& DiskPath(const VMInfoStructs::SDisk& disk) {
    // A mapping without a parent path falls back to its own file name. The result refers into
    // disk, so it is valid only as long as the disk record is.
    return VMwareUtils::IsRDMDisk(disk) && !disk.strParentPath.empty() ? disk.strParentPath : disk.strFileName;
}

// UUID texts name the same disk in either case.
typedef std::set<std::string, __less_nocase_cmp> UuidSet;

bool SameUuid(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Disks without a UUID are left out; otherwise two disks that merely lack one would count as the
// same disk.
UuidSet DiskUuids(const VMInfoStructs::SVMInfo& vm) {
    UuidSet uuids;
    for (const VMInfoStructs::SDisk& disk : vm.vecDisks)
        if (!disk.strDiskGuid.empty()) uuids.insert(disk.strDiskGuid);
    return uuids;
}

// File names are compared exactly, case included, unlike the UUIDs.
bool HasDiskFile(const VMInfoStructs::SVMInfo& vm, const std::string& fileName) {
    for (const VMInfoStructs::SDisk& disk : vm.vecDisks)
        if (disk.strFileName == fileName) return true;
    return false;
}

// A UUID as a descriptor keeps it: sixteen lower-case byte pairs in double
// quotes, separated by blanks except for a "-" between the two halves.
std::string DescriptorUuid(const std::string& uuid) {
    // 00112233-4455-6677-8899-AABBCCDDEEFF becomes "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee
    // ff". Only the hex digits of the input count, so its dashes, blanks or braces do not matter.
    std::string hex;
    for (char c : uuid)
        if (isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string pairs;
    // i counts hex digits, not bytes: 16 is the start of the ninth pair, where the dash goes. An
    // odd last digit would be dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (i) pairs += i == 16 ? "-" : " ";
        pairs += hex.substr(i, 2);
    }
    return "\"" + pairs + "\"";
}

// The "ddb.uuid" line of a descriptor: where it starts and how long it is
// (without its line end); false when there is none.
bool FindUuidLine(const std::string& text, size_t& begin, size_t& length) {
    // Goes line by line and stops at the first match; begin and length are written only when the
    // result is true.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        size_t key = at;
        while (key < end && (text[key] == ' ' || text[key] == '\t')) ++key;
        // key may equal the size of the text when the last line is blank; compare accepts that
        // position and finds no match.
        if (text.compare(key, sizeof(kUuidKey) - 1, kUuidKey) == 0) {
            size_t after = key + sizeof(kUuidKey) - 1;
            while (after < end && (text[after] == ' ' || text[after] == '\t')) ++after;
            // The equals sign must follow the key, apart from blanks, so a longer key that merely
            // starts with "ddb.uuid" is not taken for it.
            if (after < end && text[after] == '=') {
                begin = at;
                length = end - at;
                // A carriage return is left out of the length, so replacing the line keeps a CRLF
                // ending whole.
                if (length > 0 && text[at + length - 1] == '\r') --length;
                return true;
            }
        }
        // Steps over the line end. On a last line without one, at becomes size + 1 and the loop
        // ends.
        at = end + 1;
    }
    return false;
}
}  // namespace

// Common start of the compare, attach and remove calls: checks the GUIDs and the connection, then
// reads both machines afresh from their GUIDs. On false the error handling is done and source may
// already be filled while target is not, so neither should be used.
bool CVMWareInfo::_ReadMovePair(const std::string& sourceGuid, const std::string& targetGuid,
                                VMInfoStructs::SVMInfo& source, VMInfoStructs::SVMInfo& target) {
    if (sourceGuid.empty() || targetGuid.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid arguments.");
        SetLastVMError(Code(ErrorCodes::kGeneric));
        return false;
    }
    if (!m_pBridge) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No vCenter connection");
        SetLastVMError(Code(ErrorCodes::kConnectionLost));
        return false;
    }
    if (!GetVMInfoForVM(std::string(), sourceGuid, std::string(), kDiskMoveMask, 0, source)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetVMInfoForVM() failed for source VM:[%s]", sourceGuid.c_str());
        _VCB4EnsureError(ErrorCodes::kVMNotFound);
        return false;
    }
    if (!GetVMInfoForVM(std::string(), targetGuid, std::string(), kDiskMoveMask, 0, target)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetVMInfoForVM() failed for destination VM:[%s]", targetGuid.c_str());
        _VCB4EnsureError(ErrorCodes::kVMNotFound);
        return false;
    }
    return true;
}

// The return value tells only whether both machines could be read; the answer is in attached. The
// first hard disk missing from the target settles it as false. A source without hard disks counts
// as attached, since nothing is missing.
int CVMWareInfo::AreDisksFromVMAttachedToVM(const std::string& sourceGuid, const std::string& targetGuid,
                                            bool& attached) {
    attached = false;
    VMInfoStructs::SVMInfo source, target;
    if (!_ReadMovePair(sourceGuid, targetGuid, source, target)) return 0;
    for (const VMInfoStructs::SDisk& disk : source.vecDisks) {
        if (!IsHardDisk(disk)) continue;
        if (!HasDiskFile(target, disk.strFileName)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk [%s] is not attached to VM [%s]", disk.strFileName.c_str(),
                            targetGuid.c_str());
            return 1;
        }
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Disk [%s] is already attached to VM [%s], continue with next disk",
                           disk.strFileName.c_str(), targetGuid.c_str());
    }
    attached = true;
    return 1;
}

// Attaches the source's hard disks one by one and stops at the first failure. Disks added before
// it stay attached, and their paths are in attachedPaths, which is appended to and not cleared, so
// the caller can tell what was done even when 0 comes back.
int CVMWareInfo::AttachDisksToVM(const std::string& sourceGuid, const std::string& targetGuid,
                                 std::list<std::string>& attachedPaths) {
    VMInfoStructs::SVMInfo source, target;
    if (!_ReadMovePair(sourceGuid, targetGuid, source, target)) return 0;
    const UuidSet targetUuids = DiskUuids(target);
    bool added = false;
    for (VMInfoStructs::SDisk& disk : source.vecDisks) {
        if (!IsHardDisk(disk)) continue;
        // A disk already there is neither attached again nor listed in attachedPaths, so the list
        // holds only what this call added. This also lets a repeated call carry on after a partial
        // failure.
        if (HasDiskFile(target, disk.strFileName)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk [%s] is already attached to VM [%s], continue with next disk",
                            disk.strFileName.c_str(), targetGuid.c_str());
            continue;
        }
        const bool rdm = VMwareUtils::IsRDMDisk(disk);
        // A raw device mapping gets a new UUID whether or not the target has the same one; the log
        // text reads the same in both cases. A disk without a UUID never matches, because
        // DiskUuids leaves empty ones out.
        if (targetUuids.count(disk.strDiskGuid) || rdm) {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "[%s] already has the disk attached with same UUID, Changing Disk UUID for [%s][%s]",
                            targetGuid.c_str(), disk.strFileName.c_str(), disk.strDiskGuid.c_str());
            // Has to happen before the disk is attached: the target would otherwise be given a
            // second disk under a UUID it already carries.
            if (!ChangeVMDKUUID(source, disk)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Error: Failed to change the disk uuid for [%s]",
                                disk.strFileName.c_str());
                _VCB4EnsureError(ErrorCodes::kAddDisks);
                return 0;
            }
        }
        // Type 2 is added as thin and 3 as eager-zeroed; any other value sets neither flag.
        const bool thin = disk.nProvisioningType == 2, eagerZeroed = disk.nProvisioningType == 3;
        const std::string& path = DiskPath(disk);
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Adding Disk [%s] to VM [%s] size [%lld] options [%s]", path.c_str(),
                        targetGuid.c_str(), static_cast<long long>(disk.llCurrSize),
                        thin ? "Thin" : (eagerZeroed ? "EagerZero" : ""));
        if (!m_pBridge->AddDiskToVM(std::string(), targetGuid, path, static_cast<long long>(disk.llCurrSize), thin,
                                    eagerZeroed, true, false, rdm)) {
            // The bridge's error text is copied once, so that the log and the stored error carry
            // the same reason.
            const std::string reason = m_pBridge->GetLastErrorString();
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to add disk [%s] to VM [%s]: %s", path.c_str(),
                            targetGuid.c_str(), reason.c_str());
            SetLastVMError(Code(ErrorCodes::kAddDisks), reason);
            return 0;
        }
        // This is the path the bridge was given: for a raw device mapping with a parent path, the
        // mapping file and not strFileName.
        attachedPaths.push_back(path);
        added = true;
    }
    // Only done when something was added. A failed read returns 0 although the disks are attached
    // by then and listed in attachedPaths.
    if (added && !GetVMInfoForVM(std::string(), targetGuid, std::string(), kDiskMoveMask, 0, target)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "GetVMInfoForVM() failed for destination VM:[%s]", targetGuid.c_str());
        _VCB4EnsureError(ErrorCodes::kVMNotFound);
        return 0;
    }
    return 1;
}

// Returns 0 only when the two machines cannot be read. A disk that is not found on the target, or
// that the bridge fails to remove, is logged and the rest are still tried, so 1 does not prove
// that all are gone.
int CVMWareInfo::RemoveDisksFromVM(const std::string& sourceGuid, const std::string& targetGuid) {
    VMInfoStructs::SVMInfo source, target;
    if (!_ReadMovePair(sourceGuid, targetGuid, source, target)) return 0;
    for (const VMInfoStructs::SDisk& disk : source.vecDisks) {
        // The target's own copy is named: the source may have moved on to
        // other files since the attach (a snapshot gives it new ones).
        const VMInfoStructs::SDisk* copy = nullptr;
        // Source and target disks are matched by UUID in either case, not by file. A source disk
        // without a UUID matches nothing and is skipped. Should several target disks carry the
        // UUID, the last one is taken.
        for (const VMInfoStructs::SDisk& attached : target.vecDisks)
            if (!disk.strDiskGuid.empty() && SameUuid(attached.strDiskGuid, disk.strDiskGuid)) copy = &attached;
        if (!copy) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk [%s] is not attached on VM [%s].", disk.strFileName.c_str(),
                            targetGuid.c_str());
            continue;
        }
        if (!IsHardDisk(disk)) continue;
        // The path comes from the target's record; it is the mapping file again for a raw device
        // mapping that has a parent path.
        const std::string& path = DiskPath(*copy);
        if (!m_pBridge->RemoveDiskFromVM(std::string(), targetGuid, path, false))
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to remove disk [%s] from VM [%s]", path.c_str(),
                            targetGuid.c_str());
    }
    return 1;
}

// Downloads the disk's descriptor, puts a new UUID into the local copy, uploads it and reloads the
// machine that owns the disk. A failure before the upload leaves the datastore's descriptor as it
// was; a failed reload comes after it has been replaced. The vm and disk records are not updated
// and keep the old UUID text.
bool CVMWareInfo::ChangeVMDKUUID(VMInfoStructs::SVMInfo& vm, VMInfoStructs::SDisk& disk) {
    if (!m_pBridge) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No vCenter connection");
        SetLastVMError(Code(ErrorCodes::kConnectionLost));
        return false;
    }
    const int version = ConvertHostVersion(vm);
    const std::string& path = DiskPath(disk);
    CWqString datastore, folder, file;
    // Only folder and file are used from the parsed path; the transfers take the datastore from
    // the disk's record.
    if (!VMwareUtils::ParseVMFileName(path.c_str(), datastore, folder, file)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", path.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigPath));
        return false;
    }
    std::string datacenter = vm.strDatacenterName;
    if (datacenter.empty()) {
        // A host record names no data center; the proxy's own machine runs
        // on the local host and carries it.
        VMInfoStructs::SVMInfo proxy;
        if (!GetVMInfoForVM(std::string(), GetLocalVMGuid(), std::string(), 0, 0, proxy) ||
            proxy.strDatacenterName.empty()) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to get local ESX host info");
            _VCB4EnsureError(ErrorCodes::kHostNotFound);
            return false;
        }
        datacenter = proxy.strDatacenterName;
    }
    const std::string fileName = file.str();
    if (!_DownloadConfigFile(fileName, m_strMetadataFolder, datacenter, disk.strDatastoreName, folder.str(),
                             vm.strHostName, version)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Download VMDK file %s", fileName.c_str());
        _VCB4EnsureError(ErrorCodes::kConfigDownload);
        return false;
    }
    // The path of the downloaded copy, which is read, changed and written back; with no metadata
    // folder set it is the bare file name.
    const std::string local = m_strMetadataFolder.empty() ? fileName : FXPath::Join(m_strMetadataFolder, fileName);
    std::string descriptor;
    if (!ReadVMDKFileForUUIDUPdate(local, descriptor)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ReadVMDKFileForUUIDUPdate Failed for [%s]", local.c_str());
        _VCB4EnsureError(ErrorCodes::kConfigDownload);
        return false;
    }
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Descriptor File[%s] Before modification: [%s]\n", local.c_str(),
                       descriptor.c_str());
    std::string uuid;
    // Every call makes another UUID, so running it twice on one disk changes the disk's identity
    // twice.
    if (!CreateGuid(uuid)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create a new UUID for [%s]", path.c_str());
        SetLastVMError(Code(ErrorCodes::kGeneric));
        return false;
    }
    // The descriptor's own line is replaced whatever form its value has (the
    // record's UUID text is not the descriptor's byte-pair form); a second
    // line would leave the host to pick one of the two.
    const std::string newLine = std::string(kUuidKey) + " = " + DescriptorUuid(uuid);
    size_t begin = 0, length = 0;
    if (FindUuidLine(descriptor, begin, length)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Found %s, Replacing with new UUID[%s]",
                        descriptor.substr(begin, length).c_str(), uuid.c_str());
        // Only the line itself is exchanged. Its line end lies outside length and stays, as does
        // the rest of the descriptor.
        descriptor.replace(begin, length, newLine);
    } else {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Unable to find %s, Writing the new UUID [%s] at the end of the file.",
                        kUuidKey, uuid.c_str());
        // Without this, a last line lacking its line end would run into the new key and both
        // entries would be spoiled.
        if (!descriptor.empty() && descriptor.back() != '\n') descriptor += '\n';
        descriptor += newLine + "\n";
    }
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Descriptor File After modification: [%s]", descriptor.c_str());
    if (!WriteVMDKFileForUUIDUpdate(local, descriptor)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "WriteVMDKFileForUUIDUpdate Failed for [%s]", local.c_str());
        _VCB4EnsureError(ErrorCodes::kWriteConfigFile);
        return false;
    }
    if (!_UploadConfigFile(fileName, m_strMetadataFolder, vm.strDatacenterName, disk.strDatastoreName, folder.str(),
                           vm.strHostName, version)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Upload VMDK file %s", fileName.c_str());
        _VCB4EnsureError(ErrorCodes::kConfigUpload);
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "ReloadVM to Synchronize VMDK file");
    // It is the source machine that is reloaded, not the one the disk is about to be attached to.
    // A failure here makes the whole change count as failed, and AttachDisksToVM then does not
    // attach the disk.
    if (!m_pBridge->ReloadVM(vm.strVMName, vm.strVMGuid)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ReloadVM Failed for VM [%s]", vm.strVMName.c_str());
        SetLastVMError(Code(ErrorCodes::kOpenVM), m_pBridge->GetLastErrorString());
        return false;
    }
    return true;
}
