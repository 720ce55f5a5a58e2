// The network adapter text that the index record of the snapshot metadata
// document carries: a serialized adapter list, or the older flat form.
#include <boost/tokenizer.hpp>

#include "platform/xml/IdxMetadataVirtualServer.h"
#include "platform/xml/XMLDecoder.h"
#include "snap/VMSnapUtils.h"

namespace {

// Pieces of a flat text: split at sep, with double quotes around literal
// text and the backslash as escape. A malformed escape ends the text; the
// pieces before it stay.
std::vector<std::string> SplitQuoted(const std::string& text, char sep) {
    std::vector<std::string> out;
    boost::escaped_list_separator<char> separator('\\', sep, '"');
    boost::tokenizer<boost::escaped_list_separator<char>> tokens(text, separator);
    try {
        for (const auto& token : tokens) out.push_back(token);
    } catch (const boost::escaped_list_error&) {
    }
    return out;
}

void ReadFlatNetworkText(const std::string& text, std::vector<VMInfoStructs::SVMNetworkCard>& adapters) {
    for (const std::string& piece : SplitQuoted(text, ';')) {
        const std::vector<std::string> parts = SplitQuoted(piece, '=');
        if (parts.size() < 2) continue;
        VMInfoStructs::SVMNetworkCard card;
        card.strLabel = parts[0];
        card.strNetworkName = parts[1];
        if (parts.size() == 3) card.strField7 = parts[2];
        adapters.push_back(card);
    }
}

}  // namespace

std::string SerializeVmNetwork(const std::vector<VMInfoStructs::SVMNetworkCard>& adapters) {
    CNMessageList items;
    unsigned int number = 1;
    for (const auto& card : adapters) {
        IdxMetadata::VMNetwork item;
        item.setstring(1, 1, card.strLabel.empty() ? std::to_string(number) : card.strLabel);
        item.setstring(3, 9, card.strNetworkName);
        if (!card.strField7.empty()) item.setstring(4, 13, card.strField7);
        item.setstring(2, 5, card.strMacAddress);
        item.setint64(13, 49, card.bField14 ? 1 : 0);
        items.push_back(item);
        ++number;
    }
    IdxMetadata::VMNetworks list;
    list.setlistobject(1, 1, items);
    std::string text;
    if (list.serialize(text, false) != kXmlOk) return std::string();
    return text;
}

bool UnserializeVmNetwork(const std::string& text, std::vector<VMInfoStructs::SVMNetworkCard>& adapters) {
    XMLDecoder decoder;
    decoder.initialize();
    IdxMetadata::VMNetworks list;
    if (decoder.decode(text, list) != kXmlOk) {
        ReadFlatNetworkText(text, adapters);
        return true;
    }
    if (!list.isSet(1)) return true;
    for (const CNMessageBase& item : list.getlistobject(1, 1)) {
        VMInfoStructs::SVMNetworkCard card;
        if (item.isSet(1)) card.strLabel = item.getstring(1, 1);
        if (item.isSet(2)) card.strMacAddress = item.getstring(2, 5);
        if (item.isSet(3)) card.strNetworkName = item.getstring(3, 9);
        if (item.isSet(4)) card.strField7 = item.getstring(4, 13);
        if (item.isSet(13)) card.bField14 = item.getint64(49) != 0;
        adapters.push_back(card);
    }
    return true;
}

