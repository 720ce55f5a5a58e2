// Guest IP customisation by boot ISO: the machine boots once from the
// proxy's ISO, whose tool reads the request from the machine's extra
// configuration ("guestinfo" keys) and writes its status back there.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "common/FileUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/base/CWqString.h"
#include "platform/base/ZxEnv.h"
#include "platform/base/ZxException.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/CWqPath.h"
#include "platform/thread/ZxNamedMutex.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"
#include "vmware/config/VMXFile.h"

namespace {
// Boots a machine once from the proxy's ISO to customise its guest, then puts the machine back to
// its normal start. StartVMIPCustomization powers it off, makes sure the datastore holds the ISO,
// attaches it, stores the request, changes the boot order and powers on. After a successful start
// FinishVMIPCustomization polls the status keys, cleans up and powers the machine on again. A
// failed attach, request, boot order or power-on goes through the same clean-up. What the clean-up
// has to undo is read back from the machine, not remembered in this object, and failures are
// reported through the last VM error.
const char* const kIsoFile = "zx-guest-boot-x86-64.iso";
const char* const kIsoVersionFile = "zx-guest-boot-x86-64-version.txt";
// DetachGuestCustISOFromVM recognises its images by the folder and this prefix together. After a
// change to either, ISOs attached earlier would no longer be found and removed.
const char* const kIsoPrefix = "zx-guest-boot-x86-64_";
const char* const kIsoFolder = ".zxtemp";
const char* const kIsoLabel = "ZxGuestBootISO";

const char* const kKeyRequest = "guestinfo.ZxIpCustomizationInfo";
const char* const kKeyLastUpdate = "guestinfo.ZxLastUpdateTime";
const char* const kKeyErrorCode = "guestinfo.ZxCustomizationErrorCode";
const char* const kKeyErrorText = "guestinfo.ZxCustomizationErrorStr";
const char* const kKeyCompletion = "guestinfo.ZxCustomizationCompletionStatus";
const char* const kKeyCurrentStatus = "guestinfo.ZxCustomizationCurrentStatus";
// The clean-up clears just the keys listed here. A key added above but not here would carry its
// old value into the next run.
const char* const kAllKeys[] = {kKeyRequest, kKeyLastUpdate, kKeyErrorCode, kKeyErrorText, kKeyCompletion,
                                 kKeyCurrentStatus};

const time_t kSoftLimitSeconds = 300;
const time_t kHardLimitSeconds = 3600;
// Must stay well below the 30 second window that follows. With a longer poll the loop could jump
// over the window and time out although the status is still changing.
const time_t kPollSeconds = 5;
const time_t kExtendWithinSeconds = 30;
const time_t kExtendBySeconds = 60;

// Ignores case, for configuration keys as well as for the ISO folder's name on the datastore.
bool SameKey(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The datastore between the first "[" and the first "]".
std::string DatastoreOf(const std::string& configPath) {
    // For "[ds1] vm/vm.vmx" the brackets are at 0 and 4, which gives "ds1". A missing bracket, or
    // a closing one that comes first, gives an empty name.
    size_t open = configPath.find('[');
    size_t close = configPath.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::string();
    return configPath.substr(open + 1, close - open - 1);
}

std::string LocalIsoPath(const char* file) {
    return ZXPI_PlatformBase().getBaseHomeDirectory() + "/" + file;
}

// One upload per datastore at a time, across processes. The lock name holds
// only safe characters of the datastore name.
std::string UploadLockName(const std::string& datastore) {
    std::string name = "ZxGuestCustISO_";
    // "data store/1" becomes "data_store_1". Two datastores may end up with the same lock name,
    // which only makes their uploads wait for each other. The cast is needed because isalnum is
    // undefined for negative values.
    for (char c : datastore) name += (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') ? c : '_';
    return name;
}
}  // namespace

std::string CVMWareInfo::GenerateGuestCustISOName(const std::string& version) {
    return std::string(kIsoPrefix) + version + ".iso";
}

// Datastore "ds1" and version "1.2.0" give "[ds1] .zxtemp/zx-guest-boot-x86-64_1.2.0.iso".
std::string CVMWareInfo::GenerateGuestCustISOPath(const std::string& datastore, const std::string& version) {
    return "[" + datastore + "] " + kIsoFolder + "/" + GenerateGuestCustISOName(version);
}

// Returns -1, 0 or 1 by comparing numbers, not text: "1.10.0" is above "1.9.3", because 10 beats 9
// in the second part. A fourth part is ignored.
int CVMWareInfo::CompareGuestCustISOVersions(const std::string& a, const std::string& b) {
    // Three numbers each; a missing part counts as 0, so "1.2" equals "1.2.0".
    const char* pa = a.c_str();
    const char* pb = b.c_str();
    for (int part = 0; part < 3; ++part) {
        char* end = nullptr;
        unsigned long long va = strtoull(pa, &end, 10);
        // Steps over a dot only if there is one, so the pointer never passes the end of the
        // string. From there on strtoull finds no digits and gives 0.
        pa = *end == '.' ? end + 1 : end;
        unsigned long long vb = strtoull(pb, &end, 10);
        pb = *end == '.' ? end + 1 : end;
        if (va != vb) return va < vb ? -1 : 1;
    }
    return 0;
}

// True means only that the machine was powered on with the ISO in place; the outcome of the
// customisation comes from FinishVMIPCustomization. On false a last error is set, and whatever had
// been attached or written has already gone through the clean-up.
bool CVMWareInfo::StartVMIPCustomization(const OperationCtx& ctx) {
    const VMInfoStructs::SVMInfo& vm = ctx.m_vmInfo;
    SetLastVMError(VMInfoStructs::EVMInfoError(0));
    // Comes first because the steps below change the machine's devices and rewrite its VMX file,
    // and these changes are meant for the next power-on.
    m_pBridge->PowerOffVM(vm.strVMName, vm.strVMGuid);

    const std::string datastore = DatastoreOf(vm.strConfigFilePath);
    std::string version;
    if (!GetGuestCustISOVersion(vm.strDatacenterName, vm.strHostName, datastore, version)) {
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Couldn't figure guest customization ISO file name on host [%s], datastore [%s], ISO "
                        "directory [%s]",
                        vm.strHostName.c_str(), datastore.c_str(), kIsoFolder);
        // Only fills a gap: a more exact code set by the lookup is kept.
        if (GetLastVMError() == 0) SetLastVMError(VMInfoStructs::EVMInfoError(ErrorCodes::kGuestCustomization));
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Using guest customization ISO [%s]", version.c_str());
    const std::string isoPath = GenerateGuestCustISOPath(datastore, version);

    bool poweredOn = false;
    // Each step runs only if the one before it worked. The request has to be stored before the
    // power-on, because the tool looks for it as soon as it has booted.
    if (!AttachGuestCustISOToVM(ctx, datastore, isoPath)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't attach ISO file [%s] to VM [%s]", isoPath.c_str(),
                        vm.strVMName.c_str());
    } else {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Attached guest customization ISO [%s] to VM [%s]", isoPath.c_str(),
                        vm.strVMName.c_str());
        if (!SetGuestCustOptions(vm.strVMName, vm.strVMGuid, ctx.m_strIPCustomizationField24)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't set guest customization options to VM [%s]",
                            vm.strVMName.c_str());
        } else {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Successfully set guest customization options of VM [%s]",
                            vm.strVMName.c_str());
            // This downloads, edits and uploads the whole VMX file, so it has to follow the attach
            // and the request. A copy fetched before them would lack both when written back.
            if (!SetVMBootDeviceSequence(vm, "cdrom,hdd", false)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't set boot device sequence [%s] for VM [%s]",
                                "cdrom,hdd", vm.strVMName.c_str());
            } else {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Successfully updated boot device sequence of VM [%s]",
                                vm.strVMName.c_str());
                poweredOn = m_pBridge->PowerOnVM(vm.strVMName, vm.strVMGuid) != 0;
                if (!poweredOn) {
                    SetLastVMError(VMInfoStructs::EVMInfoError(ErrorCodes::kPowerOn), m_pBridge->GetLastErrorString());
                    m_evDebug.Error(__PRETTY_FUNCTION__, "PowerOnVM Failed for VM [%s]", vm.strVMName.c_str());
                }
            }
        }
    }
    if (poweredOn) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Started IP customization for VM [%s]", vm.strVMName.c_str());
        return true;
    }
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to start IP customization for VM [%s]", vm.strVMName.c_str());
    // The clean-up's own failures must not hide why the start failed.
    SLastVMError reason = GetLastVMErrorPair();
    // Runs however far the steps got. Steps that never happened do no harm: having no keys to
    // clear or no recorded image counts as success there.
    CleanupVMIPCustomization(vm);
    SetLastVMErrorPair(reason);
    if (GetLastVMError() == 0) SetLastVMError(VMInfoStructs::EVMInfoError(ErrorCodes::kGuestCustomization));
    return false;
}

// Does more than look up a version: on success the datastore holds a complete copy of the local
// ISO under the name built from it. On failure the version argument is left untouched.
bool CVMWareInfo::GetGuestCustISOVersion(const std::string& dataCenter, const std::string& host,
                                         const std::string& datastore, std::string& version) {
    const std::string versionFile = LocalIsoPath(kIsoVersionFile);
    std::string text;
    if (!CWqPath::Exists(versionFile) || !ReadWholeFile(versionFile, text)) {
        SetLastVMError(VMInfoStructs::EVMInfoError(ErrorCodes::kFileMissing));
        m_evDebug.Error(__PRETTY_FUNCTION__, "Guest customization ISO version file [%s] doest not exists!",
                        versionFile.c_str());
        return false;
    }
    // The text becomes part of a file name, so the line end of the version file must go: "1.2.0"
    // plus a newline becomes "1.2.0".
    std::string local;
    for (char c : text)
        if (!isspace(static_cast<unsigned char>(c))) local += c;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Local guest customization ISO version [%s]", local.c_str());
    unsigned long long localSize = 0;
    // An empty local file counts as missing. Otherwise an empty datastore copy would match its
    // size and pass for complete.
    if (!FileSize(LocalIsoPath(kIsoFile), localSize) || localSize == 0) {
        SetLastVMError(VMInfoStructs::EVMInfoError(ErrorCodes::kFileMissing));
        m_evDebug.Error(__PRETTY_FUNCTION__, "Guest customization ISO [%s] doest not exists!",
                        LocalIsoPath(kIsoFile).c_str());
        return false;
    }

    // The machine always boots the proxy's own ISO: a datastore copy of that
    // version is used only when it has the local size (a cut-short upload of
    // an earlier job does not), and a newer copy there is not taken.
    const std::string name = GenerateGuestCustISOName(local);
    // Asks the host anew on each call, which is what gives the second look under the lock its
    // point.
    auto datastoreCopyIsComplete = [&]() {
        VMInfoStructs::SVMFile remote;
        return m_pBridge->GetDetailsForFileOnHost(host, datastore, kIsoFolder, name, false, true, remote) != 0 &&
               remote.llFileSize == localSize;
    };
    std::string newest;
    // The version found here appears only in the log and does not choose the ISO. A datastore that
    // cannot be listed still ends the call.
    if (!FetchDatastoreGuestCustISOVersion(host, datastore, newest)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't determine guest customization ISO version on host [%s], datastore [%s]",
                        host.c_str(), datastore.c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__,
                    "Guest customization ISO datastore version [%d, (%s)], local version [%d, (%s)]",
                    ConvertHostVersion(newest), newest.c_str(), ConvertHostVersion(local), local.c_str());
    // Looked at first without the lock, so jobs that find a complete copy never wait for one
    // another.
    if (!datastoreCopyIsComplete()) {
        // Held by pointer because creating the mutex may throw, and because it has to outlive the
        // try block until the upload is over.
        std::unique_ptr<ZxNamedMutex> lock;
        try {
            lock.reset(new ZxNamedMutex(UploadLockName(datastore).c_str()));
            lock->lock();
        } catch (const ZxException& e) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't serialise the ISO upload to datastore [%s]: %s",
                            datastore.c_str(), e.getMessage().c_str());
            SetLastVMError(VMInfoStructs::EVMInfoError(ErrorCodes::kWriteConfigFile));
            return false;
        }
        // Another job may have uploaded it while this one waited.
        bool ok = datastoreCopyIsComplete() || UploadGuestCustISOFile(dataCenter, host, datastore, name);
        lock->unlock();
        if (!ok) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't upload ISO file [%s] at [[%s] /%s] on host[%s]",
                            name.c_str(), datastore.c_str(), kIsoFolder, host.c_str());
            return false;
        }
    }
    version = local;
    return true;
}

// Finds the highest version among the ISO names in the folder. A missing folder is no failure: the
// result is then true with "0.0.0", and only a failed listing gives false.
bool CVMWareInfo::FetchDatastoreGuestCustISOVersion(const std::string& host, const std::string& datastore,
                                                    std::string& version) {
    // The root is listed first to tell a folder that does not exist yet from a datastore that
    // cannot be read.
    std::vector<std::string> root;
    if (!m_pBridge->GetFilesOnDSForHost(host, datastore, "", false, root)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't list root folders from datastore [%s], ErrMsg [%s]",
                        datastore.c_str(), m_pBridge->GetLastErrorString().c_str());
        SetLastVMError(VMInfoStructs::EVMInfoError(ErrorCodes::kDatastoreAccess));
        return false;
    }
    bool hasFolder = false;
    // Taken by value because trailing slashes are cut off before the comparison: ".zxtemp/" has to
    // match ".zxtemp".
    for (std::string entry : root) {
        while (!entry.empty() && entry.back() == '/') entry.pop_back();
        hasFolder = hasFolder || SameKey(entry, kIsoFolder);
    }
    std::vector<std::string> files;
    if (hasFolder) {
        if (!m_pBridge->GetFilesOnDSForHost(host, datastore, kIsoFolder, false, files)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't list ISO files from datastore [%s], ErrMsg [%s]",
                            datastore.c_str(), m_pBridge->GetLastErrorString().c_str());
            SetLastVMError(VMInfoStructs::EVMInfoError(ErrorCodes::kDatastoreAccess));
            return false;
        }
    } else {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ZX ISO directory [%s] doest not exists on datastore [%s]", kIsoFolder,
                        datastore.c_str());
    }
    version = "0.0.0";
    const size_t prefixLength = strlen(kIsoPrefix);
    for (const std::string& file : files) {
        std::string name = file.substr(file.find_last_of("/\\") == std::string::npos ? 0 : file.find_last_of("/\\") + 1);
        std::string candidate = "0.0.0";
        // In "zx-guest-boot-x86-64_1.2.0.iso" the prefix is 21 characters long and the last dot is
        // at 26, so five characters, "1.2.0", are cut out. The dot must not lie inside the prefix,
        // or the unsigned length would wrap. Names that don't fit keep "0.0.0".
        size_t at = name.find(kIsoPrefix);
        size_t dot = name.rfind('.');
        if (at != std::string::npos && dot != std::string::npos && dot >= at + prefixLength)
            candidate = name.substr(at + prefixLength, dot - at - prefixLength);
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "File name [%s], version [%s]", name.c_str(), candidate.c_str());
        // Strictly greater, so names without a readable version never replace the start value, and
        // of two equal versions the first one stays.
        if (CompareGuestCustISOVersions(candidate, version) > 0) version = candidate;
    }
    return true;
}

bool CVMWareInfo::UploadGuestCustISOFile(const std::string& dataCenter, const std::string& host,
                                         const std::string& datastore, const std::string& isoName) {
    // Uploaded under a name of its own, then renamed: a cut-short upload never
    // carries the name a machine boots from.
    const std::string local = LocalIsoPath(kIsoFile);
    // The process id keeps uploads of different processes on this proxy from writing to the same
    // partial file.
    const std::string partial = isoName + ".part-" + std::to_string(getpid());
    const std::string folderPath = std::string("[") + datastore + "] " + kIsoFolder + "/";
    // The rename runs only after the upload has reported success; that order is what keeps an
    // incomplete file from getting the final name.
    if (UploadFile(local, partial, dataCenter, datastore, kIsoFolder, host, 0) &&
        m_pBridge->MoveDatastoreFile(dataCenter, folderPath + partial, folderPath + isoName, true)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Successfully uploaded guest customization ISO file [%s] at [%s/%s] ",
                        local.c_str(), kIsoFolder, isoName.c_str());
        return true;
    }
    m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't upload ISO file [%s] %s", isoName.c_str(),
                    m_pBridge->GetLastErrorString().c_str());
    SetLastVMError(VMInfoStructs::EVMInfoError(ErrorCodes::kWriteConfigFile));
    return false;
}

bool CVMWareInfo::AttachGuestCustISOToVM(const OperationCtx& ctx, const std::string& datastore,
                                         const std::string& isoPath) {
    // Writes to the context's own record: the added CD-ROM and image path stay in it even when the
    // reconfiguration below fails.
    VMInfoStructs::SVMInfo& vm = ctx.m_vmInfo;
    VMInfoStructs::SDisk cdrom;
    cdrom.strLabel = kIsoLabel;
    cdrom.nDeviceKind = 2;
    cdrom.strFileName = isoPath;
    cdrom.strDatastoreName = datastore;
    vm.vecDisks.push_back(cdrom);
    // Recorded along with the device because the detach later reads this field back from the
    // machine to know which image to remove.
    vm.strCustomizationIsoField77 = isoPath;
    if (!m_pBridge->ReconfigureVM(vm)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't attach ISO file [%s] to VM [%s]", isoPath.c_str(),
                        vm.strVMName.c_str());
        SetLastVMError(VMInfoStructs::EVMInfoError(ErrorCodes::kGuestCustomization), m_pBridge->GetLastErrorString());
        return false;
    }
    return true;
}

bool CVMWareInfo::DetachGuestCustISOFromVM(const VMInfoStructs::SVMInfo& vm) {
    // The image recorded on the machine at attach is the one removed; a
    // CD-ROM the machine's owner attached is left alone.
    VMInfoStructs::SVMInfo now;
    // The machine is asked for its present state, because the caller's record need not show the
    // image that is attached now.
    if (!m_pBridge->GetVMInfoForVM(vm.strVMName, vm.strVMGuid, std::string(), 0, 0, now)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't fetch guest customization ISO version.");
        SetLastVMErrorDetails(m_pBridge->GetLastErrorString());
        return false;
    }
    const std::string& image = now.strCustomizationIsoField77;
    // The version is left out of the match, so an ISO left by a run with another version is
    // removed too. Finding none is success, which lets the clean-up run more than once.
    if (image.empty() || image.find(std::string(kIsoFolder) + "/" + kIsoPrefix) == std::string::npos) {
        m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "No guest customization ISO attached to VM [%s]",
                           vm.strVMName.c_str());
        return true;
    }
    if (!m_pBridge->RemoveISOFromVM(vm.strVMName, vm.strVMGuid, image, true)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't remove guest customization ISO file [%s].", image.c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Removed ISO [%s] disk from VM [%s]", image.c_str(), vm.strVMName.c_str());
    return true;
}

bool CVMWareInfo::SetGuestCustOptions(const std::string& vmName, const std::string& vmGuid,
                                      const std::string& request) {
    // The request may carry addresses and credentials: it is never logged.
    std::vector<VMInfoStructs::SVMOptionValue> values(1);
    values[0].strKey = kKeyRequest;
    values[0].strValue = request;
    if (!m_pBridge->SetConfigValues(vmName, vmGuid, values)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't set config value for key [%s] to VM [%s]", kKeyRequest,
                        vmName.c_str());
        SetLastVMError(VMInfoStructs::EVMInfoError(ErrorCodes::kGuestCustomization), m_pBridge->GetLastErrorString());
        return false;
    }
    return true;
}

// Call after a successful StartVMIPCustomization. True needs three things: completion reported in
// time, an error code of 0 and a successful power-on afterwards. On a timeout or a reported error
// the machine is not powered on again.
bool CVMWareInfo::FinishVMIPCustomization(const OperationCtx& ctx) {
    const VMInfoStructs::SVMInfo& vm = ctx.m_vmInfo;
    const time_t start = ZxEnv::Now();
    time_t softLimit = start + kSoftLimitSeconds;
    const time_t hardLimit = start + kHardLimitSeconds;
    time_t lastUpdate = 0;
    long long sinceUpdate = -1;
    bool changed = false;
    bool completed = false;
    int errorCode = 0;
    std::string statusText;
    while (!completed && ZxEnv::Now() < softLimit && ZxEnv::Now() < hardLimit) {
        // Waits before the first look as well, so the loop may end up to one poll, plus the time
        // of the query, after a limit.
        WQSLEEP(kPollSeconds * 1000);
        // Starts from the known time, so a machine that has not written its update key yet reads
        // as unchanged.
        time_t update = lastUpdate;
        // A failed query is not fatal: it leaves completed false, and the loop tries again until a
        // limit is reached.
        if (GetGuestCustomizationStatus(vm.strVMName, vm.strVMGuid, update, completed, errorCode, statusText)) {
            if (update == lastUpdate) {
                sinceUpdate += kPollSeconds;
            } else {
                // Progress means that the reported time differs from the last one. It is never
                // compared with the proxy's clock, so the two clocks need not agree.
                changed = true;
                sinceUpdate = lastUpdate == 0 ? 0 : static_cast<long long>(update - lastUpdate);
                lastUpdate = update;
            }
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Guest customization status. VM [%s], erroCode [%d], errMsg [%s], status updated [%lld] "
                            "seconds back.",
                            vm.strVMName.c_str(), errorCode, statusText.c_str(), sinceUpdate);
        }
        // With the start at 0 the soft limit is 300. If a change was seen, the poll at about 270
        // moves it to 360 and resets the flag. The next extension, from about 330 on, needs a
        // fresh change; without one the loop ends at 360. The hard limit of 3600 holds however
        // often the status changes.
        if (changed && softLimit - ZxEnv::Now() <= kExtendWithinSeconds) {
            softLimit += kExtendBySeconds;
            changed = false;
        }
    }
    // Runs before the result is judged, so timeout, error and success are all cleaned up. It
    // clears the status keys on the machine, which is why the code and text were copied to locals
    // first.
    CleanupVMIPCustomization(vm);
    if (!completed) {
        SetLastVMError(VMInfoStructs::EVMInfoError(ErrorCodes::kGuestCustomization));
        m_evDebug.Error(__PRETTY_FUNCTION__, "Guest customization aborted. VM [%s], reason [Operation timed out]",
                        vm.strVMName.c_str());
        return false;
    }
    if (errorCode != 0) {
        SetLastVMError(VMInfoStructs::EVMInfoError(ErrorCodes::kGuestCustomization), statusText);
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Failed to perform guest customization. VM [%s]. statusCode [%d] statusMsg [%s]",
                        vm.strVMName.c_str(), errorCode, statusText.c_str());
        return false;
    }
    // The clean-up has powered the machine off, so it is started again here, now without the ISO
    // and with the boot order reset.
    if (!m_pBridge->PowerOnVM(vm.strVMName, vm.strVMGuid)) {
        SetLastVMError(VMInfoStructs::EVMInfoError(ErrorCodes::kGuestCustomization), "Failed to power ON the VM.");
        m_evDebug.Error(__PRETTY_FUNCTION__, "PowerOnVM Failed for VM [%s], ErrStr[%s]", vm.strVMName.c_str(),
                        m_pBridge->GetLastErrorString().c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "IP customization completed. VM [%s]. statusMsg [%s]", vm.strVMName.c_str(),
                    statusText.c_str());
    return true;
}

// The outputs are reset before the query, so a failed call cannot leave an earlier completion
// standing. The exception is lastUpdate, which goes in and out: it keeps the caller's value when
// the key is absent.
bool CVMWareInfo::GetGuestCustomizationStatus(const std::string& vmName, const std::string& vmGuid,
                                              time_t& lastUpdate, bool& completed, int& errorCode,
                                              std::string& statusText) {
    completed = false;
    errorCode = 0;
    statusText.clear();
    std::vector<VMInfoStructs::SVMOptionValue> values;
    if (!m_pBridge->GetConfigValues(vmName, vmGuid, values)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't fetch config values of VM [%s]", vmName.c_str());
        SetLastVMErrorDetails(m_pBridge->GetLastErrorString());
        return false;
    }
    const time_t before = lastUpdate;
    std::string current;
    for (const auto& v : values) {
        if (SameKey(v.strKey, kKeyLastUpdate)) {
            lastUpdate = static_cast<time_t>(strtoll(v.strValue.c_str(), nullptr, 10));
        } else if (SameKey(v.strKey, kKeyErrorCode)) {
            errorCode = static_cast<int>(strtol(v.strValue.c_str(), nullptr, 10));
        } else if (SameKey(v.strKey, kKeyErrorText)) {
            statusText = v.strValue;
        } else if (SameKey(v.strKey, kKeyCompletion)) {
            // The presence of the key marks completion, whatever its value; whether the run
            // succeeded is told by the error code.
            completed = true;
            statusText = v.strValue;
        } else if (SameKey(v.strKey, kKeyCurrentStatus)) {
            current = v.strValue;
        }
    }
    // Logged only when the reported time moved, or the same status would be repeated at every
    // poll.
    if (lastUpdate != before)
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Guest customization current status [%s]", current.c_str());
    return true;
}

// Reads the configuration first and writes back only those of our keys that exist, so a machine
// without them is not reconfigured at all. The request key is among them, so its content does not
// stay in the machine's configuration.
bool CVMWareInfo::ResetGuestCustomizationStatus(const std::string& vmName, const std::string& vmGuid) {
    std::vector<VMInfoStructs::SVMOptionValue> values;
    if (!m_pBridge->GetConfigValues(vmName, vmGuid, values)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't fetch config values of VM [%s]", vmName.c_str());
        SetLastVMErrorDetails(m_pBridge->GetLastErrorString());
        return false;
    }
    std::vector<VMInfoStructs::SVMOptionValue> cleared;
    for (auto& v : values) {
        for (const char* key : kAllKeys) {
            if (SameKey(v.strKey, key)) {
                v.strValue.clear();
                // The entry keeps the key in the machine's own spelling. As the listed keys all
                // differ, an entry matches at most one of them and is added once.
                cleared.push_back(v);
            }
        }
    }
    if (cleared.empty()) return true;
    if (!m_pBridge->SetConfigValues(vmName, vmGuid, cleared)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't clear config values of VM [%s]", vmName.c_str());
        SetLastVMErrorDetails(m_pBridge->GetLastErrorString());
        return false;
    }
    return true;
}

// Goes through all four steps even when one fails, so that as much as possible is undone. Only the
// power-off and the key reset decide the result; trouble with the ISO or the boot order is just
// logged. The power-off leads because the later steps change the machine's devices and VMX file.
bool CVMWareInfo::CleanupVMIPCustomization(const VMInfoStructs::SVMInfo& vm) {
    bool result = true;
    if (!m_pBridge->PowerOffVM(vm.strVMName, vm.strVMGuid)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Error powering off VM [%s], Err [%s]", vm.strVMName.c_str(),
                        m_pBridge->GetLastErrorString().c_str());
        result = false;
    }
    if (!ResetGuestCustomizationStatus(vm.strVMName, vm.strVMGuid)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't reset guest options for VM [%s]", vm.strVMName.c_str());
        result = false;
    }
    if (!DetachGuestCustISOFromVM(vm))
        m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't detach guest customization ISO for VM [%s]",
                        vm.strVMName.c_str());
    // Counterpart of the call in StartVMIPCustomization, which passes "cdrom,hdd" and false.
    if (!SetVMBootDeviceSequence(vm, std::string(), true))
        m_evDebug.Error(__PRETTY_FUNCTION__, "Couldn't reset boot order for VM [%s]", vm.strVMName.c_str());
    if (result) m_evDebug.Debug(__PRETTY_FUNCTION__, "Guest customization cleanup done, VM [%s]", vm.strVMName.c_str());
    return result;
}

// Edits the VMX file by downloading it, changing a local copy and uploading the whole file. The
// machine should be off, and nothing else may change the file in between, as the upload would
// overwrite that change.
bool CVMWareInfo::SetVMBootDeviceSequence(const VMInfoStructs::SVMInfo& vm, const std::string& sequence,
                                          bool secureBoot) {
    CWqString datastore, folder, file;
    if (!VMwareUtils::ParseVMFileName(vm.strConfigFilePath.c_str(), datastore, folder, file)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", vm.strConfigFilePath.c_str());
        SetLastVMError(VMInfoStructs::EVMInfoError(ErrorCodes::kConfigPath));
        return false;
    }
    // A folder of this call's own: two calls for machines whose files share
    // a name never edit the same local copy.
    ScopedTempFolder local(ZXPI_Base().getVandorTempDirectory(), "zxbootorder.");
    // An empty path means there is no temporary folder. It is tested first, so the download never
    // runs without a target folder.
    if (local.Path().empty() ||
        !_DownloadConfigFile(file.str(), local.Path(), vm.strDatacenterName, datastore.str(), folder.str(),
                             vm.strHostName, 0)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to download VMX file %s", vm.strConfigFilePath.c_str());
        SetLastVMError(VMInfoStructs::EVMInfoError(ErrorCodes::kDatastoreAccess));
        return false;
    }
    VMXFile vmx;
    if (!vmx.LoadFile(file.str(), local.Path(), true)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to load VMX file %s", vm.strConfigFilePath.c_str());
        SetLastVMError(VMInfoStructs::EVMInfoError(ErrorCodes::kConfigDownload));
        return false;
    }
    vmx.SetBootDeviceOrder(sequence, secureBoot);
    if (!vmx.SaveFile(file.str(), local.Path(), true)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to save VMX file [%s]", vm.strConfigFilePath.c_str());
        SetLastVMError(VMInfoStructs::EVMInfoError(ErrorCodes::kConfigDownload));
        return false;
    }
    // The datastore's file changes only here; a failure in an earlier step leaves it as it was.
    if (!_UploadConfigFile(file.str(), local.Path(), vm.strDatacenterName, datastore.str(), folder.str(),
                           vm.strHostName, 0)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to upload VMX file [%s]", vm.strConfigFilePath.c_str());
        SetLastVMError(VMInfoStructs::EVMInfoError(ErrorCodes::kWriteConfigFile));
        return false;
    }
    return true;
}
