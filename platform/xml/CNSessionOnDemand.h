// Messages of the on-demand service session (family 9): the request that
// launches a service on a client of the backup system and the details of
// the launched service, which the attach and the service's greeting carry.
#pragma once

#include "platform/xml/CNMessageBase.h"

namespace CNSession {
ZX_XML_MESSAGE_CLASS(LaunchOnDemandServiceDetails);  // 9, 57
ZX_XML_MESSAGE_CLASS(LaunchOnDemandServiceReq);      // 9, 60
}  // namespace CNSession
