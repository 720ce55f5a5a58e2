// Shared services of the base class that are not built yet: archive files
// and snapshot metadata documents. Until they move to their own file they
// fail with a logged error and the not-available code.
#include "frame/VMInfo.h"

// Archive files and snapshot metadata documents.
int CVMInfo::GetArchiveFileIDsForVM(const MountCtx&, std::vector<unsigned int>&, int&) {
    return _FailNotAvailable(__PRETTY_FUNCTION__, __func__);
}
bool CVMInfo::GetVMSnapBackupXml(const MountCtx&, std::string&) {
    return _FailNotAvailable(__PRETTY_FUNCTION__, __func__) != 0;
}
int CVMInfo::CreateArchiveFileForSnapBackup(const MountCtx&, unsigned long&, const std::string&) {
    return _FailNotAvailable(__PRETTY_FUNCTION__, __func__);
}
int CVMInfo::DownloadMetadataFiles(const MountCtx&, std::string, std::list<std::string>) {
    return _FailNotAvailable(__PRETTY_FUNCTION__, __func__);
}
int CVMInfo::DownloadVMMetadataFiles(const MountCtx&, std::string) {
    return _FailNotAvailable(__PRETTY_FUNCTION__, __func__);
}
