// Roles of the restore context's and disk record's members that the guest
// customisation and the conversion restore read, under the names their
// flows use. The records are binary contracts whose layout the agent fixes,
// so these are accessors over places the agent leaves to the library's
// choice rather than members of their own.
#pragma once

#include <string>
#include <vector>

#include "include/VMInfoContexts.h"

namespace RestoreRoles {
// The restore brings a machine back to its original site after a failover.
inline bool Failback(const RestoreCtx& c) { return c.m_bField3; }
// Client name of the recovery appliance that customises the guest.
inline const std::string& RecoveryAppliance(const RestoreCtx& c) { return c.m_strField24; }
// Client names of the appliances to share the work between.
inline const std::vector<std::string>& RecoveryAppliances(const RestoreCtx& c) { return c.m_vecField60; }
// Guest operating-system text of the source machine.
inline const std::string& SourceGuestOS(const RestoreCtx& c) { return c.m_strGuestOS; }
}  // namespace RestoreRoles

namespace DiskRoles {
// The disk holds the guest's operating system (the boot disk).
inline bool IsOSDisk(const VMInfoStructs::SDisk& d) { return d.bField52; }
inline bool& OSDisk(VMInfoStructs::SDisk& d) { return d.bField52; }
}  // namespace DiskRoles
