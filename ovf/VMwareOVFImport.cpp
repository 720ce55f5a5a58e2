/*
 * Deploys a virtual machine from an OVF package, which is either a plain descriptor file with its
 * disks beside it or a single OVA archive. DeployVMFromOVF drives the rest: it reads the
 * descriptor, starts an import through the bridge, uploads the disks one by one, then finishes the
 * import. The import id set by the start call is kept in a member and handed to the uploaders and
 * to the finish call, so that order is fixed. Disk bytes flow from an uploader object through a
 * static libcurl read callback into an HTTP POST. Failures are logged and mostly leave a text in
 * m_strLastError.
 */
#include "ovf/VMwareOVFImport.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <strings.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "common/FileUtils.h"
#include "ovf/VMwareOVFImportUploader.h"
#include "platform/base/FXPath.h"
#include "platform/base/FXString.h"
#include "platform/file/CWqPath.h"
#include "platform/http/ZXLibCurl.h"
#include "platform/vsphere/VISDKCppBridge.h"

namespace {
bool IsArchivePath(const std::string& path) { return FXString::FindString(path, ".ova", true) != 0; }

// realpath of an existing path; empty when it cannot be resolved.
std::string Resolved(const std::string& path) {
    // With a null buffer realpath allocates the result with malloc, so the deleter has to be free
    // and not delete.
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    return real ? std::string(real.get()) : std::string();
}
}  // namespace

// The bridge must be non-null by the time DeployVMFromOVF runs, which calls through it directly.
VMwareOVFImport::VMwareOVFImport(VISDKCppBridge::CVISDKCppBridge* bridge) : m_pBridge(bridge) {}

VMwareOVFImport::~VMwareOVFImport() {}

bool VMwareOVFImport::DeployVMFromOVF(VMInfoStructs::SVMInfo& vm, const std::string& packagePath,
                                      const std::vector<VMInfoStructs::SVMOptionValue>& options) {
    std::string descriptor;
    if (!ReadOVFDescriptor(packagePath, descriptor)) return false;

    // Filled by the start call with one entry per disk to send: the key is the disk's name within
    // the package, the value is the address to upload it to.
    std::vector<VMInfoStructs::SVMOptionValue> disks;
    if (!m_pBridge->StartOVFImport(descriptor, vm, m_strImportId, disks, options)) {
        m_strLastError = m_pBridge->GetLastErrorString();
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to start OVF import for [%s] - %s", packagePath.c_str(),
                        m_strLastError.c_str());
        return false;
    }
    // The first failed disk ends the loop, but control still goes on to the finish call, so the
    // result is remembered here instead of returned at once.
    bool uploaded = true;
    for (const auto& disk : disks) {
        if (!UploadDisk(packagePath, disk.strKey, disk.strValue)) {
            uploaded = false;
            break;
        }
    }
    // The server ends the import also after a failed upload.
    const bool finished = m_pBridge->FinishOVFImport(m_strImportId, vm) != 0;
    if (!finished) {
        m_strLastError = m_pBridge->GetLastErrorString();
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to finish OVF import for [%s] - %s", packagePath.c_str(),
                        m_strLastError.c_str());
    }
    if (!uploaded) {
        // The half-made machine goes whether or not the finish succeeded.
        m_evDebug.Error(__PRETTY_FUNCTION__, "Deleting VM [%s/%s] for upload failure", vm.strVMName.c_str(),
                        vm.strVMGuid.c_str());
        m_pBridge->DeleteVM(vm.strVMName, vm.strVMGuid);
        // Replaces any text a failed finish has just stored, so the caller is told of the upload
        // failure that came first.
        m_strLastError = "Failed to upload disks";
        return false;
    }
    return finished;
}

bool VMwareOVFImport::ReadOVFDescriptor(const std::string& path, std::string& descriptor) {
    if (IsArchivePath(path)) return ReadOVFDescriptorFromOVA(path, descriptor);
    unsigned long long size = 0;
    std::string text;
    // The size is tested before the read so that an oversized file is never loaded into memory. A
    // file of exactly kMaxDescriptorBytes is still accepted, an empty one is not.
    if (!FileSize(path, size) || size > kMaxDescriptorBytes || !ReadWholeFile(path, text) || text.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to read ovf file [%s]", path.c_str());
        m_strLastError = "Failed to read ovf file";
        return false;
    }
    descriptor = text;
    return true;
}

bool VMwareOVFImport::ReadOVFDescriptorFromOVA(const std::string& path, std::string& descriptor) {
    struct archive* a = VMwareOVFImportArchiveUploader::OpenArchive(path);
    if (!a) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open ova file [%s]", path.c_str());
        m_strLastError = "Failed to open ova file";
        return false;
    }
    bool read = false;
    struct archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        const char* name = archive_entry_pathname(entry);
        if (!name || strcasecmp(CWqPath::GetExt(name).c_str(), "ovf") != 0) {
            archive_read_data_skip(a);
            continue;
        }
        std::string text;
        char block[10240];
        // Only a return of 0, the end of the entry, sets read. After an error or an oversized
        // entry the partial text is dropped and descriptor keeps its old value.
        for (;;) {
            const la_ssize_t got = archive_read_data(a, block, sizeof(block));
            if (got == 0) {
                read = true;
                break;
            }
            // The sign is tested first because a negative count cast to size_t would become huge.
            // The sum is checked before the append, so text never grows past the limit; in that
            // case the log shows error 0.
            if (got < 0 || text.size() + static_cast<size_t>(got) > kMaxDescriptorBytes) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Error [%d] reading ova file [%s]",
                                got < 0 ? archive_errno(a) : 0, path.c_str());
                break;
            }
            text.append(block, static_cast<size_t>(got));
        }
        if (read) descriptor = text;
        break;  // the first descriptor of the archive is the package's
    }
    archive_read_free(a);
    if (!read) {
        m_strLastError = "Failed to read ova file";
        return false;
    }
    return true;
}

bool VMwareOVFImport::DiskPathInPackage(const std::string& descriptorPath, const std::string& diskName,
                                        std::string& path) {
    // An embedded NUL is refused because C file calls would stop at it and open a different name
    // from the one checked here.
    bool safe = !diskName.empty() && diskName.front() != '/' && diskName.find('\\') == std::string::npos &&
                diskName.find('\0') == std::string::npos;
    for (size_t start = 0; safe && start <= diskName.size();) {
        size_t slash = diskName.find('/', start);
        if (slash == std::string::npos) slash = diskName.size();
        // Only a component that is exactly two dots is refused: "a/../b" fails at its second
        // component, while "..a.vmdk" passes.
        if (diskName.compare(start, slash - start, "..") == 0 && slash - start == 2) safe = false;
        start = slash + 1;
    }
    const std::string folder = CWqPath::GetParent(descriptorPath);
    path = folder;
    if (safe) FXPath::Append(path, diskName);
    // Links inside the folder may not lead out of it either.
    const std::string realFolder = Resolved(folder);
    // An empty result, as for a missing file, skips the containment test below, so a return of
    // true does not promise that the disk exists.
    const std::string realDisk = safe ? Resolved(path) : std::string();
    // The slash after the folder is part of the comparison. With folder /data/pkg, the disk
    // /data/pkg2/a.vmdk gives "/data/pkg2" against "/data/pkg/" and is refused, though a bare
    // prefix test would let it through.
    if (safe && !realDisk.empty() && !realFolder.empty() &&
        realDisk.compare(0, realFolder.size() + 1, realFolder == "/" ? "/" : realFolder + "/") != 0)
        safe = false;
    if (!safe)
        m_evDebug.Error(__PRETTY_FUNCTION__, "Disk [%s] of [%s] is not a file of the package", diskName.c_str(),
                        descriptorPath.c_str());
    return safe;
}

bool VMwareOVFImport::UploadDisk(const std::string& path, const std::string& diskName, const std::string& address) {
    if (IsArchivePath(path)) {
        VMwareOVFImportArchiveUploader uploader(m_pBridge, m_strImportId);
        return uploader.Open(path, diskName) && _UploadDisk(address, &uploader);
    }
    std::string diskPath;
    if (!DiskPathInPackage(path, diskName, diskPath)) return false;
    // The uploader must outlive the transfer, since the read callback gets it as a raw pointer.
    VMwareOVFImportFileUploader uploader(m_pBridge, m_strImportId);
    return uploader.Open(diskPath) && _UploadDisk(address, &uploader);
}

bool VMwareOVFImport::_UploadDisk(const std::string& address, VMwareOVFImportUploader* uploader) {
    ZXLibCurl client;
    const std::vector<std::string> headers{"Content-Type: application/x-vnd.vmware-streamVmdk"};
    // Certificate and host name of the server are checked; a refused upload
    // (an HTTP error status) fails the disk.
    const bool sent = client.ZXLibCurlInit(&headers, true, true, nullptr) &&
                      client.ZXLibCurlAppendHeader(0, "User-Agent: curl/7.32.0") &&
                      client.ZXLibCurlSetReadCallback(&VMwareOVFImport::UploadCallbackStatic, uploader) &&
                      client.ZXLibCurlSendHttpReqLog(ZXLibCurl::ZXLIBCURL_POST, address, nullptr, uploader->GetSize(),
                                                     true, true);
    if (!sent)
        m_evDebug.Error(__PRETTY_FUNCTION__, "Upload to [%s] failed after %llu of %llu bytes", address.c_str(),
                        static_cast<unsigned long long>(uploader->GetUploaded()),
                        static_cast<unsigned long long>(uploader->GetSize()));
    // A request the server accepted still fails the disk if fewer bytes were counted than
    // announced, for example 900 of 1000.
    return sent && uploader->GetUploaded() == uploader->GetSize();
}

size_t VMwareOVFImport::UploadCallbackStatic(void* buffer, size_t size, size_t count, void* data) {
    VMwareOVFImportUploader* uploader = static_cast<VMwareOVFImportUploader*>(data);
    const uint64_t asked = static_cast<uint64_t>(size) * count;
    const uint64_t got = uploader->Upload(buffer, asked);
    // libcurl takes a return of 0 as the end of the data, so a read error needs the abort code to
    // stop the transfer. A count above what was asked would overstate the buffer's contents and
    // aborts too. Progress is updated only after this test, which keeps failed reads out of the
    // total that _UploadDisk compares.
    if (got == VMwareOVFImportUploader::kReadError || got > asked) return CURL_READFUNC_ABORT;
    uploader->UpdateProgress(got);
    return static_cast<size_t>(got);
}
