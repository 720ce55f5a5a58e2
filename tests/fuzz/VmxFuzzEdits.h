// The restore and registration edits, all of them, as the VMX fuzz targets
// apply them to a document they have read.
#pragma once

#include "vmware/config/VMXFile.h"

namespace ZxFuzz {
inline void ApplyEveryEdit(VMXFile& doc) {
    doc.ResetFloppyConnections();
    doc.DisconnectIndependentDisks();
    doc.ClearMACAddresses();
    doc.ResetCDRomConnections();
    doc.ResetBusSharing();
    doc.RemoveMultiWriterFlag();
    doc.SetBootDeviceOrder("cdrom,hdd|scsi0:0", true);
    doc.OrderDiskNames();
    doc.RemoveNetworks();
}
}  // namespace ZxFuzz
