#include "common/VMInfoErrorCatalogue.h"

#include <algorithm>
#include <map>

#include "common/VMInfoErrorArms.h"
#include "platform/config/ZXPlatformInfo.h"

namespace VMInfoErrorCatalogue {
namespace Arms {

const SAlias c_aliases[] = {
    {39, 17},
    {5002, 5001},
    {7005, 4000},
};
const size_t c_nAliases = sizeof(c_aliases) / sizeof(c_aliases[0]);

namespace {

using RowIndex = std::map<int, std::vector<const SArmRow*>>;

// Built once; the tables are constant, so the index never changes.
const RowIndex& Index() {
    static const RowIndex index = [] {
        RowIndex built;
        for (const STable& table : {RowsOf1To99(), RowsOf100To199(), RowsOf200Up()}) {
            for (size_t i = 0; i < table.nCount; ++i) built[table.pRows[i].nCode].push_back(&table.pRows[i]);
        }
        return built;
    }();
    return index;
}

int Resolve(int nCode) {
    for (size_t i = 0; i < c_nAliases; ++i) {
        if (c_aliases[i].nCode == nCode) return c_aliases[i].nSameAs;
    }
    return nCode;
}

std::string ValueOf(EValue value, const SArmRow& row, const SInputs& in, const std::string& text) {
    switch (value) {
        case VMName: return in.strVMName;
        case Host: return in.strHost;
        case Datastore: return in.strDatastore;
        case Datacenter: return in.strDatacenter;
        case Server: return in.strServer;
        case SourceVM: return in.strSourceVM;
        case Details: return in.strDetails;
        case Text: return text;
        case AccessNode: return in.strAccessNode;
        case InventoryWord: return in.strInventoryWord;
        case VMSize: return in.strVMSize;
        case ImageName: return in.strImageName;
        case MetadataAddress:
            return ZXPlatformInfo().getString(c_pszMetadataSection, c_pszMetadataKey, c_pszMetadataDefault);
        case Literal: return row.pszLiteral ? row.pszLiteral : "";
    }
    return std::string();
}

// Fills each "%s" of the format with the next value; values are inserted as
// they are, so a '%' inside a VM name or details text is kept literally.
std::string FillFormat(const SArmRow& row, const SInputs& in) {
    std::string out;
    const std::string format = row.pszFormat ? row.pszFormat : "";
    size_t nNext = 0;
    size_t nPos = 0;
    while (nPos < format.size()) {
        size_t nFound = format.find("%s", nPos);
        if (nFound == std::string::npos) {
            out.append(format, nPos, std::string::npos);
            break;
        }
        out.append(format, nPos, nFound - nPos);
        if (nNext < row.textValues.nCount && nNext < c_nMaxValues) {
            out += ValueOf(row.textValues.aValues[nNext], row, in, std::string());
        }
        ++nNext;
        nPos = nFound + 2;
    }
    return out;
}

}  // namespace

const std::vector<const SArmRow*>& RowsOf(int nCode) {
    static const std::vector<const SArmRow*> none;
    const RowIndex& index = Index();
    auto it = index.find(Resolve(nCode));
    return it == index.end() ? none : it->second;
}

std::vector<int> ListedCodes() {
    std::vector<int> codes;
    for (const auto& entry : Index()) codes.push_back(entry.first);
    for (size_t i = 0; i < c_nAliases; ++i) codes.push_back(c_aliases[i].nCode);
    std::sort(codes.begin(), codes.end());
    return codes;
}

bool ConditionHolds(const SCondition& condition, const SInputs& in) {
    if (condition.eForm == EForm::Backup && !in.bBackup) return false;
    if (condition.eForm == EForm::NoMount && in.bBackup) return false;
    if (condition.bInstanceWording && !in.bInstanceWording) return false;
    if (condition.aTypes[0] == 0) return true;
    for (int nType : condition.aTypes) {
        if (nType != 0 && nType == in.nInstanceType) return true;
    }
    return false;
}

}  // namespace Arms

EArmResult RunArm(const SInputs& in, std::string& text, EvMessageContainer& event) {
    using namespace Arms;
    for (const SArmRow* row : RowsOf(in.nCode)) {
        if (!ConditionHolds(row->condition, in)) continue;
        if (row->eResult == EArmResult::Nothing) {
            text.clear();
            return EArmResult::Nothing;
        }
        text = FillFormat(*row, in);
        if (row->eResult == EArmResult::TextOnly) return EArmResult::TextOnly;
        event.SetMessageID(static_cast<int>(row->nEventId), true);
        for (unsigned char i = 0; i < row->eventValues.nCount && i < c_nMaxValues; ++i) {
            event << ValueOf(row->eventValues.aValues[i], *row, in, text).c_str();
        }
        return EArmResult::TextAndEvent;
    }
    return EArmResult::NoArm;
}

}  // namespace VMInfoErrorCatalogue
