// The disk library's exported functions: initialisation, connections, access
// preparation and clean-up, error texts and connect-parameter records.
// Disk handles are in KitDisks.cpp.
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/vddk/KitState.h"

using namespace ZxVddkSim;

// Starts and ends the simulated disk library and keeps its connections, checking log-ins against
// the servers, accounts and sessions a test has set in the Kit. Calls with arguments worth reading
// back record them first, then pass EnterCall, which may answer with an error, and only then look
// at the arguments and do their work. Connect needs an earlier successful initialisation; it makes
// a record owned by the Kit, whose address is the caller's handle until Disconnect deletes it.
// Connect-parameter records are likewise tracked by address, so that one from elsewhere is noticed
// and not freed.
ZXVDDK_EXPORT VixDiskLib_InitEx_t VixDiskLib_InitEx;
ZXVDDK_EXPORT VixDiskLib_Init_t VixDiskLib_Init;
ZXVDDK_EXPORT VixDiskLib_Exit_t VixDiskLib_Exit;
ZXVDDK_EXPORT VixDiskLib_ListTransportModes_t VixDiskLib_ListTransportModes;
ZXVDDK_EXPORT VixDiskLib_Cleanup_t VixDiskLib_Cleanup;
ZXVDDK_EXPORT VixDiskLib_Connect_t VixDiskLib_Connect;
ZXVDDK_EXPORT VixDiskLib_ConnectEx_t VixDiskLib_ConnectEx;
ZXVDDK_EXPORT VixDiskLib_Disconnect_t VixDiskLib_Disconnect;
ZXVDDK_EXPORT VixDiskLib_PrepareForAccess_t VixDiskLib_PrepareForAccess;
ZXVDDK_EXPORT VixDiskLib_EndAccess_t VixDiskLib_EndAccess;
ZXVDDK_EXPORT VixDiskLib_GetErrorText_t VixDiskLib_GetErrorText;
ZXVDDK_EXPORT VixDiskLib_FreeErrorText_t VixDiskLib_FreeErrorText;
ZXVDDK_EXPORT VixDiskLib_GetConnectParams_t VixDiskLib_GetConnectParams;
ZXVDDK_EXPORT VixDiskLib_FreeConnectParams_t VixDiskLib_FreeConnectParams;
ZXVDDK_EXPORT VixDiskLib_AllocateConnectParams_t VixDiskLib_AllocateConnectParams;

namespace {

// One constant text for the life of the process; callers of ListTransportModes get this pointer
// and must not free it.
const char* const kTransportModes = "file:san:hotadd:nbdssl:nbd";

std::string Text(const char* value) { return value ? value : ""; }

// The connect parameters as tests read them back; secrets only as "given".
std::string DescribeParams(const VixDiskLibConnectParams* params) {
    std::ostringstream out;
    // No parameters, no server name and an empty one all mean a local connection, the same test
    // Connect makes through its server text.
    bool local = !params || !params->serverName || !*params->serverName;
    out << "local=" << (local ? 1 : 0) << "\n";
    if (!params) return out.str();
    out << "vmxSpec=" << Text(params->vmxSpec) << "\nserverName=" << Text(params->serverName)
        << "\nthumbPrint=" << Text(params->thumbPrint) << "\ncredType=" << params->credType << "\n";
    // The credential type decides which member of creds is read. A cookie or key counts as given
    // when it is not null, a password only when it also is not empty.
    if (params->credType == ZXVDDK_CRED_SESSION_ID) {
        out << "userName=" << Text(params->creds.sessionId.userName)
            << "\ncookie=" << (params->creds.sessionId.cookie ? "given" : "none")
            << "\nkey=" << (params->creds.sessionId.key ? "given" : "none") << "\n";
    } else {
        out << "userName=" << Text(params->creds.uid.userName)
            << "\npassword=" << (params->creds.uid.password && *params->creds.uid.password ? "given" : "none")
            << "\n";
    }
    out << "port=" << params->port << "\nnfcHostPort=" << params->nfcHostPort << "\n";
    return out.str();
}

VixError InitKit(const char* call, uint32_t major, uint32_t minor, VixDiskLibGenericLogFunc* log,
                 VixDiskLibGenericLogFunc* warn, VixDiskLibGenericLogFunc* panic, const char* libDir,
                 const char* configFile) {
    std::ostringstream text;
    // Callbacks are reported as 3 only when all of them are given; with one missing the line reads
    // 0.
    text << "major=" << major << "\nminor=" << minor << "\nlibDir=" << Text(libDir)
         << "\nconfigFile=" << Text(configFile) << "\ncallbacks=" << (log && warn && panic ? 3 : 0) << "\n";
    // Recorded ahead of EnterCall, so the arguments can be read back even when the call is
    // answered with an error.
    RecordCall(call, text.str());
    VixError err = EnterCall(call);
    if (err != ZXVDDK_OK) return err;
    Kit& kit = Kit::Get();
    // Set only after EnterCall agreed: a failed initialisation leaves the earlier callbacks and
    // the initialised flag as they were.
    kit.logFunc = log;
    kit.warnFunc = warn;
    kit.panicFunc = panic;
    {
        std::lock_guard<std::mutex> hold(kit.mutex);
        kit.bInitialised = true;
    }
    // Comes after the callbacks are set, so that the new ones get it, and outside the mutex, so
    // that a callback may itself use the control functions.
    Log(1, "Disk library %u.%u initialised, libDir %s\n", major, minor, libDir ? libDir : "(none)");
    return ZXVDDK_OK;
}

// Credentials are compared here and nowhere kept: the connection records the
// user only.
VixError CheckCredentials(const VixDiskLibConnectParams* params, std::string& user) {
    // Needs params and its server name to be non-null; both callers come here only with a
    // non-empty server. The user is filled in on success alone.
    Kit& kit = Kit::Get();
    std::lock_guard<std::mutex> hold(kit.mutex);
    // An empty server list accepts any name, so a test that does not care about servers need not
    // add one.
    if (!kit.servers.empty() && !kit.servers.count(params->serverName)) return ZXVDDKSIM_E_HOST_UNKNOWN;
    if (params->credType == ZXVDDK_CRED_UID) {
        const VixDiskLibUidPasswdCreds& uid = params->creds.uid;
        if (!uid.userName || !uid.password) return ZXVDDKSIM_E_HOST_AUTH;
        // The whole list is searched, because one user may have several accounts with different
        // passwords. An unknown user and a wrong password give the same error.
        for (const auto& account : kit.accounts)
            if (account.first == uid.userName && account.second == uid.password) {
                user = uid.userName;
                return ZXVDDK_OK;
            }
        return ZXVDDKSIM_E_HOST_AUTH;
    }
    if (params->credType == ZXVDDK_CRED_SESSION_ID) {
        const VixDiskLibSessionIdCreds& session = params->creds.sessionId;
        if (!session.cookie) return ZXVDDKSIM_E_HOST_AUTH;
        auto it = kit.sessions.find(session.cookie);
        // The cookie alone finds the session; the user name is compared only when given. For a
        // session of "ann", a null name logs in as "ann", while "bob" is refused.
        if (it == kit.sessions.end() || (session.userName && it->second != session.userName))
            return ZXVDDKSIM_E_HOST_AUTH;
        user = it->second;
        return ZXVDDK_OK;
    }
    // Any other credential type is a wrong argument and not a failed log-in.
    return ZXVDDK_E_INVALID_ARG;
}

VixError Connect(const char* call, const VixDiskLibConnectParams* params, VixDiskLibBool readOnly,
                 const char* snapshotRef, const char* transportModes, VixDiskLibConnection* connection) {
    // Both connect functions end here under their own name, so counters, scripts and recorded
    // calls tell them apart. The plain one passes no snapshot, no modes and read-write.
    std::string text = DescribeParams(params);
    text += "readOnly=" + std::to_string(readOnly ? 1 : 0) + "\nsnapshotRef=" + Text(snapshotRef) +
            "\ntransportModes=" + Text(transportModes) + "\n";
    RecordCall(call, text);
    std::string server = params && params->serverName ? params->serverName : "";
    VixError err = EnterCall(call, server);
    if (err != ZXVDDK_OK) return err;
    if (!connection) return ZXVDDK_E_INVALID_ARG;
    Kit& kit = Kit::Get();
    {
        // Held just for this look: CheckCredentials takes the same mutex below and would otherwise
        // wait for its own thread.
        std::lock_guard<std::mutex> hold(kit.mutex);
        if (!kit.bInitialised) return ZXVDDKSIM_E_NOT_INITIALIZED;
    }
    // Owned here until it is registered, so the error returns below free it.
    auto conn = std::make_unique<ZxVixDiskLibConnectionRec>();
    // A local connection skips the credentials altogether and keeps the record's defaults for
    // locality, server and VM.
    if (!server.empty()) {
        err = CheckCredentials(params, conn->strUser);
        if (err != ZXVDDK_OK) {
            Log(0, "Cannot connect to %s: %s\n", server.c_str(), ErrorText(err));
            return err;
        }
        conn->bLocal = false;
        conn->strServer = server;
        conn->strVmxSpec = Text(params->vmxSpec);
    }
    conn->strSnapshotRef = Text(snapshotRef);
    conn->strTransportModes = Text(transportModes);
    conn->bReadOnly = readOnly != 0;
    std::lock_guard<std::mutex> hold(kit.mutex);
    *connection = conn.get();
    // Ownership passes to the Kit with the release; from here on only Disconnect, which finds the
    // address in this set, deletes the record in this code.
    kit.connections.insert(conn.release());
    return ZXVDDK_OK;
}

// Cleanup, PrepareForAccess and EndAccess: the server is asked, nothing local.
VixError ServerCall(const char* call, const VixDiskLibConnectParams* params, const char* identity) {
    std::string server = params && params->serverName ? params->serverName : "";
    std::string text = "vmxSpec=" + Text(params ? params->vmxSpec : nullptr) + "\nserverName=" + server +
                       "\nidentity=" + Text(identity) + "\n";
    // The texts are built to stand null parameters, which are refused only after the call is
    // recorded and has passed EnterCall.
    RecordCall(call, text);
    VixError err = EnterCall(call, server);
    if (err != ZXVDDK_OK) return err;
    if (!params) return ZXVDDK_E_INVALID_ARG;
    std::string user;
    // Without a server there is nobody to log in to and the call succeeds. The user found is
    // dropped, since no connection is made.
    if (!server.empty()) err = CheckCredentials(params, user);
    return err;
}

}  // namespace

VixError VixDiskLib_InitEx(uint32_t majorVersion, uint32_t minorVersion, VixDiskLibGenericLogFunc* log,
                           VixDiskLibGenericLogFunc* warn, VixDiskLibGenericLogFunc* panic, const char* libDir,
                           const char* configFile) {
    return InitKit("VixDiskLib_InitEx", majorVersion, minorVersion, log, warn, panic, libDir, configFile);
}

VixError VixDiskLib_Init(uint32_t majorVersion, uint32_t minorVersion, VixDiskLibGenericLogFunc* log,
                         VixDiskLibGenericLogFunc* warn, VixDiskLibGenericLogFunc* panic, const char* libDir) {
    return InitKit("VixDiskLib_Init", majorVersion, minorVersion, log, warn, panic, libDir, nullptr);
}

void VixDiskLib_Exit(void) {
    Count("VixDiskLib_Exit");
    // Logged while the callbacks are still set; after the next lines there is none to take it.
    // Open connections and disks are left alone.
    Log(1, "Disk library exits\n");
    Kit& kit = Kit::Get();
    kit.logFunc = kit.warnFunc = kit.panicFunc = nullptr;
    std::lock_guard<std::mutex> hold(kit.mutex);
    kit.bInitialised = false;
}

const char* VixDiskLib_ListTransportModes(void) {
    Count("VixDiskLib_ListTransportModes");
    return kTransportModes;
}

VixError VixDiskLib_Cleanup(const VixDiskLibConnectParams* connectParams, uint32_t* numCleanedUp,
                            uint32_t* numRemaining) {
    VixError err = ServerCall("VixDiskLib_Cleanup", connectParams, nullptr);
    if (err != ZXVDDK_OK) return err;
    Kit& kit = Kit::Get();
    std::lock_guard<std::mutex> hold(kit.mutex);
    // Either pointer may be null when the caller does not want that number. After an error neither
    // is written.
    if (numCleanedUp) *numCleanedUp = kit.nCleanedUp;
    if (numRemaining) *numRemaining = kit.nRemaining;
    return ZXVDDK_OK;
}

VixError VixDiskLib_Connect(const VixDiskLibConnectParams* connectParams, VixDiskLibConnection* connection) {
    return Connect("VixDiskLib_Connect", connectParams, 0, nullptr, nullptr, connection);
}

VixError VixDiskLib_ConnectEx(const VixDiskLibConnectParams* connectParams, VixDiskLibBool readOnly,
                              const char* snapshotRef, const char* transportModes,
                              VixDiskLibConnection* connection) {
    return Connect("VixDiskLib_ConnectEx", connectParams, readOnly, snapshotRef, transportModes, connection);
}

VixError VixDiskLib_Disconnect(VixDiskLibConnection connection) {
    VixError err = EnterCall("VixDiskLib_Disconnect");
    if (err != ZXVDDK_OK) return err;
    Kit& kit = Kit::Get();
    std::lock_guard<std::mutex> hold(kit.mutex);
    // The address is looked up before it is used, so an unknown handle or one already disconnected
    // is never dereferenced or deleted. Open disks stay usable: they copied the server name and
    // read-only setting when they were opened.
    if (!kit.connections.erase(connection)) return ZXVDDKSIM_E_INVALID_HANDLE;
    delete connection;
    return ZXVDDK_OK;
}

VixError VixDiskLib_PrepareForAccess(const VixDiskLibConnectParams* connectParams, const char* identity) {
    return ServerCall("VixDiskLib_PrepareForAccess", connectParams, identity);
}

VixError VixDiskLib_EndAccess(const VixDiskLibConnectParams* connectParams, const char* identity) {
    return ServerCall("VixDiskLib_EndAccess", connectParams, identity);
}

char* VixDiskLib_GetErrorText(VixError err, const char* /*locale*/) {
    if (EnterCall("VixDiskLib_GetErrorText") != ZXVDDK_OK) return nullptr;
    // A fresh copy owned by the caller, to be given back through FreeErrorText, which matches
    // strdup with free. A scripted failure of this call shows as null.
    return strdup(ErrorText(err));
}

void VixDiskLib_FreeErrorText(char* errMsg) {
    Count("VixDiskLib_FreeErrorText");
    free(errMsg);
}

// Leaves the caller's pointer unwritten, so it must not be read or freed after this answer.
VixError VixDiskLib_GetConnectParams(VixDiskLibConnection, VixDiskLibConnectParams**) {
    Count("VixDiskLib_GetConnectParams");
    Log(0, "VixDiskLib_GetConnectParams is not supported by this disk library\n");
    return ZXVDDKSIM_E_NOT_SUPPORTED;
}

// Releases the record only; the texts it points at belong to the caller.
void VixDiskLib_FreeConnectParams(VixDiskLibConnectParams* connectParams) {
    Count("VixDiskLib_FreeConnectParams");
    if (!connectParams) return;
    Kit& kit = Kit::Get();
    {
        std::lock_guard<std::mutex> hold(kit.mutex);
        // Erased before it is freed: the other way round, another thread could be given the same
        // address by calloc and register it, and this erase would drop the new record. A record
        // freed twice is found missing here and counts as foreign.
        if (!kit.allocatedParams.erase(connectParams)) {
            kit.CountLocked("foreignParamsFreed");
            // Null marks the foreign record, so that the message is logged after the mutex is let
            // go.
            connectParams = nullptr;
        }
    }
    if (!connectParams) {
        Log(0, "VixDiskLib_FreeConnectParams: the record was not allocated by this library\n");
        return;
    }
    free(connectParams);
}

VixDiskLibConnectParams* VixDiskLib_AllocateConnectParams(void) {
    Count("VixDiskLib_AllocateConnectParams");
    // Zeroed, so every text starts as null, and a record passed on unfilled describes a local
    // connection.
    auto* params = static_cast<VixDiskLibConnectParams*>(calloc(1, sizeof(VixDiskLibConnectParams)));
    if (!params) return nullptr;
    Kit& kit = Kit::Get();
    std::lock_guard<std::mutex> hold(kit.mutex);
    kit.allocatedParams.insert(params);
    return params;
}
