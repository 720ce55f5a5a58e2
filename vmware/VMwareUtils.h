// Free helpers of the VMware flows: datastore paths, datastore kinds,
// transport-mode names, disk tests and cloud-hosted vCenter servers. They
// keep no state, call no server and may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "VMInfoStructs.h"
#include "platform/base/CWqString.h"

// Transport modes of the disk kit.
enum EVcbTransportMode : int {
    VCB_TRANSPORT_SAN = 1,
    VCB_TRANSPORT_HOTADD = 2,
    VCB_TRANSPORT_NBD = 3,
    VCB_TRANSPORT_NBDSSL = 4,
    VCB_TRANSPORT_NAS = 5,
};

namespace VMwareUtils {

// Splits "[datastore] folder/file"; on failure the outputs stay unchanged.
bool ParseVMFileName(const char* path, CWqString& datastore, CWqString& folder, CWqString& file);
CWqString BuildVMFileName(const char* datastore, const char* folder, const char* file);
// Names of machines the library registers have at most 80 characters:
// source cut so that source + suffix fits.
std::string FitRegistrationName(const std::string& source, const std::string& suffix);

bool IsNFSDatastore(const VMInfoStructs::SDatastoreInfo& ds);
bool IsNFS4Datastore(const VMInfoStructs::SDatastoreInfo& ds);
bool IsVMFSDatastore(const VMInfoStructs::SDatastoreInfo& ds);

std::string GetTransportModeString(EVcbTransportMode mode);

bool IsRDMDisk(const VMInfoStructs::SDisk& disk);
bool IsDiskBlockInfoCollected(const VMInfoStructs::SDisk& disk);
bool DoAllDisksHaveDiskBlockInfo(const VMInfoStructs::SVMInfo& vm);
bool IsDiskBlockInfoAbsentForAllVMs(const std::vector<VMInfoStructs::SDatastoreInfo>& datastores,
                                    const std::vector<unsigned long>& archiveFileIds);
bool GetVMInfoFromList(std::vector<VMInfoStructs::SDatastoreInfo>& datastores, const std::string& guid,
                       VMInfoStructs::SVMInfo& vm);
bool GetVMSDFilePathAndName(VMInfoStructs::SVMInfo& vm, std::string& path, CWqString& fileName);

// Domain suffixes of cloud-hosted vCenter servers: settings
// [VirtualServer] sVMwareCloudOnAWSSuffix, sVMwareCloudOnAzureSuffix and
// sVMwareCloudOnGCPSuffix; an absent or empty setting keeps the default.
std::string GetCloudSuffixAWS();
std::string GetCloudSuffixAzure();
std::string GetCloudSuffixGCP();
bool IsVMwareCloudOnAWS(const std::string& server);
bool IsVMwareCloudOnAzure(const std::string& server);
bool IsVMwareCloudOnGCP(const std::string& server);
bool IsVMwareOnCloud(const std::string& server);

}  // namespace VMwareUtils
