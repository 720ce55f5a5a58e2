// Field tables of the on-demand service session. Names follow
// platform/xml/README.md.
#include "platform/xml/CNSessionOnDemand.h"

namespace CNSession {

// The table is built on the first call and the same object is returned afterwards; messages
// compare its address to recognise their class.
const CXmlMessageClass& LaunchOnDemandServiceDetails::Class()
{
    static const CXmlMessageClass c_class(9, 57, "CNSession::LaunchOnDemandServiceDetails",
                                          "LaunchOnDemandServiceDetails", 0, {
        XmlText(1, 1, "clientName"),
        XmlText(2, 2, "serviceName"),
        XmlText(3, 3, "hostAddress"),
        XmlInt64(4, 4, "port"),
    });
    return c_class;
}

const CXmlMessageClass& LaunchOnDemandServiceReq::Class()
{
    // Numbers 3 and 4 are not used in this table, so "launchMode" is reached only as 5; a setter
    // given index 3 returns kXmlErrUnknownField.
    static const CXmlMessageClass c_class(9, 60, "CNSession::LaunchOnDemandServiceReq", "LaunchOnDemandServiceReq",
                                          0, {
        XmlText(1, 1, "clientName"),
        XmlText(2, 2, "serviceName"),
        XmlInt64(5, 5, "launchMode"),
    });
    return c_class;
}

}  // namespace CNSession
