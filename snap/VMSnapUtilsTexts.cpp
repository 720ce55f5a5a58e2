// Text forms of a machine's key pairs and security groups that the generic
// snapshot metadata document carries in its index record.
#include "platform/xml/VirtualServerSnapBackup.h"
#include "platform/xml/XMLDecoder.h"
#include "snap/VMSnapUtils.h"

namespace {

// A container of pair records (key pairs, security groups): field 1 of the
// container lists the items; each item holds the record's second text in
// field 1 and its first in field 2.
template <typename Pair>
int SerializePairs(const CXmlMessageClass& containerCls, const CXmlMessageClass& itemCls,
                   const std::vector<Pair>& list, std::string& text) {
    // An empty list still produces a container, just with no items in it, so it is not an error.
    CNMessageList items;
    for (const Pair& p : list) {
        CNMessageBase item(itemCls);
        // The texts are stored in reverse order: a pair with first "a" and second "b" puts "b" in
        // field 1 and "a" in field 2. DecodePairs reads with the same numbers, so both must change
        // together or the texts no longer come back in their places.
        item.setstring(1, 1, p.strSecond);
        item.setstring(2, 5, p.strFirst);
        items.push_back(item);
    }
    CNMessageBase container(containerCls);
    container.setlistobject(1, 1, items);
    return container.serialize(text, false);
}

// Appends to the list without clearing it. Nothing is added until the whole text has decoded, so a
// failure leaves the list as it was.
template <typename Pair>
bool DecodePairs(const CXmlMessageClass& containerCls, const std::string& text, std::vector<Pair>& list) {
    XMLDecoder decoder;
    decoder.initialize();
    CNMessageBase container(containerCls);
    if (decoder.decode(text, container) != kXmlOk) return false;
    for (const CNMessageBase& item : container.getlistobject(1, 1)) {
        Pair p;
        p.strFirst = item.getstring(2, 5);
        p.strSecond = item.getstring(1, 1);
        list.push_back(p);
    }
    return true;
}

}  // namespace

// A failure yields an empty string and a log entry, so the caller gets no error code to test.
std::string CVMSnapUtil::SerializeKeyPair(const std::vector<VMInfoStructs::SKeyPairInfo>& list) {
    std::string text;
    const int rc =
        SerializePairs(VirtualServer::VMLoginKeyPairs::Class(), VirtualServer::VMLoginKeyPair::Class(), list, text);
    if (rc == kXmlOk) return text;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to serialize key pairs. Code [%d]", rc);
    return std::string();
}

// Differs from SerializeKeyPair only in the message classes; failure is likewise reported as an
// empty string.
std::string CVMSnapUtil::SerializeSecurityGroup(const std::vector<VMInfoStructs::SSecurityGroupInfo>& list) {
    std::string text;
    const int rc = SerializePairs(VirtualServer::VMNetworkSecurityGroups::Class(),
                                  VirtualServer::VMNetworkSecurityGroup::Class(), list, text);
    if (rc == kXmlOk) return text;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to serialize security groups. Code [%d]", rc);
    return std::string();
}

// The decoded pairs follow any already in the list, so pass an empty list to get just those in the
// text.
bool CVMSnapUtil::UnSerializeKeyPair(const std::string& text, std::vector<VMInfoStructs::SKeyPairInfo>& list) {
    if (DecodePairs(VirtualServer::VMLoginKeyPairs::Class(), text, list)) return true;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to unserialize.");
    return false;
}

// Needs text written with the security group classes, since the container class given here directs
// the decoding.
bool CVMSnapUtil::UnSerializeSecurityGroup(const std::string& text,
                                           std::vector<VMInfoStructs::SSecurityGroupInfo>& list) {
    if (DecodePairs(VirtualServer::VMNetworkSecurityGroups::Class(), text, list)) return true;
    m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to unserialize.");
    return false;
}
