#include "disk/DiskBlockInfoDocument.h"

#include "platform/xml/VirtualServerDiskBlockInfo.h"

namespace {
using namespace VirtualServer;

long long AsInt(UINT64 v) { return static_cast<long long>(v); }
UINT64 AsUnsigned(long long v) { return static_cast<UINT64>(v); }

DiskBlockInfo_Areas AreasMessage(const VMInfoStructs::SDiskChangeInfo& areas) {
    DiskBlockInfo_Areas m;
    m.setint64(1, 1, AsInt(areas.llStartOffset));
    m.setint64(2, 2, AsInt(areas.llLength));
    CNMessageList extents;
    for (const auto& e : areas.vecExtents) {
        DiskBlockInfo_AreaExtent x;
        x.setint64(1, 1, AsInt(e.llStart));
        x.setint64(2, 2, AsInt(e.llLength));
        extents.push_back(x);
    }
    m.setlistobject(3, 3, extents);
    return m;
}

void AreasRecord(const CNMessageBase* m, VMInfoStructs::SDiskChangeInfo& out) {
    if (!m) return;
    out.llStartOffset = AsUnsigned(m->getint64(1));
    out.llLength = AsUnsigned(m->getint64(2));
    for (const CNMessageBase& x : m->getlistobject(3, 3)) {
        VMInfoStructs::SDiskChangeExtent e;
        e.llStart = AsUnsigned(x.getint64(1));
        e.llLength = AsUnsigned(x.getint64(2));
        out.vecExtents.push_back(e);
    }
}
}  // namespace

int SerializeDiskBlockInfoDocument(const SDiskBlockInfoDocument& document, std::string& text) {
    DiskBlockInfo root;
    root.setint64(1, 1, AsInt(document.blockInfo.llDiskSize));
    CNMessageList maps;
    for (const auto& map : document.blockInfo.vecBlockMaps) {
        DiskBlockInfo_BlockMap m;
        m.setstring(1, 1, map.strName);
        CNMessageList extents;
        for (const auto& e : map.vecExtents) {
            DiskBlockInfo_MapExtent x;
            x.setint64(1, 1, AsInt(e.llLength));
            x.setint64(2, 2, AsInt(e.llLogicalStart));
            x.setint64(3, 3, AsInt(e.llPhysicalStart));
            extents.push_back(x);
        }
        m.setlistobject(2, 2, extents);
        maps.push_back(m);
    }
    root.setlistobject(2, 2, maps);
    root.setobject(3, 3, AreasMessage(document.allocated));
    root.setobject(4, 4, AreasMessage(document.changed));
    CNMessageList metadata;
    for (const auto& pair : document.metadata) {
        DiskBlockInfo_Metadata m;
        m.setstring(1, 1, pair.strKey);
        m.setstring(2, 2, pair.strValue);
        metadata.push_back(m);
    }
    root.setlistobject(5, 5, metadata);
    return root.serialize(text, true);
}

int ParseDiskBlockInfoDocument(const std::string& text, SDiskBlockInfoDocument& out) {
    DiskBlockInfo root;
    int code = root.unserialize(text);
    if (code != 0) return code;
    SDiskBlockInfoDocument document;
    document.blockInfo.llDiskSize = AsUnsigned(root.getint64(1));
    for (const CNMessageBase& m : root.getlistobject(2, 2)) {
        VMInfoStructs::SDiskBlockMapInfo map;
        map.strName = m.getstring(1, 1);
        for (const CNMessageBase& x : m.getlistobject(2, 2)) {
            VMInfoStructs::SDiskBlockMapExtentInfo e;
            e.llLength = AsUnsigned(x.getint64(1));
            e.llLogicalStart = AsUnsigned(x.getint64(2));
            e.llPhysicalStart = AsUnsigned(x.getint64(3));
            map.vecExtents.push_back(e);
        }
        document.blockInfo.vecBlockMaps.push_back(map);
    }
    AreasRecord(root.getobject(3, 3), document.allocated);
    AreasRecord(root.getobject(4, 4), document.changed);
    for (const CNMessageBase& m : root.getlistobject(5, 5)) {
        VMInfoStructs::SDiskMetadataInfo pair;
        pair.strKey = m.getstring(1, 1);
        pair.strValue = m.getstring(2, 2);
        document.metadata.push_back(pair);
    }
    out = document;
    return 0;
}
