// Field tables of the per-disk block-info document. Names follow
// platform/xml/README.md; all numbers are byte counts. The field and tag
// numbers are what the proxy-less reader matches; they never change.
#include "platform/xml/VirtualServerDiskBlockInfo.h"

#include "platform/xml/VirtualServerSnapBackup.h"

namespace VirtualServer {

// One extent: of a block map (length, logical and physical start) or of an
// allocated or changed table (length and start only).
const CXmlMessageClass& DiskBlockExtentInfo::Class()
{
    static const CXmlMessageClass c_class(26, 92, "VirtualServer::DiskBlockExtentInfo", "DiskBlockExtentInfo", 0, {
        XmlInt64(1, 1, "length"),
        XmlInt64(2, 2, "logicalStart"),
        XmlInt64(3, 3, "physicalStart"),
    });
    return c_class;
}

const CXmlMessageClass& DiskBlockMapInfo::Class()
{
    static const CXmlMessageClass c_class(26, 93, "VirtualServer::DiskBlockMapInfo", "DiskBlockMapInfo", 0, {
        XmlText(1, 1, "name"),
        XmlObjectList(2, 5, "extents", &DiskBlockExtentInfo::Class),
    });
    return c_class;
}

const CXmlMessageClass& DiskBlockInfo_DescriptorKeys::Class()
{
    static const CXmlMessageClass c_class(26, 94, "VirtualServer::DiskBlockInfo_DescriptorKeys",
                                          "DiskBlockInfo_DescriptorKeys", 0, {
        XmlObjectList(1, 1, "keys", &XenTuple::Class),
    });
    return c_class;
}

const CXmlMessageClass& DiskBlockInfo_ChangedExtents::Class()
{
    static const CXmlMessageClass c_class(26, 95, "VirtualServer::DiskBlockInfo_ChangedExtents",
                                          "DiskBlockInfo_ChangedExtents", 0, {
        XmlObjectList(1, 1, "extents", &DiskBlockExtentInfo::Class),
        XmlInt64(2, 2, "length"),
        XmlInt64(3, 3, "startOffset"),
    });
    return c_class;
}

const CXmlMessageClass& DiskBlockInfo_AllocatedExtents::Class()
{
    static const CXmlMessageClass c_class(26, 96, "VirtualServer::DiskBlockInfo_AllocatedExtents",
                                          "DiskBlockInfo_AllocatedExtents", 0, {
        XmlObjectList(1, 1, "extents", &DiskBlockExtentInfo::Class),
    });
    return c_class;
}

const CXmlMessageClass& DiskBlockInfo::Class()
{
    static const CXmlMessageClass c_class(26, 97, "VirtualServer::DiskBlockInfo", "DiskBlockInfo", 0, {
        XmlText(1, 1, "path"),
        XmlInt64(2, 5, "diskSize"),
        XmlObjectList(3, 6, "blockMaps", &DiskBlockMapInfo::Class),
        XmlObject(4, 7, "allocatedExtents", &DiskBlockInfo_AllocatedExtents::Class),
        XmlObject(5, 8, "changedExtents", &DiskBlockInfo_ChangedExtents::Class),
        XmlObject(6, 9, "descriptorKeys", &DiskBlockInfo_DescriptorKeys::Class),
        XmlInt64(7, 10, "allocatedStart"),
    });
    return c_class;
}

}  // namespace VirtualServer
