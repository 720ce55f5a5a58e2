// CVMDiskInfo: virtual disk access through the disk kit. Only what the
// VMware object needs so far is declared; the disk access itself is built
// with the disk layer.
#pragma once

class CVMDiskInfo {
public:
    CVMDiskInfo();
    virtual ~CVMDiskInfo();
    CVMDiskInfo(const CVMDiskInfo&) = delete;
    CVMDiskInfo& operator=(const CVMDiskInfo&) = delete;

    // Process start-up: the kit is loaded on first use, so nothing happens.
    static void Startup();
    // Ends the disk kit for the process.
    void Shutdown();
};
