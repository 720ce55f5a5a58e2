// Growing a base disk, as a host extends a disk of a machine without
// snapshots.
#include <unistd.h>

#include <algorithm>

#include "platform/vdisk/VDisk.h"

namespace ZxVDisk {

Status ExtendDisk(const std::string& path, uint64_t capacityBytes) {
    Descriptor d;
    Status st = ReadDescriptorFile(path, &d);
    if (!st.ok()) return st;
    if (d.IsRdm() || d.IsDelta() || d.extents.size() != 1 || d.extents[0].strType != "VMFS")
        return Status::Fail(Err::Unsupported, "only a base disk without snapshots can be extended: " + path);
    const uint64_t old = d.CapacityBytes();
    if (capacityBytes % kSectorSize != 0 || capacityBytes < old)
        return Status::Fail(Err::InvalidArgument, "a disk grows to a larger multiple of 512: " + path);
    if (capacityBytes == old) return Status::Ok();
    // The tracking file first: a failure there leaves the disk as it was; a
    // failure after it leaves a tracking file that no longer fits, which
    // fails every later change id, so no incremental misses a change.
    if (!d.strChangeTrackPath.empty()) {
        st = ChangeTracker::Extend(ResolveBeside(path, d.strChangeTrackPath), old, capacityBytes);
        if (!st.ok()) return st;
    }
    const std::string flat = ResolveBeside(path, d.extents[0].strFile);
    if (truncate(flat.c_str(), static_cast<off_t>(capacityBytes)) != 0) return Status::Errno("truncate", flat);
    d.extents[0].ullSectors = capacityBytes / kSectorSize;
    d.SetDdb("ddb.geometry.cylinders", std::to_string(std::max<uint64_t>(1, d.extents[0].ullSectors / (255 * 63))));
    return WriteDescriptorFile(path, d);
}

}  // namespace ZxVDisk
