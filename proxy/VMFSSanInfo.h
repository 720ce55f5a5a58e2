// VMFSSanInfo: SAN discovery of VMFS datastores, done once per process. Declared with what the VMware object uses so far;
// its work is built with its own subsystem.
#pragma once

class VMFSSanInfo {
public:
    VMFSSanInfo();
    virtual ~VMFSSanInfo();
    VMFSSanInfo(const VMFSSanInfo&) = delete;
    VMFSSanInfo& operator=(const VMFSSanInfo&) = delete;
};
