// A vCloud helper logged in to a simulated vCloud Director: the login of
// the helper is not built yet, so the test hands it its bridge.
#pragma once

#include <memory>
#include <string>

#include "platform/vcloud/VCloudDirectorSim.h"
#include "platform/vcloud/VCloudSDKCppBridge.h"
#include "vcloud/VMWareCloudInfo.h"

namespace ZxTest {

class ConnectedCloud : public CVMWareCloudInfo {
public:
    ConnectedCloud(std::shared_ptr<VCloudSim::Director> director, const std::string& vcenter) {
        m_pBridge.reset(new vCloudSDKCppBridge::CVCloudSDKCppBridge(std::move(director)));
        m_bConnected = true;
        m_strVCenterName = vcenter;
    }
};

}  // namespace ZxTest
