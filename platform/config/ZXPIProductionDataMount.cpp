// Stand-in of the platform's production-data-mount registration: the
// platform here keeps no record of the library and clean-up entry, it only
// reserves one folder per name below the home folder.
#include <cerrno>

#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/CWqDirectory.h"
#include "platform/log/EvDebug.h"

std::string ZXPI_Production::RegisterProductionDataMount(const std::string& name, const std::string& library,
                                                         const std::string& cleanupEntry) {
    EvDebug log("Platform");
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        log.Error(__PRETTY_FUNCTION__, "Invalid production data mount name [%s]", name.c_str());
        return std::string();
    }
    std::string folder = ZXPI_Base().getHomeDirectory() + "/ProductionDataMounts/" + name;
    CWqError err = CWqDirectory::Create(folder, true, 0700);
    if (err.IsError()) {
        log.Error(__PRETTY_FUNCTION__, "Cannot create the mount folder [%s] - %s", folder.c_str(),
                  err.AsString().c_str());
        return std::string();
    }
    log.DebugLvl(2, __PRETTY_FUNCTION__, "Mount folder [%s] of [%s] registered for [%s] in [%s]", folder.c_str(),
                 name.c_str(), cleanupEntry.c_str(), library.c_str());
    return folder;
}
