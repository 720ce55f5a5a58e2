// Client of the backup store's file server, which presents backed-up data
// as NFS exports. The client reaches the server installed in the process
// under the server name it was made with (or that name's host part); with
// none every request fails.
//
// PxfsServer is a small in-process server: it starts, keeps exports with
// their reference counts, backs each export with a local folder and tells a
// listener when an export appears or goes. Tests make failures and read the
// requests it recorded. The server key is checked, never recorded or shown.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/CWqError.h"

namespace Pxfs {

class PxfsServer;

class PxfsConfigClient {
public:
    // logger and flags are the in-house library's; unused here.
    PxfsConfigClient(const std::string& serverName, unsigned long long serverKey, void* logger, int flags);

    CWqError StartPxfsServer();
    // Exports the item at the point in time to the addresses (joined by
    // ","). exportName is a wish on the way in (empty: the server's choice)
    // and the NFS path of the share on the way out; accessPath is the
    // server's own path of the export.
    CWqError CreatePxfsVMWareExport(unsigned long long item, unsigned int pointInTime, unsigned int copyNumber,
                                    const std::string& addressList, const std::string& serverName,
                                    unsigned long long serverKey, unsigned int& exportHandle,
                                    std::string& exportName, std::string& accessPath);
    // Drops this user's reference; lastReference tells whether it was the
    // last one.
    CWqError PreparePxfsVMWareExportForDelete(unsigned long long item, unsigned int pointInTime,
                                              unsigned int copyNumber, const std::string& addressList,
                                              const std::string& exportName, const std::string& accessPath,
                                              unsigned int& exportHandle, bool& lastReference);
    // Withdraws the export once no reference is left; with references left
    // it stays.
    CWqError DeletePxfsVMWareExport(unsigned long long item, unsigned int pointInTime, unsigned int copyNumber,
                                    const std::string& addressList, const std::string& exportName,
                                    const std::string& accessPath, unsigned int exportHandle);
    // Asks the server to bring a folder or file of the export (a machine's
    // folder by its GUID) into its cache, the disk data too when dataFlag is
    // set. 0 on success, else the server's result code.
    int PrefetchPxfsVMWareExport(unsigned int exportHandle, const std::string& exportName,
                                 const std::string& accessPath, const std::string& target, bool dataFlag);
    // Links the machine's folder (by GUID) under its final name on the
    // server. 0 on success, else the server's result code.
    int CreateLink(const std::string& exportName, const std::string& accessPath, const std::string& vmGuid,
                   const std::string& vmName);

    // Installs a server under its host name (null server: removes it).
    static void InstallServer(const std::string& name, std::shared_ptr<PxfsServer> server);
    static std::shared_ptr<PxfsServer> FindServer(const std::string& name);

private:
    CWqError NoServer() const;

    std::string m_strServerName;
    unsigned long long m_nServerKey;
    std::shared_ptr<PxfsServer> m_server;
};

// Error codes of the server (the low bits of CWqError codes).
enum : int {
    kPxfsErrorStartOtherNfs = -12,  // another NFS service holds the port
    kPxfsErrorStartNoRpc = -11,     // no RPC service
    kPxfsErrorUnknownExport = 30,
    kPxfsErrorRefused = 87,
};

class PxfsServer {
public:
    // root: an existing local folder under which each export gets a folder.
    PxfsServer(const std::string& hostName, unsigned long long serverKey, const std::string& root);

    struct Export {
        std::string strName;        // NFS path, "/<name>"
        std::string strAccessPath;  // server side
        std::string strFolder;      // local folder with the export's files
        std::string strAddresses;   // the clients allowed, as last given
        unsigned int nHandle = 0;
        int nReferences = 0;
    };
    struct Request {
        std::string strOperation;  // "start", "create", "prepare", "delete", "prefetch", "link"
        unsigned long long nItem = 0;
        unsigned int nPointInTime = 0;
        std::string strAddresses;
        std::string strExportName;
        std::string strTarget;  // prefetch: folder or file; link: "<guid>=<name>"
        bool bDataFlag = false;  // prefetch of disk data
    };

    const std::string& HostName() const { return m_strHostName; }
    // Addresses the server answers on (vsSim::GetRemoteIpList).
    std::vector<std::string> Addresses() const;
    void SetAddresses(const std::vector<std::string>& addresses);
    // Called with the export whenever one appears (true) or is withdrawn.
    void SetExportListener(std::function<void(const Export&, bool present)> listener);
    // Keeps the exports with their handles and references, and whether the
    // server runs, in that file, read and written under a lock of the file
    // by every request: processes forked with this server then share one
    // server, as the processes of a proxy share the backup store's.
    // Requests, injected failures and the listener stay with each process.
    void ShareStateInFile(const std::string& path);
    // The next `times` requests of the operation fail with the code and text.
    void FailRequest(const std::string& operation, int code, const std::string& text, int times = 1);
    std::vector<Request> Requests() const;
    bool FindExport(const std::string& name, Export& out) const;
    size_t ExportCount() const;
    bool Started() const;

    CWqError Start();
    CWqError Create(unsigned long long item, unsigned int pointInTime, const std::string& addresses,
                    unsigned long long key, unsigned int& handle, std::string& name, std::string& accessPath);
    CWqError Prepare(unsigned long long item, unsigned int pointInTime, const std::string& addresses,
                     const std::string& name, unsigned int& handle, bool& lastReference);
    CWqError Delete(unsigned long long item, unsigned int pointInTime, const std::string& addresses,
                    const std::string& name, unsigned int handle);
    // Both answer 0 or the code of an injected failure (FailRequest with
    // "prefetch" or "link"); an unknown export or handle answers 30.
    int Prefetch(unsigned int handle, const std::string& name, const std::string& target, bool dataFlag);
    int Link(const std::string& name, const std::string& vmGuid, const std::string& vmName);

private:
    bool Injected(const std::string& operation, CWqError& error);
    void Record(const char* operation, unsigned long long item, unsigned int pointInTime, const std::string& addresses,
                const std::string& name);
    static std::string Normalised(const std::string& name);
    // Holds the state file for one request: loads it, saves it at the end.
    class SharedState;

    mutable std::mutex m_lock;
    std::string m_strHostName;
    unsigned long long m_nKey;
    std::string m_strRoot;
    bool m_bStarted = false;
    unsigned int m_nNextHandle = 1;
    std::vector<std::string> m_addresses;
    std::map<std::string, Export> m_exports;  // by NFS path
    std::function<void(const Export&, bool)> m_listener;
    struct Failure {
        int code;
        std::string text;
        int times;
    };
    std::map<std::string, Failure> m_failures;
    std::vector<Request> m_requests;
    std::string m_strStateFile;
};

}  // namespace Pxfs

namespace vsSim {
// Addresses configured on the backup store's file server of that host
// name; 0 on success.
int GetRemoteIpList(const std::string& host, std::vector<std::string>& addresses);
}  // namespace vsSim
