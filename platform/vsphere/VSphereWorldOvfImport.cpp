// OVF imports of the simulated server: the loopback endpoint that takes each
// disk of a deployed package as a stream-optimized upload and decodes it
// into the machine's flat disk files.
#include <algorithm>

#include "platform/vsphere/LoopbackUploadServer.h"
#include "platform/vsphere/StreamVmdkDecoder.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VSphereSim {

namespace {
const char* const c_streamType = "application/x-vnd.vmware-streamVmdk";
const char* const c_uploadPrefix = "/nfc/";
// A stream holds a disk's grains compressed, each with a sector of
// framing at most, plus its tables: more than this is no upload of the disk.
unsigned long long MaxStreamBytes(unsigned long long capacity) {
    // For a 1 GiB disk this is 1024 + 128 + 16 = 1168 MiB. The fixed part leaves room for the
    // tables of very small disks.
    return capacity + capacity / 8 + 16ull * 1024 * 1024;
}
}  // namespace

// The pointer leads into ovfImports, so callers hold m_lock for as long as they use it. The mutex
// is recursive, which makes the second lock here harmless.
World::SimOvfImport* World::FindOvfImport(const std::string& id) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    for (auto& i : ovfImports)
        if (i.strId == id) return &i;
    return nullptr;
}

bool World::UploadEndpoint(std::string& address, std::string& error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // Created on first use and then kept, so later calls reuse the same server.
    if (!m_uploadServer) {
        m_uploadServer.reset(new LoopbackUploadServer(
            [this](const LoopbackUploadServer::Request& r, const LoopbackUploadServer::BodyReader& body,
                   std::string& message) {
                if (r.strMethod != "POST" && r.strMethod != "PUT") {
                    message = "Method [" + r.strMethod + "] is not allowed.";
                    return 405;
                }
                return ReceiveOvfDisk(r.strPath, r.strContentType, r.ullLength, body, message);
            }));
    }
    // Comes before Port is read, as the address is built from the port of a started server.
    if (!m_uploadServer->Start(error)) return false;
    address = "http://127.0.0.1:" + std::to_string(m_uploadServer->Port());
    return true;
}

// Returns the HTTP status, with the reason in message. It works in three steps: look up the disk
// under the lock, stream the body without holding it, then mark the disk uploaded under the lock
// again.
int World::ReceiveOvfDisk(const std::string& path, const std::string& contentType, unsigned long long length,
                          const std::function<long long(void*, size_t)>& body, std::string& message) {
    if (contentType != c_streamType) {
        message = "Content type [" + contentType + "] is not " + c_streamType + ".";
        return 415;
    }
    const std::string prefix = c_uploadPrefix;
    const size_t slash = path.rfind('/');
    // Accepts "/nfc/", an import id, a slash and an index of one to five digits: "/nfc/a/0"
    // passes, while "/nfc/0" fails because its last slash belongs to the prefix. The length limit
    // also keeps stoul from overflowing.
    if (path.compare(0, prefix.size(), prefix) != 0 || slash < prefix.size() ||
        path.find_first_not_of("0123456789", slash + 1) != std::string::npos || slash + 1 == path.size() ||
        path.size() - slash > 6) {
        message = "No upload at [" + path + "].";
        return 404;
    }
    const std::string importId = path.substr(prefix.size(), slash - prefix.size());
    const size_t index = static_cast<size_t>(std::stoul(path.substr(slash + 1)));
    std::string vmMoref;
    size_t diskIndex = 0;
    unsigned long long capacity = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        SimOvfImport* import = FindOvfImport(importId);
        SimVM* vm = import ? FindVMByMoref(import->strVMMoref) : nullptr;
        if (!vm || index >= import->disks.size()) {
            message = "No upload at [" + path + "].";
            return 404;
        }
        // A disk is taken once. One that was refused midway is not marked, so this test does not
        // stop another attempt.
        if (import->disks[index].bUploaded) {
            message = "Disk " + std::to_string(index) + " of import [" + importId + "] was uploaded already.";
            return 409;
        }
        // Plain values are copied out because the import and vm pointers must not be used once the
        // lock is released: either may be removed during the upload.
        vmMoref = vm->strMoref;
        diskIndex = import->disks[index].nDisk;
        capacity = static_cast<unsigned long long>(vm->disks[diskIndex].llCapacity);
    }
    // Judges the announced length, before any of the body is read.
    if (length > MaxStreamBytes(capacity)) {
        message = "A stream of " + std::to_string(length) + " bytes is too large for a disk of " +
                  std::to_string(capacity) + " bytes.";
        return 413;
    }

    // Receives decoded data with its offset on the disk. The machine is looked up again for each
    // write, since it can vanish while the upload runs.
    StreamVmdkDecoder decoder(capacity, [&](uint64_t offset, const uint8_t* data, size_t n, std::string& error) {
        // The new disk reads zeros already; its extent stays sparse there.
        if (std::all_of(data, data + n, [](uint8_t b) { return b == 0; })) return true;
        // Taken per write and not for the whole upload, so a slow sender does not block other
        // users of the world.
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        SimVM* vm = FindVMByMoref(vmMoref);
        if (!vm) {
            error = "The virtual machine of import [" + importId + "] is gone.";
            return false;
        }
        return WriteGuestDisk(*vm, diskIndex, offset, data, n, error);
    });
    std::vector<uint8_t> buffer(64 * 1024);
    std::string error;
    for (;;) {
        // Negative means the connection broke, 0 is the end of the body, and anything else is the
        // number of bytes now in the buffer.
        const long long n = body(buffer.data(), buffer.size());
        if (n < 0) {
            message = "The upload of disk " + std::to_string(index) + " was interrupted.";
            return 400;
        }
        if (n == 0) break;
        if (!decoder.Feed(buffer.data(), static_cast<size_t>(n), error)) {
            message = "Disk " + std::to_string(index) + " refused: " + error;
            return 400;
        }
    }
    // The end of the body does not yet mean a complete disk; the decoder has the last word before
    // it counts as uploaded.
    if (!decoder.Finish(error)) {
        message = "Disk " + std::to_string(index) + " refused: " + error;
        return 400;
    }
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // Looked up afresh, as the import may have ended while the lock was free; the data is then not
    // reported as received.
    SimOvfImport* import = FindOvfImport(importId);
    if (!import) {
        message = "Import [" + importId + "] ended during the upload.";
        return 409;
    }
    import->disks[index].bUploaded = true;
    Log("Disk " + std::to_string(index) + " of import [" + importId + "] received");
    return 200;
}

}  // namespace VSphereSim
