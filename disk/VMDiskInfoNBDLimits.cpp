// The allowance of NBD handles the disk access object may keep open: the
// agent raises it per disk stream it is about to open and lowers it again.
#include "disk/VMDiskInfo.h"

namespace {
const int64_t kMaxNBDHandlesCeiling = 52;
const int64_t kRestoreNBDHandles = 20;
}  // namespace

bool CVMDiskInfo::IncrementMaxNDBHandlesAllowed(int count, bool backup) {
    ZxCriticalSectionLock lock(&m_nbdLimitLock);
    for (int i = 0; i < count && m_nMaxNBDHandles < kMaxNBDHandlesCeiling; ++i) ++m_nMaxNBDHandles;
    if (!backup) {
        m_nMaxNBDHandles = kRestoreNBDHandles;
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Max allowed NBD Open handles for Restore:[%ld]",
                        static_cast<long>(m_nMaxNBDHandles));
    }
    return true;
}

bool CVMDiskInfo::DecrementMaxNDBHandlesAllowed(int count) {
    ZxCriticalSectionLock lock(&m_nbdLimitLock);
    for (int i = 0; i < count && m_nMaxNBDHandles > m_nMinNBDHandles; ++i) --m_nMaxNBDHandles;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Max allowed NBD Open handles:[%ld]", static_cast<long>(m_nMaxNBDHandles));
    return true;
}

int64_t CVMDiskInfo::getMaxNDBHandlesAllowed() {
    ZxCriticalSectionLock lock(&m_nbdLimitLock);
    return m_nMaxNBDHandles;
}
