// Snapshot-state files of a machine registered from a mounted array
// snapshot: each carries a copy of the configuration, whose devices of disks
// the snapshot did not take and whose BIOS UUID must follow the registered
// configuration, else a revert to that VM snapshot brings them back. The
// files are binary: every edit keeps their length.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/FileUtils.h"
#include "common/VMInfoErrorCodes.h"
#include "platform/file/CAtomicFileWriter.h"
#include "platform/file/CWqPath.h"
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"

namespace {
VMInfoStructs::EVMInfoError Code(int code) { return static_cast<VMInfoStructs::EVMInfoError>(code); }

const long long kMaxFixedStateFile = 5242880;     // larger state files are left as they are
// A tighter limit than kMaxFixedStateFile: a state file of 2000000 bytes passes ShouldFixVMSNFile
// but is turned down by ModifyVMSNFileWithUUID, which holds the whole file in memory.
const unsigned long long kMaxUuidEditFile = 1048576;

bool IsStateFile(const std::string& path) { return strcasecmp(CWqPath::GetExt(path).c_str(), "vmsn") == 0; }

// "56 4d 0a 1b 2c 3d 4e 5f-60 71 82 93 a4 b5 c6 d7": sixteen byte pairs
// separated by blanks, one "-" between the halves.
const size_t kBiosUuidLength = 47;
// Sixteen pairs take 32 characters and the 15 separators between them make 47. Separators sit
// where i % 3 is 2, and index 23, after eight pairs and seven blanks, is the dash. The cast
// matters because isxdigit is undefined for negative char values, which binary data can contain.
bool IsBiosUuidText(const char* text, size_t length) {
    if (length != kBiosUuidLength) return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (i % 3 == 2) {
            if (c != (i == 23 ? '-' : ' ')) return false;
        } else if (!isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// Assigns content only at the end, so a file that cannot be opened leaves the caller's string
// alone. An empty file succeeds with an empty string.
bool ReadFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return false;
    content = text.str();
    return true;
}
}  // namespace

// Decides for the whole set of files: one state file over the limit, or one whose size cannot be
// found out, makes the answer false. With no state files among them the answer is true.
bool CVMWareInfo::ShouldFixVMSNFile(const std::map<std::string, std::string>& mountedNames, const std::string& host,
                                    const std::vector<VMInfoStructs::SVMFile>& files) {
    for (const auto& file : files) {
        if (!IsStateFile(file.strFileName)) continue;
        const long long size = static_cast<long long>(file.llFileSize);
        // The limit itself still passes: 5242880 bytes is accepted, 5242881 is not.
        if (size > kMaxFixedStateFile) return false;
        // A positive size from the file list is taken as it stands. Zero means the size is not
        // known here, so the host is asked about the file on the mounted datastore.
        if (size > 0) continue;
        CWqString ds, folder, name;
        if (!VMwareUtils::ParseVMFileName(file.strFileName.c_str(), ds, folder, name)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", file.strFileName.c_str());
            return false;
        }
        // The map leads from the original datastore name to the name it was mounted under, and the
        // host is asked for the latter.
        auto mounted = mountedNames.find(ds.str());
        if (mounted == mountedNames.end()) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to get the mounted datastore name for original datastore name [%s]",
                            ds.c_str());
            return false;
        }
        VMInfoStructs::SVMFile remote;
        if (!m_pBridge->GetDetailsForFileOnHost(host, mounted->second, folder.str(), name.str(), false, true, remote)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Cannot get remote size for file: [%s] from host: [%s] datastore: [%s] folder: [%s]",
                            name.c_str(), host.c_str(), ds.c_str(), folder.c_str());
            return false;
        }
        if (static_cast<long long>(remote.llFileSize) > kMaxFixedStateFile) return false;
    }
    return true;
}

// Takes each state file through fetch, edit and upload: a local copy in the mount path, the disks
// in nodes removed, the BIOS UUID replaced, and the result sent to the mounted datastore. Any
// failure but that of the UUID edit ends the run with false, and files uploaded before it stay
// changed.
bool CVMWareInfo::FixVMSNForNotSnappedDisks(const VMInfoStructs::SVMInfo& vm, const MountCtx& ctx,
                                            const std::map<std::string, std::string>& mountedNames,
                                            const std::string& dataCenter, const std::string& host, int hostVersion,
                                            const std::string& biosUuid, const std::vector<std::string>& nodes) {
    // With no disks to remove nothing is fetched or uploaded, so biosUuid is not applied either.
    if (nodes.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "No Filtered or Independent disks found. Not modifying VMSN file.");
        return true;
    }
    const std::string& local = ctx.m_strMountPath;
    for (const auto& file : vm.fileLayout.vecFiles) {
        if (!IsStateFile(file.strFileName)) continue;
        CWqString ds, folder, name;
        if (!VMwareUtils::ParseVMFileName(file.strFileName.c_str(), ds, folder, name)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse VM Config File [%s]", file.strFileName.c_str());
            SetLastVMError(Code(ErrorCodes::kConfigPath));
            return false;
        }
        std::string onMounted = file.strFileName, mountedDs;
        // Runs even when the local file already exists, because it also fills mountedDs, which the
        // upload below needs.
        if (!ReplaceDSNameInVMFilePath(onMounted, mountedNames, ds.str(), mountedDs)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Could not replace datastore name in [%s] with [%s]",
                            file.strFileName.c_str(), mountedDs.c_str());
            return false;
        }
        // A file already in the mount path is edited as it is, without a new download.
        if (!CWqPath::Exists(CWqPath::Append(local, name.str()))) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "VM configuration file [%s] does not exist download the file.",
                            name.c_str());
            m_evDebug.Debug(__PRETTY_FUNCTION__, "VM File Path:[%s]", onMounted.c_str());
            // The download reads a ".copy" made beside the state file on the host, not the state
            // file itself: for "vm-Snapshot1.vmsn" it fetches "vm-Snapshot1.vmsn.copy".
            if (!CreateVMXCopy(host, onMounted, ".copy")) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to create the VM File copy");
                return false;
            }
            const std::string copy = name.str() + ".copy";
            if (!_DownloadConfigFile(copy, local, dataCenter, mountedDs, folder.str(), host, hostVersion)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Download VM file %s", copy.c_str());
                return false;
            }
            // The local copy must lose its ".copy" ending, since both edits and the upload look
            // for the file under its original name.
            std::string from = CWqPath::Append(local, copy), to = CWqPath::Append(local, name.str());
            if (!RenameFile(from, to)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to Download VM file %s", copy.c_str());
                return false;
            }
        }
        // Both edits change the local file only. The host sees them through the upload, which
        // therefore comes last.
        if (!RemoveDisksFromVMwareConfigFile(local, name.str(), nodes)) return false;
        if (!ModifyVMSNFileWithUUID(local, name.str(), biosUuid)) {
            // Soft: this state file keeps its old identity and is not uploaded.
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to modify the VMSN File [%s]", name.c_str());
            continue;
        }
        if (!_UploadConfigFile(name.str(), local, dataCenter, mountedDs, folder.str(), host, hostVersion)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "_UploadConfigFile Failed for VMSN File [%s]", name.c_str());
            return false;
        }
    }
    return true;
}

// Overwrites the value of the first "uuid.bios" entry in place. True means the file may be
// uploaded, which includes an empty uuid, where nothing is changed. Every false leaves the caller
// to skip the upload.
bool CVMWareInfo::ModifyVMSNFileWithUUID(const std::string& folder, const std::string& fileName,
                                         const std::string& uuid) {
    if (uuid.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "No modifications made to the VMSN file.");
        return true;
    }
    const std::string path = CWqPath::Append(folder, fileName);
    unsigned long long size = 0;
    // Spares reading a large file. If FileSize fails the read goes on, and the check on the
    // buffer's own length below decides.
    if (FileSize(path, size) && size > kMaxUuidEditFile) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VMSN file size is greater than 1 MB.");
        return false;
    }
    std::string buffer;
    if (!ReadFile(path, buffer)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open VMSN file %s, %s", path.c_str(), strerror(errno));
        return false;
    }
    if (buffer.size() > kMaxUuidEditFile) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "VMSN file size is greater than 1 MB.");
        return false;
    }
    static const std::string kKey = "uuid.bios";
    const size_t at = buffer.find(kKey);
    if (at == std::string::npos) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Failed to find [uuid.bios], skipping update.");
        return false;
    }
    // Only the exact form is overwritten, by a value of the same form: any
    // other spelling would move or overwrite the bytes after the value.
    const std::string prefix = kKey + " = \"";
    // The prefix is 13 characters long. With the key at offset 100 the value fills offsets 113 to
    // 159 and its closing quote must be at 160, so the buffer needs at least 161 bytes.
    const size_t value = at + prefix.size();
    // The order of the tests matters: the length test must come before the closing quote and the
    // 47 value bytes are read, or a file cut off inside the value would be read past its end.
    const bool exact = buffer.compare(at, prefix.size(), prefix) == 0 &&
                       value + kBiosUuidLength < buffer.size() && buffer[value + kBiosUuidLength] == '"' &&
                       IsBiosUuidText(buffer.data() + value, kBiosUuidLength);
    if (!exact || !IsBiosUuidText(uuid.data(), uuid.size())) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "[uuid.bios] is in invalid format, skipping update.");
        return false;
    }
    // Old and new text are both 47 characters, so the file's size and the offsets of all other
    // data stay the same.
    buffer.replace(value, kBiosUuidLength, uuid);
    // The edited file replaces the old one by a rename: at no moment is
    // there no state file.
    CAtomicFileWriter writer;
    if (!writer.Open(path, path + ".tmp")) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open temp VMSN file %s, %s", (path + ".tmp").c_str(),
                        writer.ErrorText().c_str());
        return false;
    }
    if (!writer.Write(buffer)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to write to temp VMSN file [%s]", writer.TempPath().c_str());
        return false;
    }
    // Only the commit puts the new bytes under the real name. Returning before it leaves the state
    // file at path unedited.
    if (!writer.Commit()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to rename file from [%s] to [%s]. Error details [%s]",
                        writer.TempPath().c_str(), path.c_str(), writer.ErrorText().c_str());
        return false;
    }
    return true;
}
