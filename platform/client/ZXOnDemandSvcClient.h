// Stand-in of the backup system's on-demand service client: launches a
// service on another client of the backup system and connects to it. Here
// the service of a client is found in the settings, section
// "OnDemandServices", key = the client name, value "address:port" of the
// launched service; the service greets a connection with a
// CNSession::LaunchOnDemandServiceDetails message that names its client.
#pragma once

#include "platform/base/CWqError.h"
#include "platform/net/CZxNetwork.h"
#include "platform/xml/CNSessionOnDemand.h"

class ZXOnDemandSvcClient {
public:
    // Seconds to wait for the launched service's greeting.
    static const int c_nGreetingTimeoutSec = 60;

    // Launches the service the request names (member 2) on its client
    // (member 1) and fills the details through which to attach.
    CWqError SubmitTask(CNSession::LaunchOnDemandServiceReq& request,
                        CNSession::LaunchOnDemandServiceDetails& details);
    // Connects the network connection to the launched service; the
    // connection then names the client the service announced.
    CWqError Attach(CNSession::LaunchOnDemandServiceDetails& details, CZxNetwork& connection);
};
