// ZxSysfs: the block devices of the proxy as sysfs lists them, before and
// after a disk is attached, so that the attach can tell which device is new.
// Both roots can be moved (tests point them at a tree of their own).
#pragma once

#include <list>
#include <string>
#include <vector>

#include "platform/log/EvDebug.h"

class ZxSysfs {
public:
    explicit ZxSysfs(const std::string& sysBlockRoot = "/sys/block", const std::string& devRoot = "/dev");
    virtual ~ZxSysfs();

    // Refresh the pre-attach and the post-attach list.
    bool fillCurrBlockDevList();
    bool fillNewBlockDevList();
    // The devices of the post-attach list that the pre-attach list lacks,
    // sorted; false when there are none or a list is empty.
    bool getNewDeviceName(std::list<std::string>& out);
    // Size in bytes of a block device; size stays 0 when it cannot be read.
    bool getDeviceSize(const std::string& device, unsigned long long& size);
    // The device whose serial starts with the first 20 characters of id.
    bool getDevicePathFromId(const std::string& id, std::string& device);

    void SetRoots(const std::string& sysBlockRoot, const std::string& devRoot);
    const std::string& SysBlockRoot() const { return m_strSysBlockRoot; }

    // Length of a disk serial as the hypervisor sets it.
    static const size_t c_nSerialLength = 20;

private:
    bool FillList(std::vector<std::string>& list);
    void LogList(const char* heading, const std::vector<std::string>& list) const;

    std::vector<std::string> m_currBlockDevList;
    std::vector<std::string> m_newBlockDevList;
    std::string m_strSysBlockRoot;
    std::string m_strDevRoot;
    EvDebug m_evDebug;
};
