// The vCloud network connections text of a machine: "index=network" entries
// joined by ";", the index counting the machine's adapters from 0.
#include <cctype>

#include "vcloud/VMWareCloudInfo.h"

namespace {

// Length of "Network Adapter ", the label's prefix before its number.
const size_t kAdapterLabelPrefix = 16;

bool AllDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The adapter index a label stands for: the label itself when it is a
// number, else the number after the prefix less one ("Network Adapter 1"
// is index 0). False when the label gives none.
bool IndexFromLabel(const std::string& label, std::string& index) {
    if (AllDigits(label)) {
        index = label;
        return true;
    }
    if (label.size() <= kAdapterLabelPrefix) return false;
    unsigned long number = 0;
    size_t digits = 0;
    for (size_t i = kAdapterLabelPrefix; i < label.size() && isdigit(static_cast<unsigned char>(label[i])); ++i) {
        if (++digits > 9) return false;  // no machine has that many adapters
        number = number * 10 + static_cast<unsigned long>(label[i] - '0');
    }
    if (number == 0) return false;
    index = std::to_string(number - 1);
    return true;
}

}  // namespace

bool CVMWareCloudInfo::ParseNetworkConnectionsInfo(const std::string& text,
                                                   std::vector<VMInfoStructs::SVMNetworkCard>& cards) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        start = end + 1;
        // An empty text or a stray separator stands for no adapter.
        if (item.empty()) continue;
        VMInfoStructs::SVMNetworkCard card;
        const size_t equals = item.find('=');
        card.strLabel = item.substr(0, equals);
        if (equals != std::string::npos) card.strNetworkName = item.substr(equals + 1);
        cards.push_back(card);
    }
    return true;
}

std::string CVMWareCloudInfo::ConstructNetworkConnectionsInfo(const std::vector<VMInfoStructs::SVMNetworkCard>& cards) {
    std::string text;
    for (const VMInfoStructs::SVMNetworkCard& card : cards) {
        std::string index;
        if (!IndexFromLabel(card.strLabel, index)) {
            EvDebug().Debug(__PRETTY_FUNCTION__, "Unable to parse network connection label: %s",
                            card.strLabel.c_str());
            continue;
        }
        // Separators only between the entries given: a card left out at the
        // end must not leave an empty entry behind.
        if (!text.empty()) text += ";";
        text += index + "=" + card.strNetworkName;
    }
    return text;
}
