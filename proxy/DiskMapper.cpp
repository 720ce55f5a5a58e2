/*
 * Creates the concrete disk mapper for callers in other libraries.
 */
#include "proxy/DiskMapper.h"

#include <new>

CDiskMapper::CDiskMapper() {}

CDiskMapper::~CDiskMapper() {}

extern "C" ZX_EXPORT int CreateCDiskMapperObject(CDiskMapper** out) {
    if (!out) return 0;
    *out = new CDiskMapper();
    return 1;
}
