// CVMWareCloudInfo: vCloud Director logins and owner information of a vCenter. Declared with what the VMware object uses so far;
// its work is built with its own subsystem.
#pragma once

class CVMWareCloudInfo {
public:
    CVMWareCloudInfo();
    virtual ~CVMWareCloudInfo();
    CVMWareCloudInfo(const CVMWareCloudInfo&) = delete;
    CVMWareCloudInfo& operator=(const CVMWareCloudInfo&) = delete;
};
