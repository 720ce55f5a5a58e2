// The kit's configuration file "VixDiskLib.cfg", shared by every process and
// every kit version on the proxy.
#include "disk/VMDiskInfo.h"
#include "platform/base/ZxException.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/file/FXFile.h"
#include "vmware/VMwareUtils.h"
#include "vmware/config/VMXFile.h"

namespace {
const char kNoNfcSessionKey[] = "vixDiskLib.transport.hotadd.NoNfcSession";
}

bool CVMDiskInfo::InitVDDKConfigFile(const std::string& configFile) {
    try {
        // Held from the load to the save, so processes never interleave
        // their updates; the save replaces the file whole (temporary file
        // and rename), so a kit never reads it half written.
        FXNamedMutex mutex("InitVDDKConfigFile");
        auto_lock hold(&mutex, true);

        VMXFile document;
        if (FXFile::DoesFileExist(configFile)) document.LoadFile(configFile, false);

        bool changed = false;
        if (!m_sProxyVMGuid.empty() && c_vddkVersion > 651) {
            unsigned int noNfcSession = 0;
            if (VMwareUtils::IsVMwareOnCloud(m_sServer)) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Auto enabling '%s' for VMC", kNoNfcSessionKey);
                noNfcSession = 1;
            } else if (c_vddkVersion > 699) {
                noNfcSession = 1;
            }
            ZXPlatformInfo().getNumber("VirtualServer", kNoNfcSessionKey, &noNfcSession);
            changed |= document.UpdateValue(kNoNfcSessionKey, std::to_string(noNfcSession));
        }
        if (!c_vddkTempDir.empty()) changed |= document.UpdateValue("tmpDirectory", c_vddkTempDir);
        changed |= document.UpdateValue("vixDiskLib.phoneHome.EnablePhoneHome", "1");
        changed |= document.UpdateValue("vixDiskLib.phoneHome.ProductName", "ventrik");
        changed |= document.UpdateValue("vixDiskLib.phoneHome.ProductVersion",
                                        ZXPlatformInfo().getString("", "sProductVersion", std::string()));
        if (changed && !document.SaveFile(configFile, false)) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to save VDDK config file [%s]", configFile.c_str());
            return false;
        }
        return true;
    } catch (const ZxException& e) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ZxException: %s", e.what());
    } catch (...) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "UnHandled Exception");
    }
    return false;
}
