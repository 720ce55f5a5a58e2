/*
 * Sets up the storage arrays and the backup system for the process, each in its own subfolder.
 * Both folders are made before either service is installed, so a folder failure leaves the
 * installed services as they were.
 */
#include "platform/array/ArrayStandIns.h"

#include <filesystem>
#include <system_error>

#include "platform/armgr/BackupSystemSim.h"
#include "platform/array/SnapArray.h"

namespace ArraySim {

bool InstallArrayStandIns(std::shared_ptr<VSphereSim::World> world, const std::string& folder, std::string& error) {
    const std::string arrays = folder + "/array", nodes = folder + "/backup-system";
    for (const std::string& made : {arrays, nodes}) {
        std::error_code ec;
        std::filesystem::create_directories(made, ec);
        if (ec) {
            error = "cannot create [" + made + "]: " + ec.message();
            return false;
        }
    }
    // FileDevices is passed explicitly because SnapArray turns a null device pointer into real
    // loop devices.
    SnapArray::Install(std::move(world), arrays, std::unique_ptr<IArrayDevices>(new FileDevices()));
    BackupSim::BackupSystemSim::Install(nodes);
    return true;
}

void UninstallArrayStandIns() {
    ZXSnapClientAPI::SetManager(nullptr);
    BackupSim::BackupSystemSim::Uninstall();
}

}  // namespace ArraySim
