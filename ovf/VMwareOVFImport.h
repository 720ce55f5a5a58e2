// VMwareOVFImport: deploys an OVF package (a descriptor with its disk files
// beside it) or an OVA archive (the same in one tar file) as a new virtual
// machine over the caller's vSphere bridge: the server starts the import and
// names an upload address per disk, each disk is streamed there as it
// stands, and the import is finished. A machine whose disks did not all
// arrive is deleted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/VMInfoStructs.h"
#include "platform/log/EvDebug.h"

namespace VISDKCppBridge {
class CVISDKCppBridge;
}

class VMwareOVFImportUploader;

class VMwareOVFImport {
public:
    explicit VMwareOVFImport(VISDKCppBridge::CVISDKCppBridge* bridge);
    ~VMwareOVFImport();
    VMwareOVFImport(const VMwareOVFImport&) = delete;
    VMwareOVFImport& operator=(const VMwareOVFImport&) = delete;

    bool DeployVMFromOVF(VMInfoStructs::SVMInfo& vm, const std::string& packagePath,
                         const std::vector<VMInfoStructs::SVMOptionValue>& options);
    const std::string& GetLastErrorString() const { return m_strLastError; }

    // The descriptor of a package: the ".ovf" file, or the first ".ovf"
    // entry of an archive when the path contains ".ova".
    bool ReadOVFDescriptor(const std::string& path, std::string& descriptor);
    bool ReadOVFDescriptorFromOVA(const std::string& path, std::string& descriptor);
    bool UploadDisk(const std::string& path, const std::string& diskName, const std::string& address);
    bool _UploadDisk(const std::string& address, VMwareOVFImportUploader* uploader);
    // The HTTP client's read callback; uploader is the disk's source.
    static size_t UploadCallbackStatic(void* buffer, size_t size, size_t count, void* uploader);

    // Descriptors beyond this size are refused.
    static constexpr size_t kMaxDescriptorBytes = 16u * 1024u * 1024u;

private:
    // The path of a disk the package names, inside the descriptor's folder;
    // false for a name that is absolute, climbs out, or carries "\" or NUL.
    bool DiskPathInPackage(const std::string& descriptorPath, const std::string& diskName, std::string& path);

    std::string m_strLastError;
    EvDebug m_evDebug;
    VISDKCppBridge::CVISDKCppBridge* m_pBridge;
    std::string m_strImportId;
};
