// The changed-extent file of a changed-block restore: 16-byte records of
// {first sector, sector after the last one} as native 64-bit integers, ended
// by {-1, -1}. A file that could not be completed is cut to 0 bytes, so its
// reader sees either the whole list or nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "disk/VMDiskInfo.h"
#include "platform/file/CWqFile.h"
#include "platform/vsphere/VISDKCppBridge.h"

namespace {
// Writes a disk's changed areas, as the server reports them, to the end of a file that must
// already exist. StoreChangedExtentListToFile asks for one stretch of the disk at a time, and the
// end of one answer is the start offset of the next question. WriteRecord stores the extents of an
// answer one by one and, after the last stretch, the end marker. Once the file is open, a failing
// path calls Truncate before it returns false, and a new exit needs the same call.
bool WriteRecord(CWqFile& file, int64_t first, int64_t end, CWqError& error) {
    int64_t record[2] = {first, end};
    unsigned int done = 0;
    error = file.Write(record, sizeof(record), &done);
    // A write can report no error and still be short. That counts as a failure, since a partial
    // record would shift the reading of the records after it.
    if (!error.IsError() && done != sizeof(record)) error = CWqError(0x80000000u | 774, "short write");
    return !error.IsError();
}

// Drops the whole content, also what the file held before it was opened. The file position stays
// where it was, so nothing may be written after this call.
void Truncate(CWqFile& file) {
    if (ftruncate(file.GetHandle(), 0) != 0) {
        // Nothing more to do: the caller fails anyway.
    }
}
}  // namespace

bool CVMDiskInfo::StoreChangedExtentListToFile(const std::string& vmName, const std::string& vmGuid,
                                               const std::string& diskPath, const std::string& changeId,
                                               int64_t diskSize, const std::string& destinationFile,
                                               const std::string& snapshotMoref) {
    if (destinationFile.empty()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Destination path is empty");
        return false;
    }
    CWqFile file;
    // Without O_CREAT a missing file is an error, and the mode 0644 has no effect.
    CWqError err = file.Open(destinationFile, O_RDWR, 0644);
    if (err.IsError()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open cbt file [%s], [%s]", destinationFile.c_str(),
                        err.AsString().c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "File [%s] was opened successfully", destinationFile.c_str());
    err = file.Seek(0, SEEK_END);
    if (err.IsError()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to move the cbt file's pointer to the end of the file [%s], [%s]",
                        destinationFile.c_str(), err.AsString().c_str());
        Truncate(file);
        return false;
    }
    if (!m_pVISDKCppBridge) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "No server connection to ask for the changed areas of disk [%s]",
                        diskPath.c_str());
        Truncate(file);
        return false;
    }

    VMInfoStructs::SDiskChangeInfo answer;
    int64_t offset = 0;
    // Offsets are bytes, while the records hold sectors. With a diskSize of 100 GiB and a first
    // answer covering 60 GiB, the second question starts at 60 GiB. A diskSize of 0 asks nothing,
    // writes only the end marker and returns true.
    while (offset < diskSize) {
        if (!m_pVISDKCppBridge->QueryChangedDiskAreas(vmName, vmGuid, diskPath, changeId,
                                                      static_cast<uint64_t>(offset), snapshotMoref, answer)) {
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "Failed to get the list of changed extent from the server, disk [%s] from VM [%s]",
                            diskPath.c_str(), vmName.c_str());
            Truncate(file);
            return false;
        }
        // An answer of length 0 would leave offset unchanged, and the loop would ask the same
        // question forever.
        if (answer.llLength == 0) {
            if (offset > 0)
                m_evDebug.Debug(__PRETTY_FUNCTION__,
                                "Received empty list of changed extents for offset [%lld] in disk [%s] from VM [%s]. "
                                "Cannot continue",
                                static_cast<long long>(offset), diskPath.c_str(), vmName.c_str());
            else
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Change block information is not available from disk [%s], Vm Name [%s]",
                                diskPath.c_str(), vmName.c_str());
            Truncate(file);
            return false;
        }
        // An answer that starts elsewhere could leave a stretch of the disk that no answer
        // describes, so the list would miss changes.
        if (answer.llStartOffset != static_cast<uint64_t>(offset)) {
            m_evDebug.Error(__PRETTY_FUNCTION__,
                            "the changed extent list is from a different offset in the disk, expected offset [%lld], "
                            "returned offset [%lld], disk [%s] from VM [%s]",
                            static_cast<long long>(offset), static_cast<long long>(answer.llStartOffset),
                            diskPath.c_str(), vmName.c_str());
            Truncate(file);
            return false;
        }
        for (const auto& e : answer.vecExtents) {
            // A partial last sector counts whole, so no changed byte is left
            // out of the restore.
            if (!WriteRecord(file, static_cast<int64_t>(e.GetStartSector()), static_cast<int64_t>(e.GetEndSector()),
                             err)) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to write the changed extent information in the cbt file [%s], %s",
                                destinationFile.c_str(), err.AsString().c_str());
                Truncate(file);
                return false;
            }
        }
        offset = static_cast<int64_t>(answer.llStartOffset + answer.llLength);
    }
    // Reached only when the answers cover the disk up to diskSize, so the marker also tells the
    // reader that the list is complete.
    if (!WriteRecord(file, -1, -1, err)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to write EOF marker(1) in the cbt file [%s], %s",
                        destinationFile.c_str(), err.AsString().c_str());
        Truncate(file);
        return false;
    }
    return true;
}
