// The clean-up that the sibling library "VMRemoteCleanup.dll" does after a
// restore's snapshot datastores, and the machines registered from them,
// before the snapshot goes away. The library is a separate component of the
// agent; it is loaded from the agent's home folder for each call.
#pragma once

#include <string>

// What one call of the library is about.
enum zxsPM_LiveBrowseRemoteOps {
    zxsPM_LiveBrowseRemoteOps_Datastore = 3,  // a datastore: GUID and machine name empty
    zxsPM_LiveBrowseRemoteOps_VM = 4,         // one machine on the datastore
};

// The library's entry, exported under its plain name "ExecuteRemoteVMCleanup".
typedef void (*PFN_ExecuteRemoteVMCleanup)(std::string datastore, std::string vmGuid, std::string vmName,
                                            zxsPM_LiveBrowseRemoteOps op);

extern const char* const c_szRemoteCleanupLibrary;
extern const char* const c_szRemoteCleanupEntry;

// Loads the library, calls its entry with copies of the texts and unloads
// it; a library or entry that is missing only logs.
void CallExecuteRemoteVMCleanup(const std::string& datastore, const std::string& vmGuid, const std::string& vmName,
                                zxsPM_LiveBrowseRemoteOps op);
