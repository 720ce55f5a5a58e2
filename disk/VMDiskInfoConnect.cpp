// Connecting a virtual machine for disk access through the disk kit, telling
// the server around the access, and ending the connection with what the kit
// left behind for the machine.
#include <filesystem>

#include "common/VMInfoErrorCodes.h"
#include "disk/VMDiskInfo.h"
#include "disk/VixDiskLibFunctions.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/CWqDirectory.h"
#include "platform/file/CWqPath.h"

namespace {
// Opens, looks up and ends the kit connections of virtual machines, with one CVMDiskInfoVMHandle
// in m_vmHandles for each connected machine, found by name and GUID. Connect chooses the transport
// modes, makes the kit connection and adds the handle; Disconnect takes the handle off the list,
// closes its disks and connections, cleans up and deletes it. The calls that tell the server about
// the access need no handle: they build fresh connect parameters from the configuration path and
// the reference. Disks are also listed per host in m_hostDiskArgs, which has a lock of its own.
const char kSection[] = "VirtualServer";

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in hexadecimal digits.
bool IsGuidShaped(const std::string& text) {
    // The fixed length comes first, so the loop can rely on 36 characters: groups of 8, 4, 4, 4
    // and 12 digits, with dashes at positions 8, 13, 18 and 23.
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !IsHexDigit(text[i])) return false;
    }
    return true;
}

// Letters, digits, "_" and "-" only, as the server's references are.
bool IsPlainMoref(const std::string& text) {
    // An empty reference is refused too. "vm-42" passes, while "../vm" fails on its first dot, so
    // an accepted reference can hold neither a path separator nor a parent folder step.
    if (text.empty()) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

// Gives the kit's colon-separated list of transport modes, in order of preference. A specific mode
// from VCB_TRANSPORT_SAN to VCB_TRANSPORT_NAS gives just its own name, whatever the two flags say.
// For another mode the flags decide: with only hotadd allowed the result is "hotadd:nbd", and nbd
// stays as the last choice in each case.
std::string TransportListFor(EVcbTransportMode mode, bool sanAllowed, bool hotaddAllowed) {
    if (mode >= VCB_TRANSPORT_SAN && mode <= VCB_TRANSPORT_NAS) return VMwareUtils::GetTransportModeString(mode);
    if (sanAllowed && hotaddAllowed) return "san:hotadd:nbd";
    if (sanAllowed) return "san:nbd";
    if (hotaddAllowed) return "hotadd:nbd";
    return "nbd";
}
}  // namespace

bool CVMDiskInfo::Connect(const std::string& vmName, const std::string& vmGuid, const std::string& esxHost,
                          int hostVersion, const std::string& biosUuid, const std::string& configPath,
                          const std::string& moref, const std::string& snapshotMoref, EVcbTransportMode mode,
                          bool readOnly, bool sanAllowed, bool hotaddAllowed) {
    bool nasAllowed = m_bNASTransportEnabled;
    // Clears the code of an earlier call first, so a refusal by the next check returns false with
    // error code 0. The configuration path is required even when a reference is given.
    _SetLastError(0);
    if (!c_bVixDiskLibInitialized || vmName.empty() || vmGuid.empty() || configPath.empty()) return false;

    if (CVMDiskInfoVMHandle* known = _FindVMHandle(vmName, vmGuid)) {
        // The first connection stays in force until the VM is disconnected.
        if (known->m_sSnapshotMoref != snapshotMoref)
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "Warning - VM [%s] is already connected with snapshot [%s]; snapshot [%s] is not used",
                            vmName.c_str(), known->m_sSnapshotMoref.c_str(), snapshotMoref.c_str());
        return true;
    }

    if (mode == VCB_TRANSPORT_NAS && !m_bNASTransportEnabled) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "NAS transport mode is not enabled");
        _SetLastError(ErrorCodes::kNASNotEnabled);
        return false;
    }

    std::string transportModes = TransportListFor(mode, sanAllowed, hotaddAllowed);
    // Choosing one specific mode other than NAS also rules out NAS for the disks opened later
    // through this handle. This range test relies on the order of the enum's values.
    if (mode >= VCB_TRANSPORT_SAN && mode < VCB_TRANSPORT_NAS) nasAllowed = false;
    std::string setting;
    // A configured value replaces the computed list, even when the caller asked for one specific
    // mode. An empty list is passed to the kit as a null pointer, which leaves the choice to the
    // kit. The NAS decisions here still follow the mode argument and not this text.
    if (ZXPlatformInfo().getString(kSection, "vStorageTransportMode", setting)) transportModes = setting;
    if (transportModes.empty())
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Selecting vmware default transport mode");
    else
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Selecting transport mode: %s", transportModes.c_str());

    // A NAS connect opens its disks over NFS later: no kit connection now.
    VixDiskLibConnection connection = nullptr;
    if (mode != VCB_TRANSPORT_NAS &&
        !_Connect(vmName, vmGuid, configPath, moref, snapshotMoref,
                  transportModes.empty() ? nullptr : transportModes.c_str(), readOnly, connection)) {
        VerifyTransportModeForProxy(transportModes);
        return false;
    }

    // The handle is created only after the connection succeeded, so the failing paths above have
    // nothing to release. From _AddVMHandle on, _FindVMHandle can return it, and Disconnect
    // deletes it; that is why its fields are filled in before it is added.
    auto* handle = new CVMDiskInfoVMHandle(connection, vmName, vmGuid, biosUuid, configPath, moref, snapshotMoref,
                                           std::string());
    handle->m_sTransportModes = transportModes;
    handle->m_bNASAllowed = nasAllowed;
    handle->m_sHost = esxHost;
    handle->m_nHostVersion = static_cast<uint32_t>(hostVersion);
    _AddVMHandle(handle);
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Connected to VM [%s] Guid [%s]", vmName.c_str(), vmGuid.c_str());
    return true;
}

// Makes the kit connection itself; the machine is identified by its reference or configuration
// path, not by its name. params and spec must live until the dispatch returns, because the record
// given to the kit points to text instead of holding it.
bool CVMDiskInfo::_Connect(const std::string& /*vmName*/, const std::string& /*vmGuid*/,
                           const std::string& configPath, const std::string& moref, const std::string& snapshotMoref,
                           const char* transportModes, bool readOnly, VixDiskLibConnection& connection) {
    VixDiskLibConnectParamsWrapper params;
    std::string spec;
    InitConnectParams(params, spec, configPath, moref);
    // No snapshot: the running disks.
    return Dispatch_VixDiskLib_Connect(params.GetPtr(), readOnly,
                                       snapshotMoref.empty() ? nullptr : snapshotMoref.c_str(), transportModes,
                                       &connection);
}

// Releases what was still open on a machine, from the top down: volume handles, then the disk set,
// then the disks under them. The fields are cleared on the way so that no released handle is used
// again. The result is false only if closing a disk failed; an error from closing the disk set is
// logged.
bool CVMDiskInfo::_CloseLeftOpenDisks(CVMDiskInfoVMHandle* handle) {
    bool closedAll = true;
    if (handle->m_volumeHandles && g_vixMntApi.VixMntapi_FreeVolumeHandles)
        g_vixMntApi.VixMntapi_FreeVolumeHandles(handle->m_volumeHandles);
    handle->m_volumeHandles = nullptr;
    handle->m_nVolumes = 0;
    if (handle->m_hDiskSet && g_vixMntApi.VixMntapi_CloseDiskSet) {
        VixError err = g_vixMntApi.VixMntapi_CloseDiskSet(handle->m_hDiskSet);
        if (err != 0) {
            VixDiskLibErrWrapper e(err, __LINE__);
            m_evDebug.Error(__PRETTY_FUNCTION__, "VixMntapi_CloseDiskSet failed Err=%x %s", e.ErrorCode(),
                            e.Description().c_str());
        }
    }
    handle->m_hDiskSet = nullptr;
    // Last opened, first closed.
    for (auto it = handle->m_disks.rbegin(); it != handle->m_disks.rend(); ++it) {
        CVMDiskInfoDiskHandle* disk = *it;
        {
            // The host's list holds the same pointers as the machine's handle, so each disk leaves
            // that list before it is deleted below. The lock is held for this step only and not
            // while the kit waits or closes.
            ZxCriticalSectionLock lock(&m_hostDiskArgsLock);
            for (auto& host : m_hostDiskArgs)
                if (host.second && host.second->m_pDiskHandles) host.second->m_pDiskHandles->remove(disk);
        }
        if (disk->m_hDisk) {
            // Requests still in flight complete before their disk goes away.
            if (g_vixDiskLib.VixDiskLib_Wait) g_vixDiskLib.VixDiskLib_Wait(disk->m_hDisk);
            if (!Perform_VixDiskLib_Close(disk)) closedAll = false;
            disk->m_hDisk = nullptr;
        }
        disk->m_bOpen = false;
        _ReleaseDiskReaders(disk);
    }
    for (CVMDiskInfoDiskHandle* disk : handle->m_disks) delete disk;
    handle->m_disks.clear();
    return closedAll;
}

// Ends a connection and frees its handle. A failing step does not stop the others: the result
// turns false, but the remaining connections are still ended and the handle is still deleted. Only
// an uninitialized kit or an unknown machine returns early.
bool CVMDiskInfo::Disconnect(const std::string& vmName, const std::string& vmGuid) {
    if (!c_bVixDiskLibInitialized) return false;
    CVMDiskInfoVMHandle* handle = _FindVMHandle(vmName, vmGuid);
    if (!handle) return false;
    {
        // The handle leaves the list before anything in it is torn down, so a later lookup cannot
        // return a half-closed machine.
        ZxCriticalSectionLock lock(&m_vmHandlesLock);
        m_vmHandles.remove(handle);
    }
    bool result = true;
    if (!handle->m_disks.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "VM [%s] still has %zu open disk(s): closing them before disconnecting",
                        handle->m_sVMName.c_str(), handle->m_disks.size());
        // Disks go before their connections, since a disk handle of the kit depends on the
        // connection it was opened with.
        if (!_CloseLeftOpenDisks(handle)) result = false;
    }
    const bool proxyLess = c_bESXProxyLessBackup;
    // This comes after the disks were closed, because the host's entry is kept while its disk list
    // is not empty.
    if (!proxyLess) RemoveHostDiskInfo(handle->m_sHost);
    // Every connection that is set ends, proxy-less or not: a disk opened over
    // NFS made a file connection of its own.
    for (VixDiskLibConnection* connection :
         {&handle->m_hConnection, &handle->m_hNBDConnection, &handle->m_hFileConnection}) {
        if (!*connection) continue;
        if (!Dispatch_VixDiskLib_Disconnect(*connection)) result = false;
        *connection = nullptr;
    }
    // Cleanup takes references to strings inside the handle, so the handle must outlive this call.
    // Its result does not change what Disconnect returns.
    if (!proxyLess)
        Cleanup(handle->m_sVMName, handle->m_sVMGuid, handle->m_sBiosUuid, handle->m_sConfigPath, handle->m_sMoref,
                handle->m_sSnapshotMoref);
    delete handle;
    return result;
}

// Drops the host's entry unless disks are still listed for it, for example those of another
// machine on the same host. An unknown host is no error.
void CVMDiskInfo::RemoveHostDiskInfo(const std::string& host) {
    ZxCriticalSectionLock lock(&m_hostDiskArgsLock);
    auto it = m_hostDiskArgs.find(host);
    if (it == m_hostDiskArgs.end()) return;
    if (it->second && it->second->m_pDiskHandles && !it->second->m_pDiskHandles->empty()) return;
    delete it->second;
    m_hostDiskArgs.erase(it);
}

// Lets the kit clean up after the machine, then removes the machine's folder under the kit's
// temporary folder. False means that the kit was not initialized or that its cleanup failed; a
// folder that is left in place for one of the reasons below still gives true.
bool CVMDiskInfo::Cleanup(const std::string& /*vmName*/, const std::string& /*vmGuid*/, const std::string& biosUuid,
                          const std::string& configPath, const std::string& moref,
                          const std::string& /*snapshotMoref*/) {
    // Kits from 670 on clean up by the VM's reference only.
    if (c_vddkVersion > 669 && moref.empty()) return true;
    _SetLastError(0);
    if (!c_bVixDiskLibInitialized) return false;
    VixDiskLibConnectParamsWrapper params;
    std::string spec;
    InitConnectParams(params, spec, configPath, moref);
    uint32_t cleanedUp = 0, remaining = 0;
    if (!Dispatch_VixDiskLib_Cleanup(params.GetPtr(), &cleanedUp, &remaining)) return false;
    if (cleanedUp != 0 || remaining != 0)
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Cleaned up [%u] VMs [%u] remaining", cleanedUp, remaining);

    const std::string tempDir = c_vddkTempDir;
    if (tempDir.empty() || biosUuid.empty() || moref.empty()) return true;
    // Both names come from the VM's record: only names that cannot leave the
    // kit's temporary folder take part in a recursive removal.
    if (!IsGuidShaped(biosUuid) || !IsPlainMoref(moref)) {
        m_evDebug.Error(__PRETTY_FUNCTION__,
                        "Not removing the kit's folder of the VM: BIOS UUID [%s] or moref [%s] is not valid",
                        biosUuid.c_str(), moref.c_str());
        return true;
    }
    // Normalizing makes the parent check compare like with like. A base of "/tmp/kit/" has no file
    // name part, so its parent path "/tmp/kit" is compared; a base of "/tmp/kit" is compared as it
    // is. In both cases a folder directly below it has the parent "/tmp/kit".
    const std::filesystem::path base = std::filesystem::path(tempDir).lexically_normal();
    const std::filesystem::path folder = (base / (biosUuid + "-" + moref)).lexically_normal();
    if (folder.parent_path() != (base.has_filename() ? base : base.parent_path())) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Not removing [%s]: it is not directly under [%s]", folder.c_str(),
                        base.c_str());
        return true;
    }
    if (CWqPath::Exists(folder.string())) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing VDDK VM Folder [%s]", folder.c_str());
        CWqDirectory::Remove(folder.string(), true, false);
    }
    return true;
}

// Needs no connected handle, so it can run before Connect. The machine is known to the server by
// the configuration path or reference.
bool CVMDiskInfo::PrepareForAccess(const std::string& /*vmName*/, const std::string& /*vmGuid*/,
                                   const std::string& configPath, const std::string& moref) {
    if (!c_bVixDiskLibInitialized) return false;
    VixDiskLibConnectParamsWrapper params;
    std::string spec;
    InitConnectParams(params, spec, configPath, moref);
    return Dispatch_VixDiskLib_PrepareForAccess(params.GetPtr());
}

// The counterpart of PrepareForAccess. It refuses a call that names no machine before it looks at
// the mode; a proxy-less backup then succeeds without calling the kit.
bool CVMDiskInfo::EndAccess(const std::string& /*vmName*/, const std::string& /*vmGuid*/,
                            const std::string& configPath, const std::string& moref) {
    if (configPath.empty() && moref.empty()) return false;
    if (c_bESXProxyLessBackup) return true;
    if (!c_bVixDiskLibInitialized) return false;
    VixDiskLibConnectParamsWrapper params;
    std::string spec;
    InitConnectParams(params, spec, configPath, moref);
    return Dispatch_VixDiskLib_EndAccess(params.GetPtr());
}

// Collects the transport modes recorded on the machine's disks, in the order of its disk list, for
// example "hotadd, nbd". A connected machine with no open disk gives true and an empty text.
bool CVMDiskInfo::GetTransportMode(const std::string& vmName, const std::string& vmGuid, std::string& modes) {
    modes.clear();
    if (!c_bVixDiskLibInitialized || vmName.empty()) return false;
    CVMDiskInfoVMHandle* handle = _FindVMHandle(vmName, vmGuid);
    if (!handle) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to find open VM Handle for %s", vmName.c_str());
        return false;
    }
    for (const CVMDiskInfoDiskHandle* disk : handle->m_disks) {
        if (!disk || disk->m_sTransportMode.empty()) continue;
        if (modes.find(disk->m_sTransportMode) != std::string::npos) continue;
        if (!modes.empty()) modes += ", ";
        modes += disk->m_sTransportMode;
    }
    return true;
}
