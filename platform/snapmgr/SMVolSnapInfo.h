// Request and answer record of the snapshot manager's volume queries: which
// snapshot job or archive file is asked about, how, and the volumes it
// answers.
#pragma once

#include <string>
#include <vector>

// One snapshot volume: set by the requester (archive file, copy, deployment
// cell), filled by the snapshot manager (source, identity, mount state).
class SMVolumeInfo {
public:
    void setArchFileId(unsigned long long id) { m_ullArchFileId = id; }
    void setCopyId(unsigned int id) { m_nCopyId = id; }
    void setZenfoldId(unsigned int id) { m_nZenfoldId = id; }
    void setSourcePath(const std::string& path) { m_strSourcePath = path; }
    void setSMVolumeId(unsigned int id) { m_nSMVolumeId = id; }
    void setSourceGUID(const std::string& guid) { m_strSourceGUID = guid; }
    void setSourceDevice(const std::string& device) { m_strSourceDevice = device; }
    void setAppId(unsigned int id) { m_nAppId = id; }
    void setAppTypeId(unsigned int id) { m_nAppTypeId = id; }
    void setMountDevice(const std::string& device) { m_strMountDevice = device; }
    void setMountStatus(int status) { m_nMountStatus = status; }
    void setMountVolumeId(unsigned int id) { m_nMountVolumeId = id; }

    unsigned long long getArchFileId() const { return m_ullArchFileId; }
    unsigned int getCopyId() const { return m_nCopyId; }
    unsigned int getZenfoldId() const { return m_nZenfoldId; }
    const std::string& getSourcePath() const { return m_strSourcePath; }
    unsigned int getSMVolumeId() const { return m_nSMVolumeId; }
    const std::string& getSourceGUID() const { return m_strSourceGUID; }
    const std::string& getSourceDevice() const { return m_strSourceDevice; }
    unsigned int getAppId() const { return m_nAppId; }
    unsigned int getAppTypeId() const { return m_nAppTypeId; }
    const std::string& getMountDevice() const { return m_strMountDevice; }
    int getMountStatus() const { return m_nMountStatus; }
    unsigned int getMountVolumeId() const { return m_nMountVolumeId; }

private:
    unsigned long long m_ullArchFileId = 0;
    unsigned int m_nCopyId = 0;
    unsigned int m_nZenfoldId = 0;
    std::string m_strSourcePath;
    unsigned int m_nSMVolumeId = 0;
    std::string m_strSourceGUID;
    std::string m_strSourceDevice;
    unsigned int m_nAppId = 0;
    unsigned int m_nAppTypeId = 0;
    std::string m_strMountDevice;
    int m_nMountStatus = 0;
    unsigned int m_nMountVolumeId = 0;
};

class SMVolSnapInfo {
public:
    SMVolSnapInfo() = default;
    SMVolSnapInfo(const SMVolSnapInfo&) = default;
    SMVolSnapInfo& operator=(const SMVolSnapInfo&) = default;
    ~SMVolSnapInfo() = default;

    // Back to an empty request; the snapshot job id takes the given value.
    void reset(unsigned long long snapJobId) { *this = SMVolSnapInfo(); m_ullSnapJobId = snapJobId; }

    void setSnapJobId(unsigned long long id) { m_ullSnapJobId = id; }
    void setArchFileId(unsigned long long id) { m_ullArchFileId = id; }
    void setCopyParam(unsigned int copy) { m_nCopyParam = copy; }
    // 1: the copy parameter names a copy; 2: it is a copy precedence.
    void setCopyParamType(int type) { m_nCopyParamType = type; }
    // Adds a volume to the request; with asRequest set it is one of the
    // volumes asked about (the answer's volumes replace the list).
    void addVolume(const SMVolumeInfo& volume, bool asRequest) {
        m_vecVolumes.push_back(volume);
        if (asRequest) ++m_nRequestVolumes;
    }
    void setSnapActionFlags(unsigned int flags) { m_nSnapActionFlags = flags; }
    void setRetrieveValidFlags(unsigned int flags) { m_nRetrieveValidFlags = flags; }
    void setZenfoldId(unsigned int id) { m_nZenfoldId = id; }
    void setJobId(int id) { m_nJobId = id; }

    unsigned long long getSnapJobId() const { return m_ullSnapJobId; }
    unsigned long long getArchFileId() const { return m_ullArchFileId; }
    unsigned int getCopyParam() const { return m_nCopyParam; }
    int getCopyParamType() const { return m_nCopyParamType; }
    unsigned int getSnapActionFlags() const { return m_nSnapActionFlags; }
    unsigned int getRetrieveValidFlags() const { return m_nRetrieveValidFlags; }
    unsigned int getZenfoldId() const { return m_nZenfoldId; }
    int getJobId() const { return m_nJobId; }
    size_t getRequestVolumeCount() const { return m_nRequestVolumes; }

    const std::vector<SMVolumeInfo>& getVolumes() const { return m_vecVolumes; }
    std::vector<SMVolumeInfo>& getVolumes() { return m_vecVolumes; }

private:
    unsigned long long m_ullSnapJobId = 0;
    unsigned long long m_ullArchFileId = 0;
    unsigned int m_nCopyParam = 0;
    int m_nCopyParamType = 0;
    unsigned int m_nSnapActionFlags = 0;
    unsigned int m_nRetrieveValidFlags = 0;
    unsigned int m_nZenfoldId = 0;
    int m_nJobId = 0;
    size_t m_nRequestVolumes = 0;
    std::vector<SMVolumeInfo> m_vecVolumes;
};
