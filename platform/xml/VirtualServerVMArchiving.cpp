// Field table of the archive stub document; see VirtualServerVMConfig.cpp
// for the form.
#include "platform/xml/VirtualServerVMArchiving.h"

namespace VirtualServer {

const CXmlMessageClass& VMArchivingData::Class()
{
    static const CXmlMessageClass c_class(26, 86, "VirtualServer::VMArchivingData", "VMArchivingData", 0, {
        XmlInt64(VMARCH_STUB_STATUS, 1, "stubStatus"),
        XmlInt64(VMARCH_CLIENT_ID, 2, "clientId"),
    });
    return c_class;
}

}  // namespace VirtualServer
