// Ordering of standard strings that ignores case, the comparator of the
// contexts' case-blind maps (RestoreCtx::m_mapNetworkRules).
#pragma once

#include <string>

#include "ZXVMInfoExport.h"

struct ZX_EXPORT __less_nocase_cmp {
    bool operator()(const std::string& a, const std::string& b) const;
};
