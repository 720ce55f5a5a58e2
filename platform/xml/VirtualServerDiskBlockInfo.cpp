// Field tables of the per-disk block-info document. Names follow
// platform/xml/README.md; all numbers are byte counts.
#include "platform/xml/VirtualServerDiskBlockInfo.h"

namespace VirtualServer {

const CXmlMessageClass& DiskBlockInfo::Class()
{
    static const CXmlMessageClass c_class(26, 90, "VirtualServer::DiskBlockInfo", "DiskBlockInfo", 0, {
        XmlInt64(1, 1, "diskSize"),
        XmlObjectList(2, 2, "blockMaps", &DiskBlockInfo_BlockMap::Class),
        XmlObject(3, 3, "allocatedAreas", &DiskBlockInfo_Areas::Class),
        XmlObject(4, 4, "changedAreas", &DiskBlockInfo_Areas::Class),
        XmlObjectList(5, 5, "metadata", &DiskBlockInfo_Metadata::Class),
    });
    return c_class;
}

const CXmlMessageClass& DiskBlockInfo_BlockMap::Class()
{
    static const CXmlMessageClass c_class(26, 91, "VirtualServer::DiskBlockInfo_BlockMap", "DiskBlockInfo_BlockMap",
                                          0, {
        XmlText(1, 1, "name"),
        XmlObjectList(2, 2, "extents", &DiskBlockInfo_MapExtent::Class),
    });
    return c_class;
}

const CXmlMessageClass& DiskBlockInfo_MapExtent::Class()
{
    static const CXmlMessageClass c_class(26, 92, "VirtualServer::DiskBlockInfo_MapExtent",
                                          "DiskBlockInfo_MapExtent", 0, {
        XmlInt64(1, 1, "length"),
        XmlInt64(2, 2, "logicalStart"),
        XmlInt64(3, 3, "physicalStart"),
    });
    return c_class;
}

const CXmlMessageClass& DiskBlockInfo_Areas::Class()
{
    static const CXmlMessageClass c_class(26, 93, "VirtualServer::DiskBlockInfo_Areas", "DiskBlockInfo_Areas", 0, {
        XmlInt64(1, 1, "startOffset"),
        XmlInt64(2, 2, "length"),
        XmlObjectList(3, 3, "extents", &DiskBlockInfo_AreaExtent::Class),
    });
    return c_class;
}

const CXmlMessageClass& DiskBlockInfo_AreaExtent::Class()
{
    static const CXmlMessageClass c_class(26, 94, "VirtualServer::DiskBlockInfo_AreaExtent",
                                          "DiskBlockInfo_AreaExtent", 0, {
        XmlInt64(1, 1, "start"),
        XmlInt64(2, 2, "length"),
    });
    return c_class;
}

const CXmlMessageClass& DiskBlockInfo_Metadata::Class()
{
    static const CXmlMessageClass c_class(26, 95, "VirtualServer::DiskBlockInfo_Metadata", "DiskBlockInfo_Metadata",
                                          0, {
        XmlText(1, 1, "key"),
        XmlText(2, 2, "value"),
    });
    return c_class;
}

}  // namespace VirtualServer
