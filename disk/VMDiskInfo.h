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
    // Chooses the disk kit version for the connected server's API version
    // number ((major * 10 + minor) * 10 + update): 701 above 700, 700 for
    // 700, 673 from 650 to 699, none (0) below.
    static void DetectVDDKVersionFromConnection(int apiVersion);
    // The version chosen last (0: none).
    static int GetChosenVDDKVersion();
};
