/*
 * Converts a disk's block information between SDiskBlockInfoDocument and XML text, by way of a
 * message tree whose fields are reached by number. Writing fills the tree from the document and
 * serializes it; reading decodes the text into a tree and copies the fields back. Both directions
 * must agree on the field numbers, so a change on one side needs the same change on the other.
 */
#include "disk/DiskBlockInfoDocument.h"

#include <algorithm>

#include "platform/xml/VirtualServerDiskBlockInfo.h"
#include "platform/xml/VirtualServerSnapBackup.h"
#include "platform/xml/XMLDecoder.h"

namespace {
using namespace VirtualServer;

// The tree holds signed 64-bit numbers. A value of 2^63 or more goes in as a negative one, and
// AsUnsigned restores it: 2^64 - 1 travels as -1.
long long AsInt(UINT64 v) { return static_cast<long long>(v); }
UINT64 AsUnsigned(long long v) { return static_cast<UINT64>(v); }

// Extents of an allocated or changed table: start and length only.
CNMessageList TableExtents(const VMInfoStructs::SDiskChangeInfo& table) {
    CNMessageList extents;
    extents.reserve(table.vecExtents.size());
    for (const auto& e : table.vecExtents) {
        DiskBlockExtentInfo x;
        // Field 1 of an extent is the length and field 2 the start, the same numbers as in the
        // block maps, which add the physical start as field 3.
        x.setint64(2, 2, AsInt(e.llStart));
        x.setint64(1, 1, AsInt(e.llLength));
        extents.push_back(std::move(x));
    }
    return extents;
}

void ReadTableExtents(const CNMessageBase* m, VMInfoStructs::SDiskChangeInfo& out) {
    // A section absent from the document arrives as null and leaves the table without extents.
    if (!m) return;
    const CNMessageList& list = m->getlistobject(1, 1);
    out.vecExtents.reserve(list.size());
    for (const CNMessageBase& x : list) {
        VMInfoStructs::SDiskChangeExtent e;
        e.llStart = AsUnsigned(x.getint64(2));
        e.llLength = AsUnsigned(x.getint64(1));
        out.vecExtents.push_back(e);
    }
}
}  // namespace

void BuildDiskBlockInfoMessage(const SDiskBlockInfoDocument& document, CNMessageBase& root) {
    root.setstring(1, 1, document.strPath);
    root.setint64(2, 5, AsInt(document.blockInfo.llDiskSize));
    // The start offset of the allocated table sits at the root, whereas the changed table keeps
    // its offset and length in its own section. The allocated length is not written.
    root.setint64(7, 10, AsInt(document.allocated.llStartOffset));
    CNMessageList maps;
    maps.reserve(document.blockInfo.vecBlockMaps.size());
    for (const auto& map : document.blockInfo.vecBlockMaps) {
        DiskBlockMapInfo m;
        m.setstring(1, 1, map.strName);
        CNMessageList extents;
        extents.reserve(map.vecExtents.size());
        for (const auto& e : map.vecExtents) {
            DiskBlockExtentInfo x;
            x.setint64(1, 1, AsInt(e.llLength));
            x.setint64(2, 2, AsInt(e.llLogicalStart));
            x.setint64(3, 3, AsInt(e.llPhysicalStart));
            extents.push_back(std::move(x));
        }
        m.setlistobject(2, 5, extents);
        maps.push_back(std::move(m));
    }
    root.setlistobject(3, 6, maps);
    DiskBlockInfo_DescriptorKeys keys;
    CNMessageList pairs;
    for (const auto& pair : document.metadata) {
        XenTuple t;
        t.setstring(1, 1, pair.strKey);
        t.setstring(2, 5, pair.strValue);
        pairs.push_back(std::move(t));
    }
    keys.setlistobject(1, 1, pairs);
    root.setobject(6, 9, keys);
    DiskBlockInfo_AllocatedExtents allocated;
    allocated.setlistobject(1, 1, TableExtents(document.allocated));
    root.setobject(4, 7, allocated);
    DiskBlockInfo_ChangedExtents changed;
    changed.setint64(2, 2, AsInt(document.changed.llLength));
    changed.setint64(3, 3, AsInt(document.changed.llStartOffset));
    changed.setlistobject(1, 1, TableExtents(document.changed));
    root.setobject(5, 8, changed);
}

int SerializeDiskBlockInfoDocument(const SDiskBlockInfoDocument& document, std::string& text) {
    DiskBlockInfo root;
    BuildDiskBlockInfoMessage(document, root);
    return root.serialize(text, true);
}

int ParseDiskBlockInfoDocument(const std::string& text, SDiskBlockInfoDocument& out) {
    // A large disk's document holds an element per extent, far more than a
    // general document may; its size was checked by the caller, and an
    // extent's element takes more than 32 bytes of text.
    SXmlLimits limits = XMLDecoder::GetLimits();
    // The limits are only ever raised, and on a local copy. A text of 64 MB, 67108864 bytes,
    // allows at least 2097152 elements.
    limits.nMaxBytes = std::max(limits.nMaxBytes, text.size());
    limits.nMaxElements = std::max(limits.nMaxElements, text.size() / 32);
    XMLDecoder decoder;
    decoder.SetOwnLimits(limits);
    DiskBlockInfo root;
    int code = decoder.decode(text, root);
    // On a decoding error the code is passed on and out keeps its former content.
    if (code != 0) return code;
    SDiskBlockInfoDocument document;
    document.strPath = root.getstring(1, 1);
    // The getter with one number takes the second number of the setter: the disk size, written
    // with 2 and 5, is read with 5, and the offset written with 7 and 10 is read with 10.
    document.blockInfo.llDiskSize = AsUnsigned(root.getint64(5));
    for (const CNMessageBase& m : root.getlistobject(3, 6)) {
        VMInfoStructs::SDiskBlockMapInfo map;
        map.strName = m.getstring(1, 1);
        const CNMessageList& extents = m.getlistobject(2, 5);
        map.vecExtents.reserve(extents.size());
        for (const CNMessageBase& x : extents) {
            VMInfoStructs::SDiskBlockMapExtentInfo e;
            e.llLength = AsUnsigned(x.getint64(1));
            e.llLogicalStart = AsUnsigned(x.getint64(2));
            e.llPhysicalStart = AsUnsigned(x.getint64(3));
            map.vecExtents.push_back(e);
        }
        document.blockInfo.vecBlockMaps.push_back(std::move(map));
    }
    document.allocated.llStartOffset = AsUnsigned(root.getint64(10));
    // The length is not part of the text, so the allocated table is taken to span the whole disk.
    document.allocated.llLength = document.blockInfo.llDiskSize;
    ReadTableExtents(root.getobject(4, 7), document.allocated);
    if (const CNMessageBase* changed = root.getobject(5, 8)) {
        document.changed.llLength = AsUnsigned(changed->getint64(2));
        document.changed.llStartOffset = AsUnsigned(changed->getint64(3));
        ReadTableExtents(changed, document.changed);
    }
    if (const CNMessageBase* keys = root.getobject(6, 9)) {
        // Pairs are appended in document order, and a repeated key is kept.
        for (const CNMessageBase& t : keys->getlistobject(1, 1)) {
            VMInfoStructs::SDiskMetadataInfo pair;
            pair.strKey = t.getstring(1, 1);
            pair.strValue = t.getstring(2, 5);
            document.metadata.push_back(pair);
        }
    }
    // The caller's document is replaced only now, when everything has been read.
    out = std::move(document);
    return 0;
}
