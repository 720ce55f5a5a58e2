/*
 * Carries out client calls against a simulated server world and packs its logs into archives.
 * Connect finds the world for a URL, logs in and keeps the world, session key and server name, on
 * which later calls work. Begin opens a call: it reports the method and arguments to the world or,
 * while there is none, to the process-wide control, and either may refuse. Fail stores the reason
 * for the calling thread and returns false, which becomes 0 in methods returning int, and
 * GetLastErrorString reads it back.
 */
#include "platform/vsphere/VISDKCppBridge.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <sstream>

#include "platform/vsphere/BridgeCallArgs.h"
#include "platform/vsphere/VSphereServers.h"
#include "platform/vsphere/VSphereWorld.h"

namespace VISDKCppBridge {

namespace {
// The server name of a connection URL.
std::string ServerOf(const std::string& url) {
    std::string s = url;
    size_t scheme = s.find("://");
    if (scheme != std::string::npos) s = s.substr(scheme + 3);
    size_t slash = s.find('/');
    if (slash != std::string::npos) s = s.substr(0, slash);
    if (!s.empty() && s[0] == '[') {  // [IPv6]:port
        size_t close = s.find(']');
        return close == std::string::npos ? s : s.substr(1, close - 1);
    }
    size_t colon = s.find(':');
    // Only a single colon is taken as a port separator; a bare IPv6 address such as fe80::1 has
    // several and is kept whole.
    if (colon != std::string::npos && s.find(':', colon + 1) == std::string::npos) s = s.substr(0, colon);
    return s;
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes a gzip-compressed tar file with the given members.
bool WriteBundle(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members,
                 std::string& error) {
    struct archive* a = archive_write_new();
    if (!a) {
        error = "Cannot create the log bundle.";
        return false;
    }
    // The calls are chained so that the first failure skips the rest and the member loop, leaving
    // its text in the archive object for the message below.
    bool ok = archive_write_add_filter_gzip(a) == ARCHIVE_OK && archive_write_set_format_pax_restricted(a) == ARCHIVE_OK &&
              archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
    for (size_t i = 0; ok && i < members.size(); ++i) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, members[i].first.c_str());
        archive_entry_set_size(e, static_cast<la_int64_t>(members[i].second.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        ok = archive_write_header(a, e) == ARCHIVE_OK &&
             archive_write_data(a, members[i].second.data(), members[i].second.size()) ==
                 static_cast<la_ssize_t>(members[i].second.size());
        archive_entry_free(e);
    }
    // The text belongs to the archive object and must be read before that is freed.
    if (!ok) error = std::string("Cannot write the log bundle [") + path + "]: " + (archive_error_string(a) ? archive_error_string(a) : "");
    // Closing writes what is still buffered, so it can fail after all members went well. An
    // earlier error keeps its text.
    if (archive_write_close(a) != ARCHIVE_OK && ok) {
        ok = false;
        error = "Cannot write the log bundle [" + path + "].";
    }
    archive_write_free(a);
    return ok;
}

std::string Lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}
}  // namespace

CVISDKCppBridge::CVISDKCppBridge() = default;

CVISDKCppBridge::~CVISDKCppBridge() {
    // A session left open is released, as the server would time it out.
    if (m_world && !m_strSession.empty()) m_world->Logout(m_strSession);
}

void CVISDKCppBridge::Cleanup() {
    std::string ignored;
    VSphereSim::ProcessControl().Begin("Cleanup", "", ignored);
}

// A return of true with needsSession set implies that m_world is not null, which is why callers
// use it without a test. A caller must return at once on false, since the error text is already
// stored.
bool CVISDKCppBridge::Begin(const char* method, const std::string& args, bool needsSession) {
    std::string error;
    bool ok;
    if (m_world) {
        // What earlier calls changed outside a call's hold is saved first.
        m_world->KeepChanges();
        ok = m_world->BeginCall(method, args, m_strSession, needsSession, error);
    } else {
        ok = VSphereSim::ProcessControl().Begin(method, args, error);
        // A refusal by the process-wide control goes first; only a call it lets through gets the
        // not-connected text.
        if (ok && needsSession) {
            ok = false;
            error = "Not connected to a vSphere server.";
        }
    }
    if (!ok) return Fail(error);
    return true;
}

// Each thread has its own entry, so parallel callers don't overwrite each other's text. The stamp
// grows with each failure and orders the entries by age.
bool CVISDKCppBridge::Fail(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_errorLock);
    ThreadError& mine = m_lastErrors[std::this_thread::get_id()];
    mine.text = text;
    mine.stamp = ++m_nErrorStamp;
    // The entry just written has the highest stamp, so it is another thread's oldest text that is
    // dropped. This bounds the map even when threads end without a word.
    if (m_lastErrors.size() > kMaxErrorThreads) {
        auto oldest = m_lastErrors.begin();
        for (auto it = m_lastErrors.begin(); it != m_lastErrors.end(); ++it)
            if (it->second.stamp < oldest->second.stamp) oldest = it;
        m_lastErrors.erase(oldest);
    }
    return false;
}

// A success doesn't clear the text, so it describes the thread's latest failure and means
// something only right after a failed call. Without a failure it is empty.
std::string CVISDKCppBridge::GetLastErrorString() {
    std::lock_guard<std::mutex> hold(m_errorLock);
    auto it = m_lastErrors.find(std::this_thread::get_id());
    return it == m_lastErrors.end() ? std::string() : it->second.text;
}

std::string CVISDKCppBridge::GetSessionKey() {
    if (!Begin("GetSessionKey", "", true)) return std::string();
    return m_strSession;
}

std::string CVISDKCppBridge::GetSessionCookie() {
    if (!Begin("GetSessionCookie", "", true)) return std::string();
    return m_world->SessionCookie(m_strSession);
}

// Works before Connect as well. The values are stored only when Begin agrees, so a refused call
// leaves the earlier ones.
int CVISDKCppBridge::SetVMFocus(const std::string& focus, const std::string& application, long long jobId) {
    if (!Begin("SetVMFocus", CallArgs({focus, application, std::to_string(jobId)}), false)) return 0;
    m_strFocus = focus;
    m_strApplication = application;
    m_llJobId = jobId;
    return 1;
}

int CVISDKCppBridge::SetLogParameters(int maxVersions, int defaultMaxVersions, unsigned long long logFileSize,
                                      unsigned long long defaultLogFileSize) {
    if (!Begin("SetLogParameters",
               CallArgs({std::to_string(maxVersions), std::to_string(defaultMaxVersions), std::to_string(logFileSize),
                     std::to_string(defaultLogFileSize)}),
               false))
        return 0;
    m_nMaxVersions = maxVersions;
    m_nDefaultMaxVersions = defaultMaxVersions;
    m_ullLogFileSize = logFileSize;
    m_ullDefaultLogFileSize = defaultLogFileSize;
    return 1;
}

// Runs in a fixed order: look up the server, drop the old session, then log in. An unknown server
// leaves the old session in place, while a refused login leaves the bridge with no world.
int CVISDKCppBridge::Connect(const std::string& url, const std::string& user, const std::string& password) {
    std::string server = ServerOf(url);
    bool vcenter = false;
    std::shared_ptr<VSphereSim::World> world = VSphereSim::FindServer(server, vcenter);
    // The password is never recorded.
    std::string args = CallArgs({url, user});
    if (!world) {
        std::string ignored;
        if (!VSphereSim::ProcessControl().Begin("Connect", args, ignored)) return Fail(ignored);
        // A world file that did not load is the likelier cause: it comes first.
        std::string why = VSphereSim::DefaultWorldError();
        if (!why.empty())
            return Fail("The simulated world did not load: " + why + " (so there is no host [" + server + "])");
        return Fail("Cannot connect to host [" + server + "]: Name or service not known");
    }
    // The old key has to be handed to the world that issued it, so the logout must come before
    // m_world is reset.
    if (m_world && !m_strSession.empty()) m_world->Logout(m_strSession);
    m_world.reset();
    m_strSession.clear();
    std::string error;
    if (!world->BeginCall("Connect", args, "", false, error)) return Fail(error);
    std::string session;
    if (!world->Login(user, password, session, error)) return Fail(error);
    // These members change together and only after the login, so a stored session key has its
    // world beside it.
    m_world = world;
    m_strSession = session;
    m_strServer = server;
    m_strUser = user;
    m_bVCenter = vcenter;
    return 1;
}

int CVISDKCppBridge::CheckConnection() {
    if (!Begin("CheckConnection", "", true)) return 0;
    return 1;
}

bool CVISDKCppBridge::IsVCenterConnection() {
    if (!Begin("IsVCenterConnection", "", false)) return false;
    return m_world && m_bVCenter;
}

int CVISDKCppBridge::Disconnect() {
    if (!Begin("Disconnect", "", false)) return 0;
    if (m_world && !m_strSession.empty()) m_world->Logout(m_strSession);
    // The world is kept, so later calls still go through its BeginCall, now with an empty key.
    m_strSession.clear();
    return 1;
}

int CVISDKCppBridge::GetCustomField(const std::string& vmName, const std::string& vmGuid, std::string field,
                                    std::string& value) {
    if (!Begin("GetCustomField", CallArgs({vmName, vmGuid, field}), true)) return 0;
    // Taken before the lookup and kept to the end, because vm is a pointer obtained from the
    // world.
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string error;
    VSphereSim::SimVM* vm = m_world->FindVM(vmName, vmGuid, false, error);
    if (!vm) return Fail(error);
    // An unknown name is an error, but a name known to the world and not set on this machine gives
    // an empty value.
    if (!m_world->customFieldNames.count(field) && !vm->customFields.count(field))
        return Fail("The custom field [" + field + "] is not defined.");
    auto it = vm->customFields.find(field);
    value = it == vm->customFields.end() ? std::string() : it->second;
    return 1;
}

int CVISDKCppBridge::SetCustomField(const std::string& vmName, const std::string& vmGuid, const std::string& field,
                                    const std::string& value) {
    if (!Begin("SetCustomField", CallArgs({vmName, vmGuid, field, value}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    if (field.empty()) return Fail("A custom field needs a name.");
    std::string error;
    VSphereSim::SimVM* vm = m_world->FindVM(vmName, vmGuid, false, error);
    if (!vm) return Fail(error);
    // Registering the name in the world makes it readable on other machines too, where
    // GetCustomField then returns an empty value.
    m_world->customFieldNames.insert(field);
    vm->customFields[field] = value;
    m_world->Log("Custom field [" + field + "] of virtual machine [" + vm->strName + "] set");
    return 1;
}

int CVISDKCppBridge::GetPageInfoForExtent(const std::string& host, const std::string& datastore,
                                          const std::string& device, int page, std::vector<std::string>& lines) {
    if (!Begin("GetPageInfoForExtent", CallArgs({host, datastore, device, std::to_string(page)}), true)) return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    VSphereSim::SimHost* h = m_world->FindHost(host);
    if (!h) return Fail("Host [" + host + "] was not found.");
    bool seen = false;
    // Being on the host's list isn't enough: the world must know the device too, since its pages
    // are read from there.
    for (const auto& l : h->luns) seen = seen || l == device;
    VSphereSim::SimLun* lun = m_world->FindLun(device);
    if (!seen || !lun) return Fail("Device [" + device + "] is not visible to host [" + host + "].");
    // An empty datastore name skips this test. An unknown datastore ends in the same message as
    // one without the device.
    if (!datastore.empty()) {
        VSphereSim::SimDatastore* ds = m_world->FindDatastore(datastore);
        bool backed = false;
        if (ds)
            for (const auto& l : ds->luns) backed = backed || l == device;
        if (!backed) return Fail("Datastore [" + datastore + "] has no extent on device [" + device + "].");
    }
    auto it = lun->pages.find(page);
    if (it == lun->pages.end())
        return Fail("Page [" + std::to_string(page) + "] is not supported by device [" + device + "].");
    lines = it->second;
    return 1;
}

int CVISDKCppBridge::AddVirtualNetwork(const std::string& network, const std::string& host) {
    if (!Begin("AddVirtualNetwork", CallArgs({network, host}), true)) return 0;
    std::string error;
    // The world takes the host first, the reverse of this method's order; both are strings, so a
    // swap would compile unnoticed.
    if (!m_world->AddHostNetwork(host, network, error)) return Fail(error);
    return 1;
}

int CVISDKCppBridge::RemoveVirtualNetwork(const std::string& network, const std::string& host) {
    if (!Begin("RemoveVirtualNetwork", CallArgs({network, host}), true)) return 0;
    std::string error;
    if (!m_world->RemoveHostNetwork(host, network, error)) return Fail(error);
    return 1;
}

bool CVISDKCppBridge::DownloadServerLogBundle(const std::string& target) {
    if (!Begin("DownloadServerLogBundle", CallArgs({target}), true)) return false;
    if (!IsFolder(target)) return Fail("The target folder [" + target + "] does not exist.");
    std::vector<std::pair<std::string, std::string>> members;
    std::string name;
    {
        // The block ends the hold before the archive is written: the logs are copied out first,
        // and compression and disk writes run without it.
        VISDKCppBridge::WorldCallHold hold(*m_world);
        name = m_world->server.strName;
        members.emplace_back(name + "/var/log/server.log", Lines(m_world->serverLog));
        for (const auto& h : m_world->hosts) members.emplace_back(h.strName + "/var/log/hostd.log", Lines(h.logLines));
    }
    std::string error;
    if (!WriteBundle(target + "/" + name + "-support.tgz", members, error)) return Fail(error);
    return true;
}

bool CVISDKCppBridge::DownloadHostLogBundle(const std::string& host, const std::string& target) {
    if (!Begin("DownloadHostLogBundle", CallArgs({host, target}), true)) return false;
    if (!IsFolder(target)) return Fail("The target folder [" + target + "] does not exist.");
    std::vector<std::pair<std::string, std::string>> members;
    std::string name;
    {
        VISDKCppBridge::WorldCallHold hold(*m_world);
        // h must not be used after this block, so the name and log text are copied. The name comes
        // from the host found, not from the argument.
        VSphereSim::SimHost* h = m_world->FindHost(host);
        if (!h) return Fail("Host [" + host + "] was not found.");
        if (h->nConnectionState != VSphereSim::HOST_CONNECTED)
            return Fail("The host [" + h->strName + "] is not connected.");
        name = h->strName;
        members.emplace_back(name + "/var/log/hostd.log", Lines(h->logLines));
    }
    std::string error;
    if (!WriteBundle(target + "/" + name + "-support.tgz", members, error)) return Fail(error);
    return true;
}

int CVISDKCppBridge::GetPerformanceCountersForVM(const std::string& vmName, const std::string& vmGuid,
                                                 VMInfoStructs::EPerformanceMetricType metric, int count,
                                                 std::vector<long long>& values) {
    if (!Begin("GetPerformanceCountersForVM",
               CallArgs({vmName, vmGuid, std::to_string(static_cast<int>(metric)), std::to_string(count)}), true))
        return 0;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    std::string error;
    VSphereSim::SimVM* vm = m_world->FindVM(vmName, vmGuid, false, error);
    if (!vm) return Fail(error);
    auto it = vm->counters.find(static_cast<int>(metric));
    if (it == vm->counters.end())
        return Fail("Performance metric [" + std::to_string(static_cast<int>(metric)) +
                    "] is not available for virtual machine [" + vm->strName + "].");
    const std::vector<long long>& samples = it->second;
    // A count of 0 or less asks for all samples, and a count larger than there are is cut down.
    // With 10, 20, 30, 40 a count of 2 gives 30, 40 and a count of 9 gives all four.
    size_t take = count <= 0 ? samples.size() : std::min(samples.size(), static_cast<size_t>(count));
    values.assign(samples.end() - static_cast<std::ptrdiff_t>(take), samples.end());
    return 1;
}

bool CVISDKCppBridge::GetMgmtVersionInfo(VMInfoStructs::SMgmtVersion& version) {
    if (!Begin("GetMgmtVersionInfo", "", true)) return false;
    VISDKCppBridge::WorldCallHold hold(*m_world);
    const VSphereSim::SimServerInfo& s = m_world->server;
    // Chosen by what Connect learned about the server; s.bVCenter only picks the product name.
    if (m_bVCenter) {
        version.strName = s.bVCenter ? "VMware vCenter Server" : "VMware ESXi";
        version.strVersion = s.strVersion;
        version.strBuild = s.strBuild;
        version.strApiVersion = s.strApiVersion;
        version.strFullName = s.strFullName;
        version.strInstanceUuid = s.strInstanceUuid;
        return true;
    }
    // A session with a host: the host answers for itself.
    const VSphereSim::SimHost* h = m_world->FindHost(m_strServer);
    version.strName = "VMware ESXi";
    version.strVersion = h ? h->strVersion : s.strVersion;
    version.strBuild = h ? h->strBuild : s.strBuild;
    // A host session reports the product version as its API version, so this must follow the
    // assignment of strVersion.
    version.strApiVersion = version.strVersion;
    version.strFullName = h ? h->strFullName : s.strFullName;
    version.strInstanceUuid = h ? std::string() : s.strInstanceUuid;
    return true;
}

}  // namespace VISDKCppBridge
