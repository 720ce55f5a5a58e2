// CDiskMapper: device nodes of disks attached to the proxy. Declared with what the VMware object uses so far;
// its work is built with its own subsystem.
#pragma once

class CDiskMapper {
public:
    CDiskMapper();
    virtual ~CDiskMapper();
    CDiskMapper(const CDiskMapper&) = delete;
    CDiskMapper& operator=(const CDiskMapper&) = delete;
};
