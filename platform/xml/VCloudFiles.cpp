// Field tables of the vCloud bridge's files; see VirtualServerVMConfig.cpp
// for the form.
#include "platform/xml/VCloudFiles.h"

namespace VCloud {

const CXmlMessageClass& Org::Class()
{
    // The enumerator gives the index and the literal beside it the tag. The two are equal here,
    // and callers that pass both depend on the pair staying as it is.
    static const CXmlMessageClass c_class(111, 1, "VCloud::Org", "Org", 0, {
        XmlText(ORG_NAME, 1, "orgName"),
        XmlText(ORG_VDC, 2, "vdcName"),
        XmlText(ORG_VAPP, 3, "vAppName"),
        XmlText(ORG_VCENTER, 4, "vCenterName"),
    });
    return c_class;
}

const CXmlMessageClass& VApp::Class()
{
    // "networks" is a list of plain texts, so it is reached through getliststring; getlistobject
    // reports a wrong kind.
    static const CXmlMessageClass c_class(111, 2, "VCloud::VApp", "VApp", 0, {
        XmlText(VAPP_NAME, 1, "vAppName"),
        XmlTextList(VAPP_NETWORKS, 2, "networks"),
    });
    return c_class;
}

const CXmlMessageClass& VM::Class()
{
    // "owners" is a text list, but "networkConnections" is one single text and needs getstring.
    static const CXmlMessageClass c_class(111, 3, "VCloud::VM", "VM", 0, {
        XmlText(VM_ID, 1, "vmId"),
        XmlText(VM_NAME, 2, "vmName"),
        XmlText(VM_MOREF, 3, "vmMoref"),
        XmlText(VM_STORAGE_PROFILE, 4, "storageProfile"),
        XmlTextList(VM_OWNERS, 5, "owners"),
        XmlText(VM_NETWORK_CONNECTIONS, 6, "networkConnections"),
        XmlObjectList(VM_METADATA, 7, "metadata", &VM_Metadata::Class),
    });
    return c_class;
}

const CXmlMessageClass& VM_Metadata::Class()
{
    // Keys are not checked for uniqueness when a metadata list is stored, so two entries with the
    // same key are both kept.
    static const CXmlMessageClass c_class(111, 4, "VCloud::VM_Metadata", "VM_Metadata", 0, {
        XmlText(VM_METADATA_KEY, 1, "key"),
        XmlText(VM_METADATA_VALUE, 2, "value"),
    });
    return c_class;
}

}  // namespace VCloud
