/*
 * Plays both ends of the export service in one process: a client forwards its requests by direct
 * calls to a server object found by name in a process-wide table. The server works under its
 * mutex, records a request first, lets an injected failure answer next, and only then looks at its
 * exports. An export's life runs Start, Create, Prepare, Delete: Create adds a reference, Prepare
 * drops one, and Delete removes the export only when none is left. The listener is told of a new
 * or withdrawn export after the mutex is released.
 */
#include "platform/pxfs/PxfsConfigClient.h"

#include <sys/stat.h>

#include "platform/net/DemangleHostName.h"
#include "platform/pxfs/PxfsServerSharedState.h"

namespace Pxfs {

namespace {
// Guards the table below. Shared ownership lets a client go on using a server that has since been
// removed from it.
std::mutex g_serversLock;
std::map<std::string, std::shared_ptr<PxfsServer>> g_servers;

// Sets the top bit over the code: 30 becomes 0x8000001E, and the mask 0xffff used for the int
// results gives 30 again. A negative code has that bit already, so -11 stays 0xFFFFFFF5.
CWqError ServerError(int code, const std::string& text) { return CWqError(0x80000000u | static_cast<uint32_t>(code), text); }
}  // namespace

void PxfsConfigClient::InstallServer(const std::string& name, std::shared_ptr<PxfsServer> server) {
    std::lock_guard<std::mutex> hold(g_serversLock);
    if (server)
        g_servers[name] = std::move(server);
    else
        g_servers.erase(name);
}

// Tries the full name first, so a server installed under a two-part name wins. Otherwise the part
// before "*" decides: "nas1*node7" falls back to "nas1". Answers null when neither is installed.
std::shared_ptr<PxfsServer> PxfsConfigClient::FindServer(const std::string& name) {
    std::lock_guard<std::mutex> hold(g_serversLock);
    auto it = g_servers.find(name);
    if (it != g_servers.end()) return it->second;
    std::string host, second;
    int parts = 0, flags = 0;
    DemangleHostName(name.c_str(), host, second, parts, flags);
    it = g_servers.find(host);
    return it == g_servers.end() ? nullptr : it->second;
}

// The server is looked up once, here. One installed under the name later is not seen by this
// client, which goes on answering NoServer.
PxfsConfigClient::PxfsConfigClient(const std::string& serverName, unsigned long long serverKey, void*, int)
    : m_strServerName(serverName), m_nServerKey(serverKey), m_server(FindServer(serverName)) {}

CWqError PxfsConfigClient::NoServer() const {
    return ServerError(111, "Cannot reach the Pxfs server on [" + m_strServerName + "]");
}

CWqError PxfsConfigClient::StartPxfsServer() { return m_server ? m_server->Start() : NoServer(); }

CWqError PxfsConfigClient::CreatePxfsVMWareExport(unsigned long long item, unsigned int pointInTime, unsigned int,
                                                  const std::string& addressList, const std::string&,
                                                  unsigned long long serverKey, unsigned int& exportHandle,
                                                  std::string& exportName, std::string& accessPath) {
    if (!m_server) return NoServer();
    // The key given with the request is the one checked; the client's own
    // (from construction) only opens the session.
    if (serverKey != m_nServerKey) return ServerError(kPxfsErrorRefused, "The request's server key does not match");
    // The key matches the client's at this point; the server still compares it with its own. A
    // request refused above never reaches the server and so is not in its record.
    return m_server->Create(item, pointInTime, addressList, serverKey, exportHandle, exportName, accessPath);
}

CWqError PxfsConfigClient::PreparePxfsVMWareExportForDelete(unsigned long long item, unsigned int pointInTime,
                                                            unsigned int, const std::string& addressList,
                                                            const std::string& exportName, const std::string&,
                                                            unsigned int& exportHandle, bool& lastReference) {
    if (!m_server) return NoServer();
    return m_server->Prepare(item, pointInTime, addressList, exportName, exportHandle, lastReference);
}

CWqError PxfsConfigClient::DeletePxfsVMWareExport(unsigned long long item, unsigned int pointInTime, unsigned int,
                                                  const std::string& addressList, const std::string& exportName,
                                                  const std::string&, unsigned int exportHandle) {
    if (!m_server) return NoServer();
    return m_server->Delete(item, pointInTime, addressList, exportName, exportHandle);
}

int PxfsConfigClient::PrefetchPxfsVMWareExport(unsigned int exportHandle, const std::string& exportName,
                                               const std::string&, const std::string& target, bool dataFlag) {
    // The int results carry only the low 16 bits of the code, so a missing server answers 111 here
    // and in CreateLink.
    if (!m_server) return static_cast<int>(NoServer().GetErrorCode() & 0xffff);
    return m_server->Prefetch(exportHandle, exportName, target, dataFlag);
}

int PxfsConfigClient::CreateLink(const std::string& exportName, const std::string&, const std::string& vmGuid,
                                 const std::string& vmName) {
    if (!m_server) return static_cast<int>(NoServer().GetErrorCode() & 0xffff);
    return m_server->Link(exportName, vmGuid, vmName);
}

PxfsServer::PxfsServer(const std::string& hostName, unsigned long long serverKey, const std::string& root)
    : m_strHostName(hostName), m_nKey(serverKey), m_strRoot(root) {}

std::vector<std::string> PxfsServer::Addresses() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_addresses;
}

void PxfsServer::SetAddresses(const std::vector<std::string>& addresses) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_addresses = addresses;
}

// Replaces the earlier listener. Create and Delete copy it under the lock, so a call already under
// way may still reach the old one.
void PxfsServer::SetExportListener(std::function<void(const Export&, bool)> listener) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_listener = std::move(listener);
}

// A second call for the same operation replaces the failure still pending, along with its
// remaining count.
void PxfsServer::FailRequest(const std::string& operation, int code, const std::string& text, int times) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_failures[operation] = Failure{code, text, times};
}

std::vector<PxfsServer::Request> PxfsServer::Requests() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests;
}

// Gives a copy, so the caller can read it after the lock is gone; on a miss out stays as it was.
bool PxfsServer::FindExport(const std::string& name, Export& out) const {
    std::lock_guard<std::mutex> hold(m_lock);
    // Loading the shared state changes members of the server, hence the cast in a const method.
    // Declared after the mutex guard, it is destroyed first, so the state is saved while the mutex
    // is still held.
    SharedState shared(const_cast<PxfsServer&>(*this));
    auto it = m_exports.find(Normalised(name));
    if (it == m_exports.end()) return false;
    out = it->second;
    return true;
}

size_t PxfsServer::ExportCount() const {
    std::lock_guard<std::mutex> hold(m_lock);
    SharedState shared(const_cast<PxfsServer&>(*this));
    return m_exports.size();
}

bool PxfsServer::Started() const {
    std::lock_guard<std::mutex> hold(m_lock);
    SharedState shared(const_cast<PxfsServer&>(*this));
    return m_bStarted;
}

// The form used as key of m_exports: "vm1" and "/vm1" both give "/vm1", so callers may pass a name
// with or without the slash.
std::string PxfsServer::Normalised(const std::string& name) {
    return !name.empty() && name[0] == '/' ? name : "/" + name;
}

// Expects m_lock to be held. True means the caller must return error at once. With times at 2 the
// first two requests fail; the count then reaches 0, the entry goes and the third request passes.
bool PxfsServer::Injected(const std::string& operation, CWqError& error) {
    auto it = m_failures.find(operation);
    if (it == m_failures.end()) return false;
    error = ServerError(it->second.code, it->second.text);
    if (--it->second.times == 0) m_failures.erase(it);
    return true;
}

// Expects m_lock to be held, since Prefetch and Link go on to fill in the entry just added through
// back().
void PxfsServer::Record(const char* operation, unsigned long long item, unsigned int pointInTime,
                        const std::string& addresses, const std::string& name) {
    Request r;
    r.strOperation = operation;
    r.nItem = item;
    r.nPointInTime = pointInTime;
    r.strAddresses = addresses;
    r.strExportName = name;
    m_requests.push_back(r);
}

CWqError PxfsServer::Start() {
    std::lock_guard<std::mutex> hold(m_lock);
    SharedState shared(*this);
    // Recorded before the failure check, so that requests made to fail show up too.
    Record("start", 0, 0, std::string(), std::string());
    CWqError error;
    // An injected failure leaves m_bStarted as it was, and Create depends on that flag.
    if (Injected("start", error)) return error;
    m_bStarted = true;
    return CWqError::Success();
}

// Makes an export, or adds a reference to the one already under that path. In the second case no
// folder is made, the handle stays the same and the listener hears nothing.
CWqError PxfsServer::Create(unsigned long long item, unsigned int pointInTime, const std::string& addresses,
                            unsigned long long key, unsigned int& handle, std::string& name,
                            std::string& accessPath) {
    std::function<void(const Export&, bool)> listener;
    Export made;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        SharedState shared(*this);
        // Records the name as the caller wished it, possibly empty, before the server settles on
        // one.
        Record("create", item, pointInTime, addresses, name);
        CWqError error;
        if (Injected("create", error)) return error;
        if (!m_bStarted) return ServerError(kPxfsErrorStartNoRpc, "The Pxfs service is not running");
        if (key != m_nKey) return ServerError(kPxfsErrorRefused, "The server key was refused");
        // An empty wish is built from the request: item 12 at time 500 becomes "/12_500", so
        // repeating the request finds the same export.
        const std::string path =
            Normalised(name.empty() ? std::to_string(item) + "_" + std::to_string(pointInTime) : name);
        auto it = m_exports.find(path);
        if (it != m_exports.end()) {
            ++it->second.nReferences;
            // The newest address list replaces the old one; the lists are not merged.
            it->second.strAddresses = addresses;
            handle = it->second.nHandle;
            name = it->second.strName;
            accessPath = it->second.strAccessPath;
            return CWqError::Success();
        }
        Export e;
        e.strName = path;
        e.strAccessPath = "/pxfs/" + std::to_string(item) + "/" + std::to_string(pointInTime);
        e.strFolder = m_strRoot + path;
        e.strAddresses = addresses;
        // The number is used up even if the folder cannot be made, so handles may have gaps.
        e.nHandle = m_nNextHandle++;
        e.nReferences = 1;
        // An existing folder is accepted because Delete leaves it on disk, and the same path may
        // be exported again. Any other error returns before the export is entered, with the
        // outputs untouched.
        if (mkdir(e.strFolder.c_str(), 0755) != 0 && errno != EEXIST)
            return CWqError(CWqError::FromSystemCode(static_cast<uint32_t>(errno)),
                            "Cannot make the export folder [" + e.strFolder + "]");
        m_exports[path] = e;
        handle = e.nHandle;
        name = e.strName;
        accessPath = e.strAccessPath;
        listener = m_listener;
        made = e;
    }
    // Called outside the block because m_lock is not recursive: a listener that asks the server
    // something, such as FindExport, would otherwise deadlock.
    if (listener) listener(made, true);
    return CWqError::Success();
}

CWqError PxfsServer::Prepare(unsigned long long item, unsigned int pointInTime, const std::string& addresses,
                             const std::string& name, unsigned int& handle, bool& lastReference) {
    std::lock_guard<std::mutex> hold(m_lock);
    SharedState shared(*this);
    Record("prepare", item, pointInTime, addresses, name);
    CWqError error;
    if (Injected("prepare", error)) return error;
    auto it = m_exports.find(Normalised(name));
    if (it == m_exports.end()) return ServerError(kPxfsErrorUnknownExport, "Export [" + name + "] not found");
    // Stops at 0, so a repeated Prepare cannot push the count below it and reports lastReference
    // again.
    if (it->second.nReferences > 0) --it->second.nReferences;
    handle = it->second.nHandle;
    lastReference = it->second.nReferences == 0;
    return CWqError::Success();
}

// Finds the export by name alone; the handle is ignored.
CWqError PxfsServer::Delete(unsigned long long item, unsigned int pointInTime, const std::string& addresses,
                            const std::string& name, unsigned int) {
    std::function<void(const Export&, bool)> listener;
    Export gone;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        SharedState shared(*this);
        Record("delete", item, pointInTime, addresses, name);
        CWqError error;
        if (Injected("delete", error)) return error;
        auto it = m_exports.find(Normalised(name));
        if (it == m_exports.end()) return ServerError(kPxfsErrorUnknownExport, "Export [" + name + "] not found");
        // Success here does not mean the export is gone. After two Creates the count is 2; one
        // Prepare makes it 1 and this Delete changes nothing, while a second Prepare makes it 0
        // and the next Delete withdraws the export.
        if (it->second.nReferences > 0) return CWqError::Success();
        // Copied before the erase, since the listener gets it when the map entry no longer exists.
        gone = it->second;
        m_exports.erase(it);
        listener = m_listener;
    }
    if (listener) listener(gone, false);
    return CWqError::Success();
}

int PxfsServer::Prefetch(unsigned int handle, const std::string& name, const std::string& target, bool dataFlag) {
    std::lock_guard<std::mutex> hold(m_lock);
    Record("prefetch", 0, 0, std::string(), name);
    m_requests.back().strTarget = target;
    m_requests.back().bDataFlag = dataFlag;
    CWqError error;
    if (Injected("prefetch", error)) return static_cast<int>(error.GetErrorCode() & 0xffff);
    auto it = m_exports.find(Normalised(name));
    // The handle must belong to the named export; a handle kept from an earlier export of that
    // path is answered like an unknown name.
    if (it == m_exports.end() || it->second.nHandle != handle) return kPxfsErrorUnknownExport;
    return 0;
}

// Makes no link itself: it records the wish as "guid=name" and checks that the export exists.
int PxfsServer::Link(const std::string& name, const std::string& vmGuid, const std::string& vmName) {
    std::lock_guard<std::mutex> hold(m_lock);
    Record("link", 0, 0, std::string(), name);
    m_requests.back().strTarget = vmGuid + "=" + vmName;
    CWqError error;
    if (Injected("link", error)) return static_cast<int>(error.GetErrorCode() & 0xffff);
    return m_exports.count(Normalised(name)) ? 0 : kPxfsErrorUnknownExport;
}

}  // namespace Pxfs

namespace vsSim {
// Answers 1 and leaves addresses alone when no server is found. A server without addresses still
// answers 0, with an empty list.
int GetRemoteIpList(const std::string& host, std::vector<std::string>& addresses) {
    std::shared_ptr<Pxfs::PxfsServer> server = Pxfs::PxfsConfigClient::FindServer(host);
    if (!server) return 1;
    addresses = server->Addresses();
    return 0;
}
}  // namespace vsSim
