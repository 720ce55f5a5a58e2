/*
 * Plays the backup system in memory, with its index files in real folders under m_strFolder. One
 * object answers as archive manager, archive service, index file service and client directory, so
 * a file created through one is seen by the others. A test adds clients, then gives a job a
 * storage node, then indexes files for it; each step relies on the one before. Public calls hold
 * m_lock, while the helpers NodeOf, CopyInto and Begin expect it held. Service requests other than
 * the client name lookup pass through Begin, which counts them and can make them fail.
 */
#include "platform/armgr/BackupSystemSim.h"

#include <ctime>
#include <filesystem>
#include <system_error>

#include "platform/base/ZxEnv.h"

namespace fs = std::filesystem;

namespace BackupSim {

namespace {
// Answers of the system when the request itself is wrong.
const int kUnknownJob = 2;
const int kUnknownFile = 3;
const int kNoStorageNode = 4;
const int kWrongJob = 5;

// A name of one file or folder inside another: never a path.
bool PlainName(const std::string& name) {
    // These names become parts of paths under the simulator's folder, so a slash or a dot name
    // could lead elsewhere. A NUL would cut the path short in system calls.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}
}  // namespace

BackupSystemSim::BackupSystemSim(const std::string& folder)
    : m_strFolder(folder), m_clock([] { return static_cast<int>(ZxEnv::Now()); }) {}

// All four services get the same object, replacing whatever was installed before.
std::shared_ptr<BackupSystemSim> BackupSystemSim::Install(const std::string& folder) {
    std::shared_ptr<BackupSystemSim> sim = std::make_shared<BackupSystemSim>(folder);
    ArMgrClientAPI::SetManager(sim);
    ZXArchive::SetService(sim);
    SetIndexFileService(sim);
    ZXClient::SetDirectory(sim);
    return sim;
}

// Clears the four services whoever installed them. The simulator itself lives on while a caller or
// an existing ArMgrClientAPI still holds it.
void BackupSystemSim::Uninstall() {
    ArMgrClientAPI::SetManager(nullptr);
    ZXArchive::SetService(nullptr);
    SetIndexFileService(nullptr);
    ZXClient::SetDirectory(nullptr);
}

void BackupSystemSim::AddClient(unsigned int id, const std::string& name) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_clients[id] = name;
}

// The node must already be the name of a client from AddClient, otherwise the job is left as it
// was and false is returned.
bool BackupSystemSim::SetJobStorageNode(unsigned long long jobId, const std::string& node,
                                        unsigned int copyPrecedence) {
    std::lock_guard<std::mutex> hold(m_lock);
    bool known = false;
    for (const auto& client : m_clients) known |= client.second == node;
    if (!known || !PlainName(node)) return false;
    // Precedence 0 means the primary copy, which is stored as copy 1. NodeOf maps it the same way,
    // so 0 and 1 reach the same node.
    m_jobNodes[jobId][copyPrecedence == 0 ? 1 : copyPrecedence] = node;
    return true;
}

// Puts in a finished file directly: it is closed at once, has the caller's time instead of the
// clock's, and does not count as a request.
unsigned long long BackupSystemSim::AddArchiveFile(unsigned long long jobId, int fileType, int time,
                                                   unsigned int copy) {
    std::lock_guard<std::mutex> hold(m_lock);
    SArchiveFile file;
    file.ullId = m_ullNextId++;
    file.ullJobId = jobId;
    file.nFileType = fileType;
    file.nTime = time;
    file.nCopy = copy;
    file.bClosed = true;
    m_files[file.ullId] = file;
    return file.ullId;
}

// Empty when the job or that copy has no node; there is no fallback to another copy. Takes no
// lock, because its callers hold m_lock and a std::mutex must not be locked twice by one thread.
std::string BackupSystemSim::NodeOf(unsigned long long jobId, unsigned int copyPrecedence) const {
    auto job = m_jobNodes.find(jobId);
    if (job == m_jobNodes.end()) return std::string();
    auto node = job->second.find(copyPrecedence == 0 ? 1 : copyPrecedence);
    return node == job->second.end() ? std::string() : node->second;
}

bool BackupSystemSim::CopyInto(const std::string& source, const std::string& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return false;
    // The file keeps its own name, and an earlier one of that name is replaced, so indexing again
    // refreshes the content.
    fs::copy_file(source, fs::path(folder) / fs::path(source).filename(), fs::copy_options::overwrite_existing, ec);
    return !ec;
}

// Files go under the node of copy 1, as folder/node/job/name; a job 7 on node "ma1" gets "ma1/7/".
// Fails when that copy has no node.
bool BackupSystemSim::IndexJobFile(unsigned long long jobId, const std::string& sourcePath) {
    std::lock_guard<std::mutex> hold(m_lock);
    const std::string node = NodeOf(jobId, 1);
    if (node.empty()) return false;
    return CopyInto(sourcePath, m_strFolder + "/" + node + "/" + std::to_string(jobId));
}

bool BackupSystemSim::IndexVMFile(unsigned long long jobId, const std::string& vmGuid,
                                  const std::string& sourcePath) {
    std::lock_guard<std::mutex> hold(m_lock);
    const std::string node = NodeOf(jobId, 1);
    if (node.empty() || !PlainName(vmGuid)) return false;
    // Each VM has a folder of its own below the job's, which is where GetIndexFiles looks for the
    // VM kind.
    return CopyInto(sourcePath, m_strFolder + "/" + node + "/" + std::to_string(jobId) + "/" + vmGuid);
}

std::vector<BackupSystemSim::SArchiveFile> BackupSystemSim::ArchiveFiles() const {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<SArchiveFile> files;
    for (const auto& file : m_files) files.push_back(file.second);
    return files;
}

void BackupSystemSim::SetClock(std::function<int()> clock) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_clock = std::move(clock);
}

// Request names are the exact strings given to Begin, for instance "closeAfile" with a small c. A
// new setting for the same name replaces the old one, including what was left of its count.
void BackupSystemSim::FailCall(const std::string& request, int code, int times) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_failures[request] = SFailure{code, times};
}

int BackupSystemSim::CallCount(const std::string& request) const {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_calls.find(request);
    return it == m_calls.end() ? 0 : it->second;
}

std::vector<ArMgrSnapJobFileListArgs> BackupSystemSim::ListRequests() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_listRequests;
}

std::vector<ArMgrInvalidateArgs> BackupSystemSim::InvalidateRequests() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_invalidateRequests;
}

std::vector<BackupSystemSim::SIndexRequest> BackupSystemSim::IndexRequests() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_indexRequests;
}

// Counts the request; false with the scripted code when it is to fail.
bool BackupSystemSim::Begin(const std::string& request, int& code) {
    // Counted before the failure check, so CallCount includes calls that were made to fail.
    ++m_calls[request];
    auto it = m_failures.find(request);
    // With times 2, the first two calls fail and the third goes through.
    if (it == m_failures.end() || it->second.times == 0) return true;
    code = it->second.code;
    // A negative count is never reduced, so the request fails until FailCall is called again.
    if (it->second.times > 0) --it->second.times;
    return false;
}

int BackupSystemSim::CreateArchiveForSnapBackup(unsigned long long jobId, const CreateArgs_t& args,
                                                CreateRet_t& ret) {
    std::lock_guard<std::mutex> hold(m_lock);
    int code = 0;
    if (!Begin("CreateArchiveForSnapBackup", code)) return code;
    if (jobId == 0) return kUnknownJob;
    SArchiveFile file;
    file.ullId = m_ullNextId++;
    file.ullJobId = jobId;
    file.args = args;
    // The clock runs while m_lock is held, so a function given to SetClock must not call back into
    // the simulator.
    file.nTime = m_clock();
    m_files[file.ullId] = file;
    ret.ullSession = m_ullNextSession++;
    ret.ullArchFileId = file.ullId;
    return 0;
}

// Only the job that created the file may close it. Closing it again succeeds and changes nothing.
int BackupSystemSim::CloseAfile(unsigned long long jobId, const CloseAfileArgs_t& args, CloseAfileRet_t& ret) {
    std::lock_guard<std::mutex> hold(m_lock);
    int code = 0;
    if (!Begin("closeAfile", code)) return code;
    auto it = m_files.find(args.ullArchFileId);
    if (it == m_files.end()) return kUnknownFile;
    if (it->second.ullJobId != jobId) return kWrongJob;
    it->second.bClosed = true;
    ret.nStatus = 0;
    return 0;
}

int BackupSystemSim::getArchFileListForSnapshotJob(const ArMgrSnapJobFileListArgs& args,
                                                   ArMgrSnapJobFileListResult& result) {
    std::lock_guard<std::mutex> hold(m_lock);
    // Recorded before Begin, so ListRequests also shows requests that were made to fail.
    m_listRequests.push_back(args);
    int code = 0;
    if (!Begin("getArchFileListForSnapshotJob", code)) return code;
    const unsigned long long job = static_cast<unsigned long long>(args.llSnapJobId);
    const unsigned int copy = args.nCopyPrecedence == 0 ? 1 : args.nCopyPrecedence;
    result = ArMgrSnapJobFileListResult();
    for (const auto& entry : m_files) {
        const SArchiveFile& file = entry.second;
        // Validity is not a filter: invalidated files stay in the list with bValid false.
        if (file.ullJobId != job || file.nCopy != copy) continue;
        ArMgrArchFileEntry out;
        out.nFileType = file.nFileType;
        out.ullArchFileId = file.ullId;
        out.nFirstNumber = file.nCopy;
        out.nTime = file.nTime;
        out.bValid = file.bValid;
        result.vecArchFiles.push_back(out);
    }
    if (result.vecArchFiles.empty()) return 0;  // a job without files answers an empty list
    result.strStorageNode = NodeOf(job, copy);
    // When files exist but their copy has no node, the error is returned with the files already in
    // the result.
    return result.strStorageNode.empty() ? kNoStorageNode : 0;
}

int BackupSystemSim::getAfileInfo(const ArMgrAfileInfoArgs& args, ArMgrAfileInfoResult& result) {
    std::lock_guard<std::mutex> hold(m_lock);
    int code = 0;
    if (!Begin("getAfileInfo", code)) return code;
    auto it = m_files.find(args.ullArchFileId);
    if (it == m_files.end()) return kUnknownFile;
    result.nTime = it->second.nTime;
    result.nFileType = it->second.nFileType;
    result.bValid = it->second.bValid;
    return 0;
}

// The first pass only checks, the second only changes. If job 7 owns files 1 and 2, a request for
// 1 and 9 answers kUnknownFile and file 1 stays valid.
int BackupSystemSim::invalidateArchFilesByJob(const ArMgrInvalidateArgs& args, ArMgrInvalidateResult& result) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_invalidateRequests.push_back(args);
    int code = 0;
    if (!Begin("invalidateArchFilesByJob", code)) return code;
    // All or none: a request naming a file of another job changes nothing.
    for (long id : args.vecArchFileIds) {
        auto it = m_files.find(static_cast<unsigned long long>(id));
        if (it == m_files.end()) {
            result.strMessage = "Unknown archive file " + std::to_string(id);
            return kUnknownFile;
        }
        if (it->second.ullJobId != static_cast<unsigned long long>(args.llJobId)) {
            result.strMessage = "Archive file " + std::to_string(id) + " is not of the job";
            return kWrongJob;
        }
    }
    // Each id was found above, so the index operator cannot add an empty file here. An empty list
    // succeeds without any change.
    for (long id : args.vecArchFileIds) m_files[static_cast<unsigned long long>(id)].bValid = false;
    return 0;
}

// Copies index files of a job, or of one VM in it, from the node's folder to destination. Unlike
// the archive manager calls, errors come back negated: a scripted code 7 is returned as -7.
int BackupSystemSim::GetIndexFiles(const std::string& node, unsigned int zenfoldId, unsigned int appId,
                                   int timeStamp, long long snapJobId, int version, int kind,
                                   const std::string& destination, const std::list<std::string>& files,
                                   int* count) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_indexRequests.push_back(
        SIndexRequest{node, zenfoldId, appId, timeStamp, snapJobId, version, kind, destination, files, count != nullptr});
    int code = 0;
    if (!Begin("GetIndexFiles", code)) return -code;
    const unsigned long long job = static_cast<unsigned long long>(snapJobId);
    // The node finds a job's index by the backup's time.
    bool indexed = false;
    for (const auto& entry : m_files) {
        const SArchiveFile& file = entry.second;
        // The time must match to the second: a snapshot file with time 1000 is not found by a
        // request for 1001.
        if (file.ullJobId != job || file.nFileType != kSnapArchiveFileType || file.nTime != timeStamp) continue;
        indexed |= NodeOf(job, file.nCopy) == node;
    }
    // NodeOf answers an empty string for a copy without a node, which an empty node would equal.
    // PlainName refuses that case.
    if (!indexed || !PlainName(node) || destination.empty()) return -kUnknownJob;

    std::string folder = m_strFolder + "/" + node + "/" + std::to_string(job);
    std::vector<std::string> sources;
    if (kind == INDEX_FILES_KIND_JOB) {
        // Names that are missing or are not plain are passed over, so the request succeeds if at
        // least one file is found; count tells the caller how many were.
        for (const std::string& name : files)
            if (PlainName(name) && fs::is_regular_file(folder + "/" + name)) sources.push_back(folder + "/" + name);
    } else if (kind == (INDEX_FILES_KIND_JOB | INDEX_FILES_KIND_VM_FLAG)) {
        // For a VM the first name is its folder, not a file, and further names are ignored.
        if (files.empty() || !PlainName(files.front())) return -kUnknownFile;
        folder += "/" + files.front();
        std::error_code ec;
        // A missing folder sets ec instead of throwing. The loop then does not run, and the empty
        // source list below becomes the error.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file()) sources.push_back(it->path().string());
    } else {
        return -kUnknownFile;
    }
    if (sources.empty()) return -kUnknownFile;
    // A copy that fails midway leaves the earlier files in destination and count untouched.
    for (const std::string& source : sources)
        if (!CopyInto(source, destination)) return -kUnknownFile;
    if (count) *count = static_cast<int>(sources.size());
    return 0;
}

// Looking up by name gives back the same text, so it serves as a test that the client exists. An
// id is compared as decimal text: "7" finds client 7, "07" does not. Unknown clients and other
// name types give an empty string.
std::string BackupSystemSim::ClientName(const std::string& text, int nameType) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const auto& client : m_clients) {
        if (nameType == ZXCLIENT_NAME_TYPE_NAME && client.second == text) return client.second;
        if (nameType == ZXCLIENT_NAME_TYPE_ID && std::to_string(client.first) == text) return client.second;
    }
    return std::string();
}

}  // namespace BackupSim
