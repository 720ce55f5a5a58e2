// Field tables of the neutral VM configuration document. A new class is one
// more table like these: family and id, qualified name, element name, class
// check value (0 = none) and one entry per field (index, tag, XML name and,
// for objects and lists, the item class), plus its line in
// XmlMessageClasses.cpp. Names follow platform/xml/README.md.
#include "platform/xml/VirtualServerVMConfig.h"

namespace VirtualServer {

const CXmlMessageClass& VMConfig::Class()
{
    static const CXmlMessageClass c_class(26, 85, "VirtualServer::VMConfig", "VMConfig", 0, {
        XmlText(1, 1, "vmGuid"),
        XmlText(2, 5, "biosUuid"),
        XmlText(3, 9, "vmName"),
        XmlText(4, 13, "datacenter"),
        XmlText(5, 17, "datastore"),
        XmlText(6, 21, "host"),
        XmlText(7, 25, "guestOS"),
        XmlInt64(8, 29, "memorySizeMB"),
        XmlInt64(9, 30, "numCPUs"),
        XmlObjectList(10, 31, "disks", &VMConfig_Disk::Class),
        XmlObjectList(11, 32, "networkCards", &VMConfig_NetworkCard::Class),
        XmlObjectList(12, 33, "tags", &VMConfig_Tag::Class),
        XmlText(13, 34, "metadataText"),
        XmlText(15, 42, "resourcePool"),
        XmlText(16, 46, "configText"),
        XmlInt64(17, 50, "configFlag"),
        XmlObjectList(18, 51, "securityGroups", &VMConfig_SecurityGroup::Class),
        XmlText(20, 53, "firmware"),
        XmlText(21, 57, "filterText4"),
    });
    return c_class;
}

const CXmlMessageClass& VMConfig_Disk::Class()
{
    static const CXmlMessageClass c_class(26, 81, "VirtualServer::VMConfig_Disk", "VMConfig_Disk", 0, {
        XmlText(1, 1, "fileName"),
        XmlText(2, 5, "diskGuid"),
        XmlText(3, 9, "busType"),
        XmlInt64(4, 13, "maxSize"),
        XmlInt64(5, 14, "metadataFlag"),
    });
    return c_class;
}

const CXmlMessageClass& VMConfig_NetworkCard::Class()
{
    static const CXmlMessageClass c_class(26, 82, "VirtualServer::VMConfig_NetworkCard", "VMConfig_NetworkCard", 0, {
        XmlText(1, 1, "label"),
        XmlText(2, 5, "network"),
        XmlText(3, 9, "macAddress"),
        XmlInt64(4, 13, "connectAtPowerOn"),
        XmlText(5, 14, "metadataText"),
    });
    return c_class;
}

const CXmlMessageClass& VMConfig_Tag::Class()
{
    static const CXmlMessageClass c_class(26, 83, "VirtualServer::VMConfig_Tag", "VMConfig_Tag", 0, {
        XmlText(1, 1, "name"),
        XmlText(2, 5, "value"),
    });
    return c_class;
}

const CXmlMessageClass& VMConfig_SecurityGroup::Class()
{
    static const CXmlMessageClass c_class(26, 84, "VirtualServer::VMConfig_SecurityGroup",
                                          "VMConfig_SecurityGroup", 0, {
        XmlText(1, 1, "secondValue"),
        XmlText(2, 5, "firstValue"),
    });
    return c_class;
}

}  // namespace VirtualServer
