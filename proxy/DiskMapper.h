// CDiskMapper: the disk mapper that callers create (see CDiskMapperLinux);
// one belongs to each VMware object. Other libraries make one through the
// exported CreateCDiskMapperObject.
#pragma once

#include "ZXVMInfoExport.h"
#include "proxy/DiskMapperLinux.h"

class CDiskMapper : public CDiskMapperLinux {
public:
    CDiskMapper();
    ~CDiskMapper() override;
};

extern "C" {
// Stores a new mapper, not yet initialised, in *out and returns 1; the
// caller owns it and calls Init first. A null out creates nothing and
// returns 0.
ZX_EXPORT int CreateCDiskMapperObject(CDiskMapper** out);
}
