// CNFSMounter: NFS exports mounted on the proxy, so that the disk access
// layer reads the flat files of disks on NFS datastores directly. Each export
// is mounted at most once per process, in a folder of the process below the
// platform's mount root ("<root>/<pid>/<server>_<export>"), and shared by
// reference count; a mount that failed is not tried again in the process;
// mounts of processes that died are found by their pid folders and removed.
// The mount table is process-wide: every mounter shares it.
#pragma once

#include <string>
#include <vector>

#include "platform/log/EvDebug.h"

class CNFSMounter {
public:
    CNFSMounter();
    // The last mounter of the process runs Cleanup.
    virtual ~CNFSMounter();
    CNFSMounter(const CNFSMounter&) = delete;
    CNFSMounter& operator=(const CNFSMounter&) = delete;

    // nfsVersion: 300, 400 or 401. Mounts the export, or takes one more
    // reference to the process's mount of it; mountFolder gets its folder.
    bool Mount(const std::string& server, const std::string& exportPath, int nfsVersion, bool readOnly,
               std::string& mountFolder);
    // Drop one reference; the mount stays until Cleanup.
    void Unmount(const std::string& mountFolder);
    void Unmount(const std::string& server, const std::string& exportPath, int nfsVersion);
    // The file below the mount folder; empty when the relative path has a
    // ".." component (it would leave the export). Missing levels are logged.
    std::string GetFilePath(const std::string& mountFolder, const std::string& relativePath);
    // With at most one mounter alive: unmounts the mounts nobody references,
    // removes the process's pid folder and the mounts of dead processes.
    void Cleanup();
    void CleanupOrphanedMounts();
    // The platform's mount root; empty when none is available.
    std::string GetMountPointFolder();

    // The parts of the mount command, for the checks of the command line.
    static std::string GetNFSVersionString(int nfsVersion, const EvDebug& log);
    // The mount key, and server after the address translation of the
    // setting NFSAddressMap.
    std::string BuildNFSUrl(const std::string& server, const std::string& exportPath, int nfsVersion,
                            std::string& translatedServer);
    std::vector<std::string> GetNFSMountCommandString(const std::string& server, const std::string& exportPath,
                                                      const std::string& mountFolder, const std::string& version,
                                                      bool readOnly);

private:
    bool _Mount_Unix(const std::string& key, const std::string& server, const std::string& exportPath,
                     int nfsVersion, bool readOnly);
    void UnmountPath(const std::string& mountFolder);
    void UnmountPidPath(const std::string& root, const std::string& pidFolderName);
    void CleanupOrphanedMounts_Unix();
    void LoadNFSAddressMap(std::vector<std::pair<std::string, std::string>>& map);
    // The time-out program in front of a command, when a time-out is set.
    std::vector<std::string> TimeoutPrefix();
    bool RunCommand(const std::vector<std::string>& argv, std::string& errorText);

    EvDebug m_evDebug;
};

// The exported CleanupNFSMounter is declared in include/VMInfoExports.h.
