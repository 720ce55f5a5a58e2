// Value records that the snapshot manager exchanges besides the volume
// record: snapshots, the volume-to-snapshot map, metadata, snapshot engines
// and the per-datastore view of an IndexingV2 job.
#pragma once

#include <string>
#include <vector>

// Kinds of datastore a volume stands for.
enum ZXSMDatastoreKind {
    ZXSM_DS_NONE = 0,
    ZXSM_DS_VMFS = 1,
    ZXSM_DS_NFS = 2,
    ZXSM_DS_NFS41 = 3,
    ZXSM_DS_VVOL = 4,
    ZXSM_DS_VSAN = 5,
    ZXSM_DS_RDM = 6
};

// How a snapshot keeps its data once mounted: a persistent one takes the
// writes of its mounts, a non-persistent one forgets them at unmount.
enum ZXSMSnapPersistence { ZXSM_SNAP_KIND_UNKNOWN = 0, ZXSM_SNAP_PERSISTENT = 1, ZXSM_SNAP_NON_PERSISTENT = 2 };

// One array snapshot of one volume. The device texts are key-value lists
// ("{device:...,lunuuid:...,targethostname:...,array:...}").
class SMSnapInfo {
public:
    void setSnapId(unsigned int id) { m_nSnapId = id; }
    void setSnapSourceIdentifier(const std::string& text) { m_strSourceIdentifier = text; }
    void setSnapSourceDevice(const std::string& text) { m_strSourceDevice = text; }
    void setSnapDevice(const std::string& text) { m_strSnapDevice = text; }
    void setSnapVendorName(const std::string& vendor) { m_strVendor = vendor; }
    void setPersistence(int kind) { m_nPersistence = kind; }
    void setCreateTime(long long seconds) { m_llCreateTime = seconds; }

    unsigned int getSnapId() const { return m_nSnapId; }
    // The source as a proxy reads it without an ESX host.
    const std::string& getSnapSourceIdentifier() const { return m_strSourceIdentifier; }
    // The source as an ESX host sees it.
    const std::string& getSnapSourceDevice() const { return m_strSourceDevice; }
    // The clone a mount made ("Snap Device Path"); empty while unmounted.
    const std::string& getSnapDevice() const { return m_strSnapDevice; }
    const std::string& getSnapVendorName() const { return m_strVendor; }
    int getPersistence() const { return m_nPersistence; }
    long long getCreateTime() const { return m_llCreateTime; }

private:
    unsigned int m_nSnapId = 0;
    std::string m_strSourceIdentifier;
    std::string m_strSourceDevice;
    std::string m_strSnapDevice;
    std::string m_strVendor;
    int m_nPersistence = ZXSM_SNAP_KIND_UNKNOWN;
    long long m_llCreateTime = 0;
};

class SMVolSnapMapInfo {
public:
    SMVolSnapMapInfo() = default;
    SMVolSnapMapInfo(unsigned int volumeId, unsigned int snapId) : m_nVolumeId(volumeId), m_nSnapId(snapId) {}
    void setSMVolumeId(unsigned int id) { m_nVolumeId = id; }
    void setSnapId(unsigned int id) { m_nSnapId = id; }
    unsigned int getSMVolumeId() const { return m_nVolumeId; }
    unsigned int getSnapId() const { return m_nSnapId; }

private:
    unsigned int m_nVolumeId = 0;
    unsigned int m_nSnapId = 0;
};

// A metadata entry attached to a volume (reference type 1) or a snapshot
// (reference type 2).
class SMMetaDataInfo {
public:
    void setRefId(unsigned int id) { m_nRefId = id; }
    void setRefType(int type) { m_nRefType = type; }
    void setMetaDataType(int type) { m_nMetaDataType = type; }
    void setMetaData(const std::string& text) { m_strMetaData = text; }
    // -1: the entry is new to the database.
    void setDbOperationMode(int mode) { m_nDbOperationMode = mode; }

    unsigned int getRefId() const { return m_nRefId; }
    int getRefType() const { return m_nRefType; }
    int getMetaDataType() const { return m_nMetaDataType; }
    const std::string& getMetaData() const { return m_strMetaData; }
    int getDbOperationMode() const { return m_nDbOperationMode; }

private:
    unsigned int m_nRefId = 0;
    int m_nRefType = 0;
    int m_nMetaDataType = 0;
    std::string m_strMetaData;
    int m_nDbOperationMode = 0;
};

// A snapshot engine of the arrays that serve a record's volumes.
class SMSnapShotEngineInfo {
public:
    SMSnapShotEngineInfo() = default;
    SMSnapShotEngineInfo(int id, const std::string& vendor) : m_nEngineId(id), m_strVendor(vendor) {}
    void setSnapShotEngineId(int id) { m_nEngineId = id; }
    void setSnapVendorName(const std::string& vendor) { m_strVendor = vendor; }
    int getSnapShotEngineId() const { return m_nEngineId; }
    const std::string& getSnapVendorName() const { return m_strVendor; }

private:
    int m_nEngineId = 0;
    std::string m_strVendor;
};

// A snapshot in the per-datastore view: the same identity and device texts.
class SMKELQSnapInfo : public SMSnapInfo {};

// One datastore of an IndexingV2 job with its snapshots.
class SMKELQVolumeInfo {
public:
    void setVolumeName(const std::string& name) { m_strName = name; }
    void setVolumeGUID(const std::string& guid) { m_strGuid = guid; }
    void setDatastoreKind(int kind) { m_nKind = kind; }
    void setArchFileId(unsigned long long id) { m_ullArchFileId = id; }
    void setJobId(int id) { m_nJobId = id; }
    void setMountVolumeId(unsigned int id) { m_nMountVolumeId = id; }
    void addSnap(const SMKELQSnapInfo& snap) { m_vecSnaps.push_back(snap); }

    const std::string& getVolumeName() const { return m_strName; }
    const std::string& getVolumeGUID() const { return m_strGuid; }
    int getDatastoreKind() const { return m_nKind; }
    unsigned long long getArchFileId() const { return m_ullArchFileId; }
    int getJobId() const { return m_nJobId; }
    unsigned int getMountVolumeId() const { return m_nMountVolumeId; }
    const std::vector<SMKELQSnapInfo>& getSnaps() const { return m_vecSnaps; }

private:
    std::string m_strName;
    std::string m_strGuid;
    int m_nKind = ZXSM_DS_NONE;
    unsigned long long m_ullArchFileId = 0;
    int m_nJobId = 0;
    unsigned int m_nMountVolumeId = 0;
    std::vector<SMKELQSnapInfo> m_vecSnaps;
};
