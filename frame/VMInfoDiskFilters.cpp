// Disk filters of a mount: the base walks the job's filters and asks the
// test of each filter's kind; implementations supply the tests.
#include "frame/VMInfo.h"

bool CVMInfo::IsDiskFiltered(const MountCtx& ctx, const VMInfoStructs::SDisk& disk) {
    for (const SDiskFilter& filter : ctx.m_vecDiskFilters) {
        bool matched = false;
        switch (filter.nType) {
            case 1:
                matched = IsDiskFilteredByPath(filter.strValue, disk);
                break;
            case 2:
                matched = IsDiskFilteredByPattern(filter.strValue, disk);
                break;
            case 3:
                matched = IsDiskFilteredByVirtualDeviceNode(filter.strValue, disk);
                break;
            case 4:
                matched = IsDiskFilteredByDatastore(ctx, filter.strValue, disk);
                break;
            case 5:
                matched = IsDiskFilteredByLabel(filter.strValue, disk);
                break;
            case 6:
                matched = IsDiskFilteredByType(filter.strValue, disk);
                // Google Cloud type filters name the disks to keep.
                if (ctx.m_eInstanceType == 1301 && !filter.bNoInvert) matched = !matched;
                break;
            case 7:
                matched = IsDiskFilteredByIndexPath(filter.strValue, disk);
                break;
            case 8:
                matched = IsDiskFilteredByTag(filter.strValue, filter.strValue2, disk);
                break;
            default:
                m_evDebug.Error("virtual bool CVMInfo::IsDiskFiltered(const MountCtx&, const VMInfoStructs::SDisk&)",
                                "Unknown filter type [%d]", static_cast<int>(filter.nType));
                break;
        }
        if (matched) return true;
    }
    return false;
}
