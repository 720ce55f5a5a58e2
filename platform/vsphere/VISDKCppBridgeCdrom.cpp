// CD-ROM drives with datastore images, and renaming datastore files, in the
// simulated bridge, as a server does them: an image that does not exist is
// refused, and a rename stays within one datastore.
#include <sys/stat.h>

#include <cstdio>

#include "platform/vsphere/BridgeCallArgs.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VISDKCppBridge {

// Keeps the CD-ROM drives of a machine and renames files on a datastore. AttachCdroms works on a
// machine its caller has already found, while the other two methods open their own call. A drive
// is found by label when an image goes in and by image path when it comes out, so RemoveISOFromVM
// needs the same path text that AttachCdroms stored.
int CVISDKCppBridge::AttachCdroms(VSphereSim::SimVM& vm, const std::vector<VMInfoStructs::SDisk>& devices) {
    for (const auto& device : devices) {
        // Other kinds are passed over, so the list may mix devices.
        if (device.nDeviceKind != 2) continue;
        if (!m_world->DatastoreFileExists(device.strFileName))
            return Fail("File " + device.strFileName + " was not found");
        VSphereSim::SimCdrom* drive = nullptr;
        for (auto& c : vm.cdroms)
            if (c.strLabel == device.strLabel) drive = &c;
        if (!drive) {
            vm.cdroms.push_back(VSphereSim::SimCdrom{device.strLabel, std::string()});
            // Taken after push_back, which may move the drives and would leave an earlier pointer
            // dangling.
            drive = &vm.cdroms.back();
        }
        drive->strImage = device.strFileName;
    }
    return 1;
}

int CVISDKCppBridge::RemoveISOFromVM(const std::string& vmName, const std::string& vmGuid, const std::string& isoPath,
                                     bool removeDevice) {
    ZX_FIND_VM("RemoveISOFromVM", CallArgs({vmName, vmGuid, isoPath, removeDevice ? "true" : "false"}));
    for (auto it = vm->cdroms.begin(); it != vm->cdroms.end(); ++it) {
        if (it->strImage != isoPath) continue;
        // Erasing invalidates the iterator, so the loop must not go on; the return below ends it
        // after the first matching drive. Without removeDevice the drive stays, with no image.
        if (removeDevice)
            vm->cdroms.erase(it);
        else
            it->strImage.clear();
        m_world->Log("Image [" + isoPath + "] removed from virtual machine [" + vm->strName + "]", vm->strHost);
        return 1;
    }
    return Fail("No CD-ROM drive of virtual machine [" + vm->strName + "] holds [" + isoPath + "].");
}

int CVISDKCppBridge::MoveDatastoreFile(const std::string& datacenter, const std::string& source,
                                       const std::string& destination, bool force) {
    if (!Begin("MoveDatastoreFile", CallArgs({datacenter, source, destination, force ? "true" : "false"}), true))
        return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    VSphereSim::SimDatastorePath from, to;
    if (!VSphereSim::SplitDatastorePath(source, from) || !VSphereSim::SplitDatastorePath(destination, to))
        return Fail("Invalid datastore path [" + source + "] or [" + destination + "]");
    // Compared by datastore name before either path is turned into a local one.
    if (from.strDatastore != to.strDatastore) return Fail("A file moves only within its datastore.");
    std::string localFrom, localTo, error;
    if (!m_world->LocalPath(source, localFrom, error) || !m_world->LocalPath(destination, localTo, error))
        return Fail(error);
    struct stat st;
    // Only a regular file moves; a folder is answered as not found.
    if (stat(localFrom.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail("File " + source + " was not found");
    // rename replaces an existing file silently, so without force the destination is checked
    // first.
    if (!force && stat(localTo.c_str(), &st) == 0) return Fail("File " + destination + " already exists");
    if (rename(localFrom.c_str(), localTo.c_str()) != 0) return Fail("Cannot move " + source + " to " + destination);
    return 1;
}

}  // namespace VISDKCppBridge
