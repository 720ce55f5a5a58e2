// Messages of the neutral VM configuration document (family 26).
#pragma once

#include "platform/xml/CNMessageBase.h"

namespace VirtualServer {
ZX_XML_MESSAGE_CLASS(VMConfig);                // 26, 85
ZX_XML_MESSAGE_CLASS(VMConfig_Disk);           // 26, 81
ZX_XML_MESSAGE_CLASS(VMConfig_NetworkCard);    // 26, 82
ZX_XML_MESSAGE_CLASS(VMConfig_Tag);            // 26, 83
ZX_XML_MESSAGE_CLASS(VMConfig_SecurityGroup);  // 26, 84
}  // namespace VirtualServer
