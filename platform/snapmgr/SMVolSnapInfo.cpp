/*
 * Implements the record that carries a snapshot request and its answer, where volumes and
 * snapshots are separate lists joined by id through the map entries. Besides bounds-checked
 * changes to single volumes, it cuts a job's record into one record per virtual machine, flattens
 * the lists into datastores that each hold their own snapshots, and prints everything as log text.
 * The cutting and flattening are const: they leave this record as it is and append to the caller's
 * list without clearing it.
 */
#include "platform/snapmgr/SMVolSnapInfo.h"

#include <strings.h>

#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/snapmgr/SMMountPath.h"

bool SMVolSnapInfo::setKELQDatastoreTypeForVol(int index, long long kind) {
    // The negative test must come before the cast, which would turn -1 into a huge size_t.
    if (index < 0 || static_cast<size_t>(index) >= m_vecVolumes.size()) return false;
    m_vecVolumes[static_cast<size_t>(index)].setDatastoreType(kind);
    return true;
}

long long SMVolSnapInfo::getKELQDatastoreTypeForVol(int index) const {
    // A bad index gives the same answer as a volume whose type was never set.
    if (index < 0 || static_cast<size_t>(index) >= m_vecVolumes.size()) return ZXSM_DS_NONE;
    return m_vecVolumes[static_cast<size_t>(index)].getDatastoreType();
}

bool SMVolSnapInfo::setHypervisorType(int index, int type) {
    if (index < 0 || static_cast<size_t>(index) >= m_vecVolumes.size()) return false;
    m_vecVolumes[static_cast<size_t>(index)].setHypervisorType(type);
    return true;
}

bool SMVolSnapInfo::setESXServerCredentials(int index, const std::string& credentials) {
    if (index < 0 || static_cast<size_t>(index) >= m_vecVolumes.size()) return false;
    m_vecVolumes[static_cast<size_t>(index)].setESXServerCredentials(credentials);
    return true;
}

// Volume id, reference type and type together form the key, so repeated calls with the same three
// leave one entry holding the latest value.
void SMVolSnapInfo::updateTransientMetadata(unsigned int volumeId, int refType, int type, const std::string& value) {
    for (auto& t : m_vecTransient)
        if (t.nVolumeId == volumeId && t.nRefType == refType && t.nType == type) {
            t.strValue = value;
            return;
        }
    m_vecTransient.push_back(SMTransientMetadata{volumeId, refType, type, value});
}

// Metadata and transient values stay. The request volume count returns to zero along with the
// volume list, because it counts entries of that list.
void SMVolSnapInfo::clearAnswer() {
    m_vecVolumes.clear();
    m_nRequestVolumes = 0;
    m_vecSnaps.clear();
    m_vecMap.clear();
    m_vecEngines.clear();
    m_nErrorCode = 0;
    m_strError.clear();
}

// An unknown kind returns at once and so outranks a mix: persistent, non-persistent, unknown gives
// -1, not -3.
int SMVolSnapInfo::checkWhetherSnapsSupportNonPersistentMount() const {
    if (m_vecSnaps.empty()) return -2;
    bool persistent = false, nonPersistent = false;
    for (const auto& s : m_vecSnaps) {
        if (s.getPersistence() == ZXSM_SNAP_PERSISTENT)
            persistent = true;
        else if (s.getPersistence() == ZXSM_SNAP_NON_PERSISTENT)
            nonPersistent = true;
        else
            return -1;
    }
    if (persistent && nonPersistent) return -3;
    return nonPersistent ? 1 : 0;
}

int SMVolSnapInfo::cloneForKELQV2_VMware(const std::string& json, std::list<SMVolSnapInfo>& out) const {
    return Clone(json, 101, out);
}

int SMVolSnapInfo::cloneForKELQV2_HyperV(const std::string& json, std::list<SMVolSnapInfo>& out) const {
    return Clone(json, 102, out);
}

// Works through the "VMs" array and appends at most one record for each. A malformed entry ends
// the call with 1, while records appended for earlier machines remain in the list.
int SMVolSnapInfo::Clone(const std::string& json, int hypervisorType, std::list<SMVolSnapInfo>& out) const {
    // With exceptions switched off, bad JSON comes back as a discarded value, which the next line
    // tests.
    nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("VMs") || !doc["VMs"].is_array()) return 1;
    for (const auto& vm : doc["VMs"]) {
        if (!vm.is_object() || !vm.contains("datastores") || !vm["datastores"].is_array()) return 1;
        std::set<std::string> names, guids;
        for (const auto& ds : vm["datastores"]) {
            if (!ds.is_object()) return 1;
            if (ds.contains("name") && ds["name"].is_string()) names.insert(ds["name"].get<std::string>());
            // An empty GUID is left out because it would compare equal to every volume that has no
            // GUID.
            if (ds.contains("guid") && ds["guid"].is_string() && !ds["guid"].get<std::string>().empty())
                guids.insert(ds["guid"].get<std::string>());
        }
        // Copying the whole record carries over the request's ids, flags, engines and error; the
        // lists cleared below are then refilled with this machine's share, except the transient
        // values, which stay empty.
        SMVolSnapInfo copy(*this);
        copy.m_vecVolumes.clear();
        copy.m_nRequestVolumes = 0;
        copy.m_vecSnaps.clear();
        copy.m_vecMap.clear();
        copy.m_vecMetaData.clear();
        copy.m_vecTransient.clear();
        std::set<unsigned int> volumeIds, snapIds;
        for (const auto& v : m_vecVolumes) {
            // A volume belongs to the machine if its source device equals a datastore name
            // exactly, or if its GUID matches when case is ignored.
            bool named = names.count(v.getSourceDevice()) != 0;
            for (const auto& g : guids) named = named || strcasecmp(g.c_str(), v.getSourceGUID().c_str()) == 0;
            if (!named) continue;
            // The hypervisor type is set on a copy, so the job's own volume keeps its value.
            SMVolumeInfo volume(v);
            volume.setHypervisorType(hypervisorType);
            copy.m_vecVolumes.push_back(volume);
            volumeIds.insert(v.getSMVolumeId());
        }
        // The order of these loops matters: the chosen volumes select the map entries, and those
        // entries give the snapshot ids by which the next loop picks snapshots. A snapshot without
        // a map entry is dropped.
        for (const auto& m : m_vecMap)
            if (volumeIds.count(m.getSMVolumeId())) {
                copy.m_vecMap.push_back(m);
                snapIds.insert(m.getSnapId());
            }
        for (const auto& s : m_vecSnaps)
            if (snapIds.count(s.getSnapId())) copy.m_vecSnaps.push_back(s);
        // Only volume metadata (reference type 1) is narrowed to the chosen volumes; entries of
        // other reference types go into each machine's record.
        for (const auto& meta : m_vecMetaData)
            if (meta.getRefType() != 1 || volumeIds.count(meta.getRefId())) copy.m_vecMetaData.push_back(meta);
        // A machine that matches no volume adds nothing, and the call can still return 0.
        if (!copy.m_vecVolumes.empty()) out.push_back(copy);
    }
    return 0;
}

int SMVolSnapInfo::getKELQVolumeInfoList(int first, std::list<SMKELQVolumeInfo>& out, int filter) const {
    // A start equal to the number of volumes is accepted and yields no entries, so an empty record
    // can be read from 0.
    if (first < 0 || static_cast<size_t>(first) > m_vecVolumes.size() || filter < 1 || filter > 3) return 1;
    for (size_t i = static_cast<size_t>(first); i < m_vecVolumes.size(); ++i) {
        const SMVolumeInfo& v = m_vecVolumes[i];
        const bool mounted = v.getMountStatus() != 0;
        // The filter is a pair of bits: 1 lets unmounted volumes through, 2 mounted ones. With
        // filter 2, a volume of mount status 0 fails the second test and is skipped.
        if ((mounted && !(filter & 2)) || (!mounted && !(filter & 1))) continue;
        SMKELQVolumeInfo info;
        info.setVolumeName(v.getSourceDevice());
        info.setVolumeGUID(v.getSourceGUID());
        info.setDatastoreKind(static_cast<int>(v.getDatastoreType()));
        info.setArchFileId(v.getArchFileId());
        info.setJobId(v.getJobId());
        info.setMountVolumeId(v.getMountVolumeId());
        // Joins by id: each map entry of this volume pulls in the snapshots with its snapshot id,
        // so they appear in map order. An entry whose snapshot is not in the list adds nothing.
        for (const auto& m : m_vecMap) {
            if (m.getSMVolumeId() != v.getSMVolumeId()) continue;
            for (const auto& s : m_vecSnaps) {
                if (s.getSnapId() != m.getSnapId()) continue;
                // Only the id and the device texts are copied; vendor, persistence and creation
                // time keep their defaults in this view.
                SMKELQSnapInfo snap;
                snap.setSnapId(s.getSnapId());
                snap.setSnapSourceIdentifier(s.getSnapSourceIdentifier());
                snap.setSnapSourceDevice(s.getSnapSourceDevice());
                snap.setSnapDevice(s.getSnapDevice());
                info.addSnap(snap);
            }
        }
        out.push_back(info);
    }
    return 0;
}

std::string SMVolSnapInfo::dump(const std::string& prefix) const {
    std::ostringstream out;
    // std::hex stays in force on the stream until std::dec, so the switch back is needed to print
    // the mount mode and error code in decimal.
    out << prefix << "job:[" << m_nJobId << "] snapJob:[" << m_ullSnapJobId << "] archFile:[" << m_ullArchFileId
        << "] zenfold:[" << m_nZenfoldId << "] engine:[" << m_nEngineId << "] retrieve:[0x" << std::hex
        << m_nRetrieveValidFlags << "] action:[0x" << m_nSnapActionFlags << "] actionEx:[0x" << m_ullSnapActionFlagsEx
        << std::dec << "] mountMode:[" << m_llMountMode << "] error:[" << m_nErrorCode << "][" << m_strError
        << "]\n";
    for (const auto& v : m_vecVolumes) {
        // Credentials and mount path passwords print as stars of the same length, so the log still
        // shows whether one was set.
        out << prefix << "volume id:[" << v.getSMVolumeId() << "] job:[" << v.getJobId() << "] archFile:["
            << v.getArchFileId() << "] source:[" << v.getSourceDevice() << "] guid:[" << v.getSourceGUID()
            << "] path:[" << v.getSourcePath() << "] type:[" << v.getDatastoreType() << "] flags:[0x" << std::hex
            << v.getVolumeFlags() << "][0x" << v.getVolumeFlagsEx() << std::dec << "] mountDevice:["
            << v.getMountDevice() << "] mountStatus:[" << v.getMountStatus() << "] mountPath:["
            << MaskMountPathPassword(v.getMountPath()) << "] credentials:["
            << std::string(v.getESXServerCredentials().size(), '*') << "]\n";
    }
    for (const auto& s : m_vecSnaps)
        out << prefix << "snap id:[" << s.getSnapId() << "] source:[" << s.getSnapSourceDevice() << "] identifier:["
            << s.getSnapSourceIdentifier() << "] device:[" << s.getSnapDevice() << "]\n";
    for (const auto& m : m_vecMap)
        out << prefix << "map volume:[" << m.getSMVolumeId() << "] snap:[" << m.getSnapId() << "]\n";
    return out.str();
}
