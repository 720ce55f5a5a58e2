// The files the vCloud bridge saves beside a backed-up vCloud machine and
// reads back when the machine is imported into a vApp again (family 111):
// the organisation file "vCloudOrg.xml", the vApp file "vCloudVApp.xml" and
// the machine file "vCloudVM.xml".
#pragma once

#include "platform/xml/CNMessageBase.h"

namespace VCloud {
ZX_XML_MESSAGE_CLASS(Org);          // 111, 1
ZX_XML_MESSAGE_CLASS(VApp);         // 111, 2
ZX_XML_MESSAGE_CLASS(VM);           // 111, 3
ZX_XML_MESSAGE_CLASS(VM_Metadata);  // 111, 4

enum EOrgField { ORG_NAME = 1, ORG_VDC = 2, ORG_VAPP = 3, ORG_VCENTER = 4 };
enum EVAppField { VAPP_NAME = 1, VAPP_NETWORKS = 2 };
enum EVMField {
    VM_ID = 1,
    VM_NAME = 2,
    VM_MOREF = 3,
    VM_STORAGE_PROFILE = 4,
    VM_OWNERS = 5,
    VM_NETWORK_CONNECTIONS = 6,
    VM_METADATA = 7
};
enum EVMMetadataField { VM_METADATA_KEY = 1, VM_METADATA_VALUE = 2 };
}  // namespace VCloud
