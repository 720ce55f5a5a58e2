// Field tables of a machine's index record and network adapter list. Names
// follow platform/xml/README.md.
#include "platform/xml/IdxMetadataVirtualServer.h"

namespace IdxMetadata {

const CXmlMessageClass& VirtualServerIdxMetaData::Class()
{
    // Index and tag differ for most fields, and callers must not mix them up. "metadataNumber" has
    // index 29 and tag 86, so getint64 needs 86 while isSet needs 29. A setter given 29 for both
    // finds no field, because no tag 29 exists here.
    static const CXmlMessageClass c_class(101, 38, "IdxMetadata::VirtualServerIdxMetaData",
                                          "VirtualServerIdxMetaData", 0, {
        XmlText(1, 1, "hostName"),
        XmlText(2, 5, "datastoreName"),
        XmlText(3, 9, "resourcePool"),
        XmlText(4, 13, "inventoryPath"),
        XmlText(17, 47, "metadataText24"),
        XmlText(23, 62, "networkCards"),
        XmlInt64(29, 86, "metadataNumber"),
        XmlText(33, 96, "metadataText8"),
        XmlText(34, 100, "metadataText9"),
        XmlInt64(40, 121, "metadataFlag88"),
        XmlText(42, 123, "metadataText29"),
        XmlInt64(43, 127, "metadataFlag120"),
        XmlText(49, 136, "securityGroups"),
        XmlText(50, 140, "keyPairs"),
        XmlText(61, 169, "metadataText86"),
        XmlText(62, 173, "firmware"),
        XmlText(64, 181, "metadataText100"),
    });
    return c_class;
}

// The item class is passed as a function and asked for only when needed, so VMNetwork may be
// defined further down. Items of another class are refused by setlistobject.
const CXmlMessageClass& VMNetworks::Class()
{
    static const CXmlMessageClass c_class(101, 99, "IdxMetadata::VMNetworks", "VMNetworks", 0, {
        XmlObjectList(1, 1, "networks", &VMNetwork::Class),
    });
    return c_class;
}

const CXmlMessageClass& VMNetwork::Class()
{
    // "flag14" is read with tag 49 but tested with index 13.
    static const CXmlMessageClass c_class(101, 98, "IdxMetadata::VMNetwork", "VMNetwork", 0, {
        XmlText(1, 1, "label"),
        XmlText(2, 5, "macAddress"),
        XmlText(3, 9, "networkName"),
        XmlText(4, 13, "metadataText"),
        XmlInt64(13, 49, "flag14"),
    });
    return c_class;
}

}  // namespace IdxMetadata
