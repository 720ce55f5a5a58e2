/*
 * Reaches an on-demand service in two steps that share one details message. SubmitTask looks up
 * the client's configured address and fills in client, service, host and port; Attach then
 * connects to that host and port and accepts the peer only after a matching greeting.
 */
#include "platform/client/ZXOnDemandSvcClient.h"

#include <cerrno>
#include <cstdlib>

#include "platform/config/ZXPlatformInfo.h"

#define LOC FX_CODE_LOCATION("ZXOnDemandSvcClient")

CWqError ZXOnDemandSvcClient::SubmitTask(CNSession::LaunchOnDemandServiceReq& request,
                                         CNSession::LaunchOnDemandServiceDetails& details) {
    const std::string client = request.getstring(1, 1);
    const std::string service = request.getstring(2, 2);
    if (client.empty() || service.empty())
        return FXErrorUtil::ErrorErrno(LOC, EINVAL, "No client or service to launch");
    std::string where;
    if (!ZXPlatformInfo().getString("OnDemandServices", client.c_str(), where) || where.empty())
        return FXErrorUtil::ErrorErrno(LOC, EHOSTUNREACH, "No on-demand service known on client [%s]", client.c_str());
    // The last colon separates the port, so "host1:8400" gives "host1" and 8400. Without a colon
    // the port stays 0 and is refused below.
    size_t colon = where.rfind(':');
    char* end = nullptr;
    long port = colon == std::string::npos ? 0 : strtol(where.c_str() + colon + 1, &end, 10);
    // end is still null when strtol was not called; otherwise it must have reached the end of the
    // text, so "host1:84x" is refused.
    if (port <= 0 || port > 65535 || (end && *end))
        return FXErrorUtil::ErrorErrno(LOC, EINVAL, "Bad service address [%s] of client [%s]", where.c_str(),
                                       client.c_str());
    // Filled only after all checks, so a failed call leaves details unchanged.
    details.setstring(1, 1, client);
    details.setstring(2, 2, service);
    details.setstring(3, 3, where.substr(0, colon));
    details.setint64(4, 4, port);
    return CWqError::Success();
}

CWqError ZXOnDemandSvcClient::Attach(CNSession::LaunchOnDemandServiceDetails& details, CZxNetwork& connection) {
    CWqIPAddr address;
    CWqError err = CWqIPAddr::GetByName(details.getstring(3, 3), address, 0);
    if (err.IsError()) return err.Push(LOC);
    address.SetPortNumber(static_cast<int>(details.getint64(4)));
    err = connection.Connect(address);
    if (err.IsError()) return err.Push(LOC);
    std::unique_ptr<CNMessageBase> greeting;
    bool lost = false;
    err = connection.ReceiveXMLMessage(greeting, 0, c_nGreetingTimeoutSec, lost);
    if (err.IsError()) {
        // From here on the connection is open, so each failure closes it before returning.
        connection.Close();
        return err.Push(LOC);
    }
    const CXmlMessageClass& expected = CNSession::LaunchOnDemandServiceDetails::Class();
    // The class is compared first, so the service field is read only from a message of the
    // expected layout.
    if (greeting->GetClass() != &expected || greeting->getstring(2, 2) != details.getstring(2, 2)) {
        connection.Close();
        return FXErrorUtil::ErrorErrno(LOC, EPROTO, "The peer is not the launched service [%s]",
                                       details.getstring(2, 2).c_str());
    }
    // The remote name is taken from the greeting only once the greeting has matched.
    connection.SetRemoteClientName(greeting->getstring(1, 1));
    return CWqError::Success();
}
