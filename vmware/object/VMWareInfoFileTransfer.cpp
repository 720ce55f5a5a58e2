// Datastore file download and upload of CVMWareInfo: the road straight from
// the ESX host or through the connected server, the per-host memory of
// which road works, the retries and the size check after an upload.
#include <atomic>
#include <mutex>

#include "common/FileUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/base/FXPath.h"
#include "platform/base/ZxEnv.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/FXFile.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"
#include "vmware/config/VmWareVMSNParser.h"

namespace {
// The bound is inclusive: a host numbered 549 is refused before the map of remembered hosts is
// looked at, while 550 goes on to the lookup.
const int kMinDirectAccessHostVersion = 550;
const int kDownloadRetries = 5;    // attempts after the first
// Counts whole rounds of upload plus check, so with the check switched on one file is uploaded in
// at most three rounds.
const int kUploadSizeChecks = 3;

// The size-check setting, read once per process. Uploads of several
// threads may ask at the same time, so the first read is made under a lock
// and published through the flag.
std::mutex g_sizeCheckReadLock;
// Set after the value below has been stored. A thread that finds it true may use that value
// without taking the lock.
std::atomic<bool> registryReadDone(false);
// Has a meaning only once registryReadDone is true; until then false is just the starting value
// and not an answer.
std::atomic<bool> shouldValidateSizeAfterUpload(false);

VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }
}  // namespace

// Tells whether the direct road to this host may be tried. The answer is worked out at the first
// question and then served from m_mapHostFileAccess, until UpdateHostHttpAccess overwrites it.
// Hosts below the version bound get false and leave no entry in the map.
bool CVMWareInfo::CheckHostHttpAccess(const std::string& host, int hostVersion) {
    if (hostVersion < kMinDirectAccessHostVersion) return false;
    // Held to the end of the method, also across the privilege question to the bridge. Two threads
    // asking about the same new host therefore cause one question, but threads asking about other
    // hosts wait for it too.
    ZxCriticalSectionLock hold(&m_hostAccessLock);
    auto it = m_mapHostFileAccess.find(host);
    if (it != m_mapHostFileAccess.end()) return it->second;
    bool allowed;
    // The name of the connected server decides here, not that of the host, so behind such a server
    // each host is refused without asking for the privilege.
    if (VMwareUtils::IsVMwareOnCloud(m_strServerName)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Disabling host [%s] http access for VMC [%s]", host.c_str(),
                        m_strServerName.c_str());
        allowed = false;
    } else {
        // A null bridge counts as a missing privilege. Both transfer methods below test the bridge
        // before they come here.
        allowed = m_pBridge && m_pBridge->CheckDownloadFromHostPrivilege(host);
        if (!allowed)
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Disabling host [%s] http access because privilege is not available",
                            host.c_str());
    }
    // A refusal is remembered just like a permission, so the bridge is not asked again for a host
    // that was turned down.
    m_mapHostFileAccess[host] = allowed;
    return allowed;
}

// Replaces the remembered answer for a host. The transfers below call it with false after the
// direct road has failed, which sends later transfers of that host through the server without
// another direct attempt. The version test mirrors CheckHostHttpAccess, which never looks at the
// map for older hosts.
void CVMWareInfo::UpdateHostHttpAccess(const std::string& host, int hostVersion, bool allowed) {
    if (hostVersion < kMinDirectAccessHostVersion) return;
    ZxCriticalSectionLock hold(&m_hostAccessLock);
    m_mapHostFileAccess[host] = allowed;
}

// Fetches one datastore file into localFolder under the same name. It hands back the bridge's
// non-zero result on success, or 0 with the last error set. The arguments are tested first, then
// the datastore's state, and only then does the retry loop start.
int CVMWareInfo::_DownloadConfigFile(const std::string& fileName, const std::string& localFolder,
                                     const std::string& datacenter, const std::string& datastore,
                                     const std::string& dsFolder, const std::string& host, int hostVersion) {
    if (!m_pBridge) {
        SetLastVMError(Code(ErrorCodes::kConfigDownload));
        return 0;
    }
    // Without a local folder there is nowhere to put the file; the bridge
    // would be handed an empty path. A name with "/", "." or ".." would put
    // it (or fetch it) somewhere else than the two folders.
    if (localFolder.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No local folder given for VM Config File %s", fileName.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigDownload), fileName);
        return 0;
    }
    if (!IsPlainFileName(fileName)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid VM Config File name [%s]", fileName.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigDownload), fileName);
        return 0;
    }
    std::string localPath = FXPath::Join(localFolder, fileName);

    // The state is asked for only when a host is named. Any answer other than exactly 1 counts as
    // not connected, and giving up here spares the whole retry loop.
    if (!host.empty() && m_pBridge->IsDatastoreConnected(datastore, host) != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Datastore [%s] is not in a connected state", datastore.c_str());
        SetLastVMErrorDetails(datastore);
        SetLastVMError(Code(ErrorCodes::kDatastoreNotConnected));
        return 0;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Downloading VM Config File %s to %s from host %s", fileName.c_str(),
                    localPath.c_str(), host.c_str());

    int result = 0;
    // Limits the direct road to one attempt per call, whatever the map says in the meantime. All
    // further attempts go through the server.
    bool triedDirect = false;
    // The loop has no condition of its own and ends at the break below. With kDownloadRetries at
    // 5, i runs from 0 to 5, which makes at most six attempts.
    for (int i = 0;; ++i) {
        // The order of the tests matters: CheckHostHttpAccess comes last because it may take the
        // lock and put a question to the bridge, which the cheaper tests can spare.
        bool direct = !triedDirect && !host.empty() && m_pBridge->IsVCenterConnection() &&
                      CheckHostHttpAccess(host, hostVersion);
        if (direct) {
            triedDirect = true;
            result = m_pBridge->DownloadDatastoreFileFromHost(host, fileName, dsFolder, datastore, localPath);
        } else {
            result = m_pBridge->DownloadDatastoreFile(fileName, dsFolder, datastore, datacenter, localPath);
        }
        // Tested before the sleep, so that neither a success nor the final failure is followed by
        // a wait.
        if (result || i >= kDownloadRetries) break;
        // Remembered beyond this call: the next file from the same host goes through the server
        // from its first attempt.
        if (direct) UpdateHostHttpAccess(host, hostVersion, false);
        // The wait grows with the attempt: 0, 1000, 2000, 3000 and 4000, together 10000 over six
        // failed attempts. The first wait is zero, so after a failed direct attempt the server is
        // tried at once.
        WQSLEEP(static_cast<unsigned long>(i) * 1000);
    }
    if (!result) {
        // Taken before the two bridge calls below, since either of them could replace the bridge's
        // last error with one of its own.
        const std::string reason = m_pBridge->GetLastErrorString();
        // A file the datastore does not have is told apart: callers may
        // treat it as expected.
        VMInfoStructs::SVMFile record;
        // The file counts as missing only while the connection still works. Without that test a
        // lost connection would make the lookup fail as well, and callers would take an outage for
        // an expected missing file.
        const bool missing = m_pBridge->CheckConnection() &&
                             !m_pBridge->GetDetailsForFileOnHost(host, datastore, dsFolder, fileName, false, false,
                                                                 record);
        SetLastVMError(Code(missing ? ErrorCodes::kFileMissing : ErrorCodes::kConfigDownload), reason);
    }
    return result;
}

// Makes one attempt on the direct road, if it is open, and then one through the server; there is
// no retry loop as in the download. Returns the bridge's non-zero result or 0 with the last error
// set. _UploadConfigFile calls it again when the size check does not succeed.
int CVMWareInfo::UploadFile(const std::string& localPath, const std::string& fileName, const std::string& datacenter,
                            const std::string& datastore, const std::string& dsFolder, const std::string& host,
                            int hostVersion) {
    if (!m_pBridge) {
        SetLastVMError(Code(ErrorCodes::kConfigUpload));
        return 0;
    }
    if (localPath.empty() || !IsPlainFileName(fileName)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Invalid file [%s] or name [%s] to upload", localPath.c_str(),
                        fileName.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigUpload), fileName);
        return 0;
    }
    // Unlike the download, the upload asks for the state with an empty host too.
    if (m_pBridge->IsDatastoreConnected(datastore, host) != 1) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Datastore [%s] is not in a connected state", datastore.c_str());
        SetLastVMErrorDetails(datastore);
        SetLastVMError(Code(ErrorCodes::kDatastoreNotConnected));
        return 0;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Uploading file [%s] to host [%s], at [[%s] /%s]", localPath.c_str(),
                    host.c_str(), datastore.c_str(), dsFolder.c_str());
    // CheckHostHttpAccess would refuse an older host as well; testing the version here already
    // spares the question about the connection.
    if (!host.empty() && hostVersion >= kMinDirectAccessHostVersion && m_pBridge->IsVCenterConnection() &&
        CheckHostHttpAccess(host, hostVersion)) {
        int result = m_pBridge->UploadDatastoreFileToHost(host, fileName, dsFolder, datastore, localPath);
        if (result) return result;
        // The failure of the direct road is not reported as an error, because the server road
        // still follows. It only closes the direct road for later transfers.
        UpdateHostHttpAccess(host, hostVersion, false);
    }
    int result = m_pBridge->UploadDatastoreFile(fileName, dsFolder, datastore, datacenter, localPath);
    // The text belongs to the attempt through the server, which was the bridge's last transfer.
    if (!result) SetLastVMError(Code(ErrorCodes::kConfigUpload), m_pBridge->GetLastErrorString());
    return result;
}

// Gives the setting, reading it on the first call. If two threads arrive together, the second
// waits at the lock, then finds the flag set and skips the read. A later change of the setting
// goes unnoticed by a running process.
bool CVMWareInfo::ShouldValidateSizeAfterUpload() {
    // The acquire pairs with the release store below: a thread that sees the flag set also sees
    // the value stored before it.
    if (registryReadDone.load(std::memory_order_acquire)) return shouldValidateSizeAfterUpload.load();
    std::lock_guard<std::mutex> hold(g_sizeCheckReadLock);
    // Asked again because another thread may have finished the read while this one waited. Relaxed
    // is enough here, as the mutex already gives the order.
    if (!registryReadDone.load(std::memory_order_relaxed)) {
        // Starts at 0, which means no check, so a read that leaves it untouched keeps the check
        // off.
        unsigned int value = 0;
        ZXPlatformInfo().getNumber("VirtualServer", "bValidateFileSizeAfterUpload", &value);
        shouldValidateSizeAfterUpload.store(value != 0);
        if (value != 0)
            m_evDebug.Debug(__PRETTY_FUNCTION__, "File sizes will be validated after upload as per registry settings");
        // Must stay the last store. If the flag were set earlier, another thread could take the
        // fast way out and return the starting value false.
        registryReadDone.store(true, std::memory_order_release);
    }
    return shouldValidateSizeAfterUpload.load();
}

// Brings back the state before the first read, so the next question goes to the registry again.
void CVMWareInfo::ResetUploadSizeCheckForTest() {
    std::lock_guard<std::mutex> hold(g_sizeCheckReadLock);
    registryReadDone.store(false);
    shouldValidateSizeAfterUpload.store(false);
}

// The return value says whether both sizes could be found out, and sizesEqual says whether they
// match. A mismatch therefore returns true with sizesEqual false, and a caller has to look at
// both.
bool CVMWareInfo::ValidateLocalAndRemoteFileSize(const std::string& localPath, const std::string& host,
                                                 const std::string& datastore, const std::string& dsFolder,
                                                 const std::string& fileName, bool& sizesEqual) {
    // Set before anything can fail, so no early return leaves the caller's old value standing.
    sizesEqual = false;
    unsigned long long localSize = 0;
    if (!FileSize(localPath, localSize)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Cannot get size for file: [%s]", localPath.c_str());
        return false;
    }
    VMInfoStructs::SVMFile remote;
    if (!m_pBridge || !m_pBridge->GetDetailsForFileOnHost(host, datastore, dsFolder, fileName, false, true, remote)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Cannot get remote size for file: [%s] from host: [%s] datastore: [%s] folder: [%s]",
                        fileName.c_str(), host.c_str(), datastore.c_str(), dsFolder.c_str());
        return false;
    }
    if (localSize == remote.llFileSize) {
        sizesEqual = true;
    } else {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Size mismatch found between local file [%llu] and remote file [%llu]",
                        localSize, static_cast<unsigned long long>(remote.llFileSize));
    }
    return true;
}

// Uploads a file from localFolder and, if the setting asks for it, compares the sizes and repeats
// the upload until they match or the rounds are used up. Returns UploadFile's result, or 0 with
// the last error set.
int CVMWareInfo::_UploadConfigFile(const std::string& fileName, const std::string& localFolder,
                                   const std::string& datacenter, const std::string& datastore,
                                   const std::string& dsFolder, const std::string& host, int hostVersion) {
    // Without a local folder the file would be taken from the working folder.
    if (localFolder.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No local folder given for file %s", fileName.c_str());
        SetLastVMError(Code(ErrorCodes::kConfigUpload), fileName);
        return 0;
    }
    // Asked once before the loop, so all rounds of one call follow the same answer.
    bool validate = ShouldValidateSizeAfterUpload();
    std::string localPath = FXPath::Join(localFolder, fileName);
    int checks = 0;
    for (;;) {
        int result = UploadFile(localPath, fileName, datacenter, datastore, dsFolder, host, hostVersion);
        // A failed upload ends the loop at once, with the error UploadFile has set. Only a
        // doubtful size leads to another round.
        if (!result || !validate) return result;
        bool equal = false;
        // A size that could not be read is treated like a mismatch: the file is uploaded again.
        if (ValidateLocalAndRemoteFileSize(localPath, host, datastore, dsFolder, fileName, equal) && equal)
            return result;
        ++checks;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Retry [%d of %d]", checks, kUploadSizeChecks);
        // With the limit at 3, the third unsuccessful check leaves the loop and no fourth upload
        // is made.
        if (checks >= kUploadSizeChecks) break;
    }
    // The caller reports the failure with the object's last error, which
    // must not stay at an earlier (or no) error.
    SetLastVMError(Code(ErrorCodes::kConfigUpload), "Size mismatch after upload of [" + localPath + "]");
    return 0;
}

// Fetches the state file of a snapshot, has the parser write it out as vmxName in localFolder, and
// deletes the state file again. True means that the VMX file was written.
bool CVMWareInfo::_DownloadVMSNAndSaveVMX(const std::string& datacenter, const std::string& datastore,
                                          const std::string& dsFolder, const std::string& host, int hostVersion,
                                          const std::string& localFolder, const std::string& vmName,
                                          const std::string& vmGuid, const std::string& snapMoref,
                                          const std::string& vmxName) {
    std::string statePath;
    if (!m_pBridge || !m_pBridge->GetSnapshotFileNameUsingSnapMoref(vmName, vmGuid, snapMoref, statePath)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to compute Snapshot-config file-name [VM - %s] [MORef - %s]",
                        vmName.c_str(), snapMoref.c_str());
        return false;
    }
    size_t slash = statePath.rfind('/');
    // Keeps what follows the last slash: "[ds1] vm/vm-Snapshot1.vmsn" gives "vm-Snapshot1.vmsn". A
    // path without a slash is taken whole, and one that ends in a slash gives an empty name.
    std::string stateFile = slash == std::string::npos ? statePath : statePath.substr(slash + 1);
    // The name comes from the server; one that names no file would point
    // the local path (and the delete below) at a folder.
    if (!IsPlainFileName(stateFile)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to compute Snapshot-config file-name [VM - %s] [MORef - %s]",
                        vmName.c_str(), snapMoref.c_str());
        return false;
    }
    // The file is looked for in the caller's dsFolder; the folder part of statePath has been
    // dropped.
    if (!_DownloadConfigFile(stateFile, localFolder, datacenter, datastore, dsFolder, host, hostVersion)) {
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Failed to Download Snapshot-config file-name [VM - %s] [MORef - %s] [VMSN file - %s] ",
                        vmName.c_str(), snapMoref.c_str(), stateFile.c_str());
        return false;
    }

    bool saved = false;
    {
        // The parser lives in a block of its own, so it is closed and destroyed before the delete
        // below. A file that is still open may refuse to be deleted.
        VmWareVMSNParser reader;
        std::string error;
        if (!reader.Open(stateFile, localFolder)) {
            reader.GetErrorString(error);
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Create VMX from VMSN file [%s] [%s]\\[%s] Open-error [%s]",
                            vmxName.c_str(), localFolder.c_str(), stateFile.c_str(), error.c_str());
        } else if (!reader.SaveAsVMXFile(vmxName, localFolder)) {
            reader.GetErrorString(error);
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Create VMX from VMSN file [%s] [%s]\\[%s] error [%s]",
                            vmxName.c_str(), localFolder.c_str(), stateFile.c_str(), error.c_str());
        } else {
            saved = true;
            m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                               "VVOL-Snap: Successfully downloaded Snapshot-config file and extracted VMX file [VMX - %s] [MORef - %s] [VMSN-FIle - %s]",
                               vmxName.c_str(), snapMoref.c_str(), stateFile.c_str());
        }
        // Reached from all three branches, also after a failed Open.
        reader.Close();
    }

    std::string localState = FXPath::Join(localFolder, stateFile);
    // The state file goes whether or not the VMX was saved. A failed delete is only logged and
    // does not change the answer.
    CWqError removed = FXFile::RemoveFile(localState);
    if (removed.IsError()) {
        // Prints the low 16 bits of the code: 0x80070005 would appear as 5.
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to delete vmsn file %s, %d\n", localState.c_str(),
                        static_cast<int>(removed.GetErrorCode() & 0xFFFFu));
    } else {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "VVOL-Snap: Successfully removed Snapshot-config file [VMSN-FIle - %s]",
                           localState.c_str());
    }
    return saved;
}
