// Table form of the error catalogue's arms. Each arm is one or more rows of
// the same code, in the order their conditions are tested; the first row whose
// condition holds gives the text and the event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "common/VMInfoErrorCatalogue.h"

namespace VMInfoErrorCatalogue {
namespace Arms {

// Values an arm puts into its text or its event.
enum EValue : unsigned char {
    VMName,
    Host,
    Datastore,
    Datacenter,
    Server,
    SourceVM,
    Details,
    Text,             // the text the arm has just produced
    AccessNode,
    InventoryWord,
    VMSize,
    ImageName,
    MetadataAddress,  // the cloud instance-metadata endpoint (a setting)
    Literal,          // the row's fixed event argument
};

constexpr size_t c_nMaxValues = 4;

struct SValueList {
    EValue aValues[c_nMaxValues] = {};
    unsigned char nCount = 0;

    constexpr SValueList() = default;
    constexpr SValueList(std::initializer_list<EValue> values) {
        for (EValue v : values) {
            if (nCount < c_nMaxValues) aValues[nCount] = v;
            ++nCount;  // an overlong list shows as nCount > c_nMaxValues
        }
    }
};

enum class EForm : unsigned char { Any, Backup, NoMount };

// A row's condition: the form that asked, instance wording, and the instance
// types the row is for (all zero: any type).
struct SCondition {
    EForm eForm = EForm::Any;
    bool bInstanceWording = false;
    int aTypes[3] = {0, 0, 0};
};

constexpr SCondition c_any{};
constexpr SCondition c_backup{EForm::Backup, false, {0, 0, 0}};
constexpr SCondition c_noMount{EForm::NoMount, false, {0, 0, 0}};
constexpr SCondition c_instance{EForm::Any, true, {0, 0, 0}};
constexpr SCondition c_backupInstance{EForm::Backup, true, {0, 0, 0}};

constexpr SCondition Type(int a, int b = 0, int c = 0) { return SCondition{EForm::Any, false, {a, b, c}}; }
constexpr SCondition BackupType(int a, int b = 0, int c = 0) {
    return SCondition{EForm::Backup, false, {a, b, c}};
}
constexpr SCondition NoMountType(int a, int b = 0, int c = 0) {
    return SCondition{EForm::NoMount, false, {a, b, c}};
}

// The generic message: its single argument is the whole text.
constexpr uint32_t c_genericEvent = 0x4800006A;

struct SArmRow {
    int nCode;
    SCondition condition;
    const char* pszFormat;     // "%s" placeholders filled with textValues in order
    SValueList textValues;
    uint32_t nEventId;
    SValueList eventValues;    // appended as text arguments after the id is set
    const char* pszLiteral = nullptr;  // the value of Literal
    EArmResult eResult = EArmResult::TextAndEvent;
};

struct STable {
    const SArmRow* pRows;
    size_t nCount;
};

// The rows by range of codes; each table is in ascending code order.
STable RowsOf1To99();
STable RowsOf100To199();
STable RowsOf200Up();

// Codes that share the arm of another code: {code, code whose rows it uses}.
struct SAlias {
    int nCode;
    int nSameAs;
};
extern const SAlias c_aliases[];
extern const size_t c_nAliases;

// Every code that has an arm of its own or shares one, ascending.
std::vector<int> ListedCodes();

// The rows of a code (after aliasing), in test order; empty when it has no arm.
const std::vector<const SArmRow*>& RowsOf(int nCode);

bool ConditionHolds(const SCondition& condition, const SInputs& in);

// Setting that names the cloud instance-metadata endpoint.
constexpr const char* c_pszMetadataSection = "VirtualServer";
constexpr const char* c_pszMetadataKey = "sInstanceMetadataAddress";
constexpr const char* c_pszMetadataDefault = "169.254.169.254";

}  // namespace Arms
}  // namespace VMInfoErrorCatalogue
