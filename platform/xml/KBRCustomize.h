// Messages of the recovery appliance's customisation service (family 104):
// the request that changes a restored machine's guest and its reply.
#pragma once

#include "platform/xml/CNMessageBase.h"

namespace KBR {
ZX_XML_MESSAGE_CLASS(KBRDiskInfo);          // 104, 1
ZX_XML_MESSAGE_CLASS(KBRError);             // 104, 4
ZX_XML_MESSAGE_CLASS(VMIPAddressOptions);   // 104, 27
ZX_XML_MESSAGE_CLASS(VSVMCustomizeReq);     // 104, 28
ZX_XML_MESSAGE_CLASS(VSVMCustomizeResp);    // 104, 29
}  // namespace KBR
