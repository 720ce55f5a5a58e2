// The mount library's functions as the disk library implements them. The
// mount library itself only forwards to this table, which the disk library
// beside it exports, so both share one state and one control interface.
#pragma once

#include "disk/VixMntApi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZXVDDKSIM_MOUNT_FIELD(name) name##_fn name;
typedef struct ZxVddkSimMountTable {
    ZXVMNT_FUNCTIONS(ZXVDDKSIM_MOUNT_FIELD)
} ZxVddkSimMountTable;
#undef ZXVDDKSIM_MOUNT_FIELD

typedef const ZxVddkSimMountTable*(ZxVddkSim_MountTable_t)(void);

#ifdef __cplusplus
}  // extern "C"
#endif
