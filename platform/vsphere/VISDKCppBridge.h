// The vSphere bridge: every call of the library into the vSphere API goes
// through this class. Here it is served by the simulated vCenter/ESX of
// VSphereWorld; the calling conventions are those of the real bridge:
// - int results are non-zero for success, bool results true for success (or
//   true when the tested condition holds);
// - after a failure GetLastErrorString() gives the reason (per thread, since
//   the snapshot workers share one bridge);
// - a virtual machine is named by its name and GUID, either may be empty;
// - inventory getters take the property mask and the int of the request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/VMInfoServerTypes.h"

namespace VSphereSim {
class World;
}

namespace VISDKCppBridge {

class CVISDKCppBridge {
public:
    CVISDKCppBridge();
    ~CVISDKCppBridge();
    CVISDKCppBridge(const CVISDKCppBridge&) = delete;
    CVISDKCppBridge& operator=(const CVISDKCppBridge&) = delete;

    // Releases what the bridge holds for the process; once, at shutdown.
    static void Cleanup();

    // ---- session ----
    // Focus, application and job id of the log lines the bridge writes.
    int SetVMFocus(const std::string& focus, const std::string& application, long long jobId);
    int SetLogParameters(int maxVersions, int defaultMaxVersions, unsigned long long logFileSize,
                         unsigned long long defaultLogFileSize);
    // url: "https://server/sdk", "server:port" or a bare server name.
    int Connect(const std::string& url, const std::string& user, const std::string& password);
    // Non-zero while the session is alive.
    int CheckConnection();
    bool IsVCenterConnection();
    int Disconnect();
    std::string GetLastErrorString();

    // ---- custom fields, networks, logs, counters, versions ----
    // The value of a custom field of a machine; a field that is defined but
    // not set on the machine answers the empty text.
    int GetCustomField(const std::string& vmName, const std::string& vmGuid, std::string field, std::string& value);
    // Sets a custom field of a machine, defining the field when needed.
    int SetCustomField(const std::string& vmName, const std::string& vmGuid, const std::string& field,
                       const std::string& value);
    // The lines of one inquiry page of a storage device (by canonical name)
    // as the host sees it; a datastore, when given, must be backed by it.
    int GetPageInfoForExtent(const std::string& host, const std::string& datastore, const std::string& device,
                             int page, std::vector<std::string>& lines);
    // Adds or removes a virtual machine port group on a host.
    int AddVirtualNetwork(const std::string& network, const std::string& host);
    int RemoveVirtualNetwork(const std::string& network, const std::string& host);
    // Writes the server's (or a host's) log bundle, a gzip-compressed tar
    // file, into the local target folder.
    bool DownloadServerLogBundle(const std::string& target);
    bool DownloadHostLogBundle(const std::string& host, const std::string& target);
    // The latest `count` samples of a metric, oldest first (count <= 0: all).
    int GetPerformanceCountersForVM(const std::string& vmName, const std::string& vmGuid,
                                    VMInfoStructs::EPerformanceMetricType metric, int count,
                                    std::vector<long long>& values);
    bool GetMgmtVersionInfo(VMInfoStructs::SMgmtVersion& version);

private:
    // Starts a call: records it, applies injected delays and failures and
    // checks the session; false with the last error set otherwise.
    bool Begin(const char* method, const std::string& args, bool needsSession);
    bool Fail(const std::string& text);

    std::shared_ptr<VSphereSim::World> m_world;
    std::string m_strSession;
    std::string m_strServer;
    std::string m_strUser;
    bool m_bVCenter = false;
    std::string m_strFocus;
    std::string m_strApplication;
    long long m_llJobId = 0;
    int m_nMaxVersions = 0;
    int m_nDefaultMaxVersions = 0;
    unsigned long long m_ullLogFileSize = 0;
    unsigned long long m_ullDefaultLogFileSize = 0;
    std::mutex m_errorLock;
    std::map<std::thread::id, std::string> m_lastErrors;
};

}  // namespace VISDKCppBridge
