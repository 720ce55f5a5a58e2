// Flags of the library's volume-snapshot requests to the snapshot manager:
// how a request names its snapshots (retrieve-valid flags) and what it asks
// done with them. The object's own request and the helper's share them.
#pragma once

namespace SnapRequestFlags {
const unsigned int kBySnapJob = 0x25;
const unsigned int kBySingleArchiveFile = 0x26;
const unsigned int kByArchiveFileList = 0x4000;
// Added to a list request except for a DR snapshot mounted as primary.
const unsigned int kListExtra = 0x20;
// A list request that follows the copy precedence (live browse).
const unsigned int kLiveBrowse = 0x200000;
const unsigned int kCopyParamSet = 0x18;
const unsigned int kSnapActionFlags = 2;
}  // namespace SnapRequestFlags
