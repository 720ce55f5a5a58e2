// Field tables of the snapshot mount information messages. Names follow
// platform/xml/README.md.
#include "platform/xml/VirtualServerSnapMountInfo.h"

namespace VirtualServer {

// The two lists are independent: XMLDecoder leaves a list that is missing from the text unset and
// reports no error, while an empty list element counts as set.
const CXmlMessageClass& VMWareMountSnapInfo::Class()
{
    static const CXmlMessageClass c_class(26, 113, "VirtualServer::VMWareMountSnapInfo", "VMWareMountSnapInfo", 0, {
        XmlObjectList(1, 1, "lunMappings", &VMWareMountSnapLunMapping::Class),
        XmlObjectList(2, 2, "datastoreMappings", &VMWareMountSnapDSInfoMapping::Class),
    });
    return c_class;
}

const CXmlMessageClass& VMWareMountSnapLunMapping::Class()
{
    // Both values are attributes of one element, so a pair is never split over two list items.
    static const CXmlMessageClass c_class(26, 112, "VirtualServer::VMWareMountSnapLunMapping",
                                          "VMWareMountSnapLunMapping", 0, {
                                              XmlText(1, 1, "sourceLunUuid"),
                                              XmlText(2, 5, "mountedLunUuid"),
                                          });
    return c_class;
}

// Each map is an object list whose items carry one key and one value. The decoder keeps the items
// in document order and does not look for repeated keys, so a reader of the map has to decide what
// a duplicate means.
const CXmlMessageClass& VMWareMountSnapDSInfoMapping::Class()
{
    static const CXmlMessageClass c_class(
        26, 133, "VirtualServer::VMWareMountSnapDSInfoMapping", "VMWareMountSnapDSInfoMapping", 0, {
            XmlText(1, 1, "datastore"),
            XmlText(2, 5, "name"),
            XmlObjectList(3, 9, "mountedToSourceDevice", &OrigDSToMountedDSMapping::Class),
            XmlObjectList(4, 10, "sourceToMountedLun", &OrigLUNUUIDToMountedLUNUUIDMapping::Class),
            XmlObjectList(5, 11, "canonicalToMountedLun", &OrigLunNameToLocalDiskMapping::Class),
            XmlObjectList(6, 12, "sourceToMountedHost", &SourceToTargetHostNameMapping::Class),
        });
    return c_class;
}

// The four map entries share one layout: key (1, 1) and value (2, 5).
#define ZX_SNAP_MOUNT_PAIR_CLASS(Name, id)                                                          \
    const CXmlMessageClass& Name::Class()                                                           \
    {                                                                                               \
        static const CXmlMessageClass c_class(26, id, "VirtualServer::" #Name, #Name, 0,            \
                                              {XmlText(1, 1, "key"), XmlText(2, 5, "value")});      \
        return c_class;                                                                             \
    }

// The macro makes both the qualified name and the XML element name from the class name, so
// renaming a class here also changes the document format. The ids have to agree with those listed
// in the header.
ZX_SNAP_MOUNT_PAIR_CLASS(OrigDSToMountedDSMapping, 134)
ZX_SNAP_MOUNT_PAIR_CLASS(OrigLUNUUIDToMountedLUNUUIDMapping, 135)
ZX_SNAP_MOUNT_PAIR_CLASS(OrigLunNameToLocalDiskMapping, 136)
ZX_SNAP_MOUNT_PAIR_CLASS(SourceToTargetHostNameMapping, 137)

#undef ZX_SNAP_MOUNT_PAIR_CLASS

}  // namespace VirtualServer
