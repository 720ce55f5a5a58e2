// VMFSSanInfo: SAN discovery of VMFS datastores, done once per process. Declared with what the VMware object uses so far;
// its work is built with its own subsystem.
#pragma once

#include <list>
#include <string>

class VMFSSanInfo {
public:
    VMFSSanInfo();
    virtual ~VMFSSanInfo();
    VMFSSanInfo(const VMFSSanInfo&) = delete;
    VMFSSanInfo& operator=(const VMFSSanInfo&) = delete;

    // What the VMware object asks of it (the discovery itself comes with its
    // own subsystem; until then it finds nothing and reports failure).
    virtual bool IsDiscovered();
    virtual bool Discovery();
    virtual bool GetFirstDatastore(std::string& name, std::string& uuid);
    virtual bool GetNextDatastore(std::string& name, std::string& uuid);
    virtual bool GetDatastoreDisks(const std::string& uuid, std::list<std::string>& disks, bool& flag, int& value);
};
