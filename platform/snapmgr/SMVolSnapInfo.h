// Request and answer record of the snapshot manager: which job, snapshot
// job or archive file is asked about and how, the volumes, their snapshots
// and the map between them, metadata, the engines of the serving arrays and
// the error of the last request.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "platform/snapmgr/SMRecords.h"

// Volume flag of an application-aware snapshot.
const unsigned int ZXSM_VOLUMEFLAGS_KELQ_KELQ_SNAP = 0x40000;
// Extended volume flag of a volume of an IndexingV2 job.
const unsigned long long ZXSM_VOLUMEFLAGS_EX_INDEXING_V2 = 0x100000000ULL;

// One snapshot volume: set by the requester (archive file, copy, deployment
// cell, mount target), filled by the snapshot manager (source, identity,
// mount state).
class SMVolumeInfo {
public:
    void reset() { *this = SMVolumeInfo(); }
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
    void setJobId(int id) { m_nJobId = id; }
    void setMasterJobId(unsigned long long id) { m_ullMasterJobId = id; }
    void setOriginClientId(unsigned int id) { m_nOriginClientId = id; }
    void setSourceClientId(unsigned int id) { m_nSourceClientId = id; }
    void setVolumeFlags(unsigned int flags) { m_nVolumeFlags = flags; }
    void setVolumeFlagsEx(unsigned long long flags) { m_ullVolumeFlagsEx = flags; }
    void setReserveField2(unsigned int value) { m_nReserveField2 = value; }
    void setReserveFieldStr(const std::string& text) { m_strReserveField = text; }
    void setMountHostId(unsigned int id) { m_nMountHostId = id; }
    // The snap-mount path text: where and with which account to mount.
    void setMountPath(const std::string& path) { m_strMountPath = path; }
    void setMountPathFlag(bool flag) { m_bMountPathFlag = flag; }
    void setDatastoreType(long long kind) { m_llDatastoreType = kind; }
    void setHypervisorType(int type) { m_nHypervisorType = type; }
    void setESXServerCredentials(const std::string& text) { m_strESXCredentials = text; }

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
    int getJobId() const { return m_nJobId; }
    unsigned long long getMasterJobId() const { return m_ullMasterJobId; }
    unsigned int getOriginClientId() const { return m_nOriginClientId; }
    unsigned int getSourceClientId() const { return m_nSourceClientId; }
    unsigned int getVolumeFlags() const { return m_nVolumeFlags; }
    unsigned long long getVolumeFlagsEx() const { return m_ullVolumeFlagsEx; }
    unsigned int getReserveField2() const { return m_nReserveField2; }
    const std::string& getReserveFieldStr() const { return m_strReserveField; }
    unsigned int getMountHostId() const { return m_nMountHostId; }
    const std::string& getMountPath() const { return m_strMountPath; }
    bool getMountPathFlag() const { return m_bMountPathFlag; }
    long long getDatastoreType() const { return m_llDatastoreType; }
    int getHypervisorType() const { return m_nHypervisorType; }
    const std::string& getESXServerCredentials() const { return m_strESXCredentials; }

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
    int m_nJobId = 0;
    unsigned long long m_ullMasterJobId = 0;
    unsigned int m_nOriginClientId = 0;
    unsigned int m_nSourceClientId = 0;
    unsigned int m_nVolumeFlags = 0;
    unsigned long long m_ullVolumeFlagsEx = 0;
    unsigned int m_nReserveField2 = 0;
    std::string m_strReserveField;
    unsigned int m_nMountHostId = 0;
    std::string m_strMountPath;
    bool m_bMountPathFlag = false;
    long long m_llDatastoreType = ZXSM_DS_NONE;
    int m_nHypervisorType = 0;
    std::string m_strESXCredentials;
};

// A value that the manager keeps with a volume for the current request only.
struct SMTransientMetadata {
    unsigned int nVolumeId = 0;
    int nRefType = 0;
    int nType = 0;
    std::string strValue;
};

class SMVolSnapInfo {
public:
    typedef std::vector<SMVolumeInfo>::const_iterator VolumeIterator;
    typedef std::vector<SMSnapInfo>::const_iterator SnapIterator;
    typedef std::vector<SMVolSnapMapInfo>::const_iterator MapIterator;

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
    // volumes asked about (the answer's volumes replace the list). Gives the
    // volume's index.
    int addVolume(const SMVolumeInfo& volume, bool asRequest) {
        m_vecVolumes.push_back(volume);
        if (asRequest) ++m_nRequestVolumes;
        return static_cast<int>(m_vecVolumes.size()) - 1;
    }
    void setSnapActionFlags(unsigned int flags) { m_nSnapActionFlags = flags; }
    void setSnapActionFlagsEx(unsigned long long flags) { m_ullSnapActionFlagsEx = flags; }
    void setRetrieveValidFlags(unsigned int flags) { m_nRetrieveValidFlags = flags; }
    void setZenfoldId(unsigned int id) { m_nZenfoldId = id; }
    void setJobId(int id) { m_nJobId = id; }
    void setSourceClientId(unsigned int id) { m_nSourceClientId = id; }
    void setSnapShotEngineId(int id) { m_nEngineId = id; }
    void setAppTypeId(unsigned int id) { m_nAppTypeId = id; }
    void setOpSource(int source) { m_nOpSource = source; }
    void setKELQMountMode(long long mode) { m_llMountMode = mode; }
    // Seconds a live mount keeps its test environment.
    void setTestReservationTime(unsigned long long seconds) { m_ullTestReservation = seconds; }
    void setAppAwareKELQMountForAppLiveBrowse() { m_bAppLiveBrowse = true; }
    // ORs the flag into every volume's flags.
    void setVolumeFlagsBitForAllVolumes(unsigned int flag) {
        for (auto& v : m_vecVolumes) v.setVolumeFlags(v.getVolumeFlags() | flag);
    }
    // Per-volume settings by the index addVolume gave; false for an index
    // the record does not have.
    bool setKELQDatastoreTypeForVol(int index, long long kind);
    long long getKELQDatastoreTypeForVol(int index) const;
    bool setHypervisorType(int index, int type);
    bool setESXServerCredentials(int index, const std::string& credentials);

    // Metadata: with toDatabase set the entry is stored by updateVolumeSnaps.
    void addMetaData(const SMMetaDataInfo& meta, bool toDatabase) {
        m_vecMetaData.push_back(meta);
        if (toDatabase) m_vecMetaData.back().setDbOperationMode(-1);
    }
    // Sets (or replaces) one transient value of a volume.
    void updateTransientMetadata(unsigned int volumeId, int refType, int type, const std::string& value);
    const std::vector<SMMetaDataInfo>& getMetaDataList() const { return m_vecMetaData; }
    const std::vector<SMTransientMetadata>& getTransientMetadata() const { return m_vecTransient; }

    // Answer parts, set by the snapshot manager.
    void addSnap(const SMSnapInfo& snap) { m_vecSnaps.push_back(snap); }
    void addVolSnapMap(const SMVolSnapMapInfo& entry) { m_vecMap.push_back(entry); }
    void addSnapShotEngine(const SMSnapShotEngineInfo& engine) { m_vecEngines.push_back(engine); }
    void setError(int code, const std::string& text) {
        m_nErrorCode = code;
        m_strError = text;
    }

    unsigned long long getSnapJobId() const { return m_ullSnapJobId; }
    unsigned long long getArchFileId() const { return m_ullArchFileId; }
    unsigned int getCopyParam() const { return m_nCopyParam; }
    int getCopyParamType() const { return m_nCopyParamType; }
    unsigned int getSnapActionFlags() const { return m_nSnapActionFlags; }
    unsigned long long getSnapActionFlagsEx() const { return m_ullSnapActionFlagsEx; }
    unsigned int getRetrieveValidFlags() const { return m_nRetrieveValidFlags; }
    unsigned int getZenfoldId() const { return m_nZenfoldId; }
    int getJobId() const { return m_nJobId; }
    unsigned int getSourceClientId() const { return m_nSourceClientId; }
    int getSnapShotEngineId() const { return m_nEngineId; }
    unsigned int getAppTypeId() const { return m_nAppTypeId; }
    int getOpSource() const { return m_nOpSource; }
    long long getKELQMountMode() const { return m_llMountMode; }
    unsigned long long getTestReservationTime() const { return m_ullTestReservation; }
    bool isAppAwareKELQMountForAppLiveBrowse() const { return m_bAppLiveBrowse; }
    size_t getRequestVolumeCount() const { return m_nRequestVolumes; }
    int getErrorCode() const { return m_nErrorCode; }
    const std::string& getErrorString() const { return m_strError; }

    const std::vector<SMVolumeInfo>& getVolumes() const { return m_vecVolumes; }
    std::vector<SMVolumeInfo>& getVolumes() { return m_vecVolumes; }
    const std::vector<SMVolumeInfo>& getVolumeList() const { return m_vecVolumes; }
    VolumeIterator volumeListBegin() const { return m_vecVolumes.begin(); }
    VolumeIterator volumeListEnd() const { return m_vecVolumes.end(); }
    const std::vector<SMSnapInfo>& getSnapList() const { return m_vecSnaps; }
    std::vector<SMSnapInfo>& getSnapList() { return m_vecSnaps; }
    SnapIterator snapListBegin() const { return m_vecSnaps.begin(); }
    SnapIterator snapListEnd() const { return m_vecSnaps.end(); }
    const std::vector<SMVolSnapMapInfo>& getVolSnapMapList() const { return m_vecMap; }
    MapIterator volSnapMapListBegin() const { return m_vecMap.begin(); }
    MapIterator volSnapMapListEnd() const { return m_vecMap.end(); }
    const std::vector<SMSnapShotEngineInfo>& getSnapShotEngineList() const { return m_vecEngines; }
    int numOfSnap() const { return static_cast<int>(m_vecSnaps.size()); }
    // Drops the answer parts (volumes, snapshots, map, engines, error) and
    // keeps the request.
    void clearAnswer();

    // 1: every snapshot forgets the writes of its mounts; 0: every one keeps
    // them; -3: a mix of both; -2: no snapshot; -1: a snapshot of unknown kind.
    int checkWhetherSnapsSupportNonPersistentMount() const;
    // The record of one virtual machine from the job's record: the volumes of
    // the datastores that the JSON list names (by name, or by GUID when a
    // datastore gives one), with their snapshots and map entries. 0 on
    // success; nonzero for a text that is no such list.
    int cloneForKELQV2_VMware(const std::string& json, std::list<SMVolSnapInfo>& out) const;
    int cloneForKELQV2_HyperV(const std::string& json, std::list<SMVolSnapInfo>& out) const;
    // The per-datastore view of the record. Filter: 1 volumes not mounted, 2
    // mounted volumes, 3 both. The first argument is the index of the first
    // volume to take. 0 on success; nonzero for a start beyond the volumes or
    // an unknown filter.
    int getKELQVolumeInfoList(int first, std::list<SMKELQVolumeInfo>& out, int filter) const;
    // The record as log text, each line starting with the prefix. Passwords
    // of mount paths and credentials show as "*".
    std::string dump(const std::string& prefix) const;

private:
    int Clone(const std::string& json, int hypervisorType, std::list<SMVolSnapInfo>& out) const;

    unsigned long long m_ullSnapJobId = 0;
    unsigned long long m_ullArchFileId = 0;
    unsigned int m_nCopyParam = 0;
    int m_nCopyParamType = 0;
    unsigned int m_nSnapActionFlags = 0;
    unsigned long long m_ullSnapActionFlagsEx = 0;
    unsigned int m_nRetrieveValidFlags = 0;
    unsigned int m_nZenfoldId = 0;
    int m_nJobId = 0;
    unsigned int m_nSourceClientId = 0;
    int m_nEngineId = 0;
    unsigned int m_nAppTypeId = 0;
    int m_nOpSource = 0;
    long long m_llMountMode = 0;
    unsigned long long m_ullTestReservation = 0;
    bool m_bAppLiveBrowse = false;
    size_t m_nRequestVolumes = 0;
    int m_nErrorCode = 0;
    std::string m_strError;
    std::vector<SMVolumeInfo> m_vecVolumes;
    std::vector<SMSnapInfo> m_vecSnaps;
    std::vector<SMVolSnapMapInfo> m_vecMap;
    std::vector<SMSnapShotEngineInfo> m_vecEngines;
    std::vector<SMMetaDataInfo> m_vecMetaData;
    std::vector<SMTransientMetadata> m_vecTransient;
};
