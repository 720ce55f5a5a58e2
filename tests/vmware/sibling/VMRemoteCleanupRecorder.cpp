// A sibling clean-up library for tests: each call of its entry appends one
// line "op|datastore|guid|name" to the file "VMRemoteCleanup.calls" beside
// the library, so a test reads what the unmount handed over and in which
// order.
#include <dlfcn.h>

#include <fstream>
#include <string>

#include "vmware/snapmount/RemoteVMCleanup.h"

extern "C" __attribute__((visibility("default"))) void ExecuteRemoteVMCleanup(std::string datastore,
                                                                             std::string vmGuid, std::string vmName,
                                                                             zxsPM_LiveBrowseRemoteOps op) {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&ExecuteRemoteVMCleanup), &info) || !info.dli_fname) return;
    std::string path = info.dli_fname;
    path = path.substr(0, path.rfind('/') + 1) + "VMRemoteCleanup.calls";
    std::ofstream out(path, std::ios::app);
    out << static_cast<int>(op) << "|" << datastore << "|" << vmGuid << "|" << vmName << "\n";
}
