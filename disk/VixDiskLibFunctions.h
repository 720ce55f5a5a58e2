// The function tables of the two disk kit libraries: one pointer per name the
// loader looks up, null until found (and null for good when the library lacks
// it). Shared by every file of the disk access layer.
#pragma once

#include "disk/VixMntApi.h"

struct SVixDiskLibFunctions {
#define ZX_KIT_TABLE_ENTRY(name) name##_fn name = nullptr;
    ZXVDDK_DISKLIB_FUNCTIONS(ZX_KIT_TABLE_ENTRY)
};

struct SVixMntApiFunctions {
    ZXVMNT_FUNCTIONS(ZX_KIT_TABLE_ENTRY)
#undef ZX_KIT_TABLE_ENTRY
    // In the table, never looked up: the kit declares it for another platform.
    VixMntapi_OpenDiskSet_fn VixMntapi_OpenDiskSet = nullptr;
};

extern SVixDiskLibFunctions g_vixDiskLib;
extern SVixMntApiFunctions g_vixMntApi;
