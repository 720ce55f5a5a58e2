// Shared services of the base class that are not built yet: archive files
// and snapshot metadata documents. Until they move to their own file they
// answer failure (0 or false) and record no error.
#include "frame/VMInfo.h"

// Archive files and snapshot metadata documents.
int CVMInfo::GetArchiveFileIDsForVM(const MountCtx&, std::vector<unsigned int>&, int&) { return 0; }
bool CVMInfo::GetVMSnapBackupXml(const MountCtx&, std::string&) { return false; }
int CVMInfo::CreateArchiveFileForSnapBackup(const MountCtx&, unsigned long&, const std::string&) { return 0; }
int CVMInfo::DownloadMetadataFiles(const MountCtx&, std::string, std::list<std::string>) { return 0; }
int CVMInfo::DownloadVMMetadataFiles(const MountCtx&, std::string) { return 0; }
