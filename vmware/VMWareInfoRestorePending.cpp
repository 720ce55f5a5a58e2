// The conversion restore's phases, until built: each fails with a logged
// error and the not-available code.
#include "vmware/VMWareInfo.h"

#define ZX_NOT_AVAILABLE() _FailNotAvailable(__PRETTY_FUNCTION__, __func__)

int CVMWareInfo::_InitRestoreVM_VCB4_ConvertFullVM(const RestoreCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::_PreRestoreVM_VCB4_ConvertFullVM(const RestoreCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::_RestoreVM_VCB4_ConvertFullVM(const RestoreCtx&) { return ZX_NOT_AVAILABLE(); }
int CVMWareInfo::_PostRestoreVM_VCB4_ConvertFullVM(const RestoreCtx&) { return ZX_NOT_AVAILABLE(); }
