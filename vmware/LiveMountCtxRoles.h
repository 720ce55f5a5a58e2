// Roles of the mount context's members that the live mount, its unmount and
// the DR mount read, under the names their flows use. The context is a
// binary record whose layout the agent fixes, so these are accessors over
// its places rather than members of their own.
#pragma once

#include "include/VMInfoContexts.h"

namespace LiveMountRoles {
// ESX host that a DR mount registers the machine on.
inline const std::string& DRHost(const MountCtx& c) { return c.m_strField100; }
// Network the mounted machine's adapter is connected to; empty: unchanged.
inline const std::string& NetworkName(const MountCtx& c) { return c.m_strField109; }
inline bool DisconnectNetwork(const MountCtx& c) { return c.m_bField105; }
// The array snapshot is presented through the snapshot manager's
// live-mount service.
inline bool ApplianceLiveMount(const MountCtx& c) { return c.m_bField115; }
// Writable forms, for the agent's side of the context.
inline std::string& DRHost(MountCtx& c) { return c.m_strField100; }
inline std::string& NetworkName(MountCtx& c) { return c.m_strField109; }
inline bool& DisconnectNetwork(MountCtx& c) { return c.m_bField105; }
inline bool& ApplianceLiveMount(MountCtx& c) { return c.m_bField115; }
inline bool TestFailover(const MountCtx& c) { return c.m_bDRTestFailover; }
inline bool DRMount(const MountCtx& c) { return c.m_bDRSnapMountAsPrimary; }
// The machine the mount registered.
inline std::string& MountVMName(const MountCtx& c) { return c.m_strCentricVMName; }
inline std::string& MountVMGuid(const MountCtx& c) { return c.m_strCentricVMGuid; }
}  // namespace LiveMountRoles

namespace HostRoles {
// Data center of a host record, as the backup-store registration reads it.
inline const std::string& Datacenter(const VMInfoStructs::SHostInfo& h) { return h.strRegisterField5; }
}  // namespace HostRoles
