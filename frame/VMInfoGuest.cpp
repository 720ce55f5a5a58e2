// Defaults of the guest operations.
#include "frame/VMInfo.h"

// Answers guest operations with constants when an implementation does not override them; nothing
// is run, browsed or copied. The longer run calls return 0 with an exit code of 0, so test the
// return value before trusting the exit code. Most file and folder calls return 1 and leave their
// outputs alone.
int CVMInfo::ExecuteScriptInGuest(const GuestCtx&, const std::string&, const std::string&, const std::string&, int,
                                  const std::string&, int& exitCode) {
    exitCode = 0;
    return 0;
}

int CVMInfo::ExecuteProcessInGuest(const GuestCtx&, const std::string&, const std::string&, const std::string&,
                                   int, int& exitCode) {
    exitCode = 0;
    return 0;
}

// Only the running flag is set; the long passed by reference keeps the caller's value.
int CVMInfo::IsProcessRunningInGuest(const GuestCtx&, const std::string&, long&, bool& running) {
    running = false;
    return 0;
}

int CVMInfo::GetGuestTempFolder(const GuestCtx&, std::string& folder) {
    folder.clear();
    return 0;
}

int CVMInfo::BrowseGuest(const GuestCtx&, const std::string&, std::vector<VMInfoStructs::SGuestFile>&) { return 1; }
int CVMInfo::BrowseGuestFolders(const GuestCtx&, const std::string&, std::vector<VMInfoStructs::SGuestFile>&) { return 1; }
int CVMInfo::CreateGuestFolder(const GuestCtx&, const std::string&) { return 1; }
int CVMInfo::CopyFileToGuest(const GuestCtx&, const std::string&, const std::string&, bool) { return 1; }
int CVMInfo::CopyFileFromGuest(const GuestCtx&, const std::string&, const std::string&) { return 1; }
int CVMInfo::ChangeGuestFileAttributes(const GuestCtx&, const std::string&, const VMInfoStructs::SGuestFile&) { return 1; }
int CVMInfo::PrepareGuestForFileCopy(const GuestCtx&) { return 1; }
int CVMInfo::ExecuteScriptInGuest(const GuestCtx&, const std::string&, int) { return 1; }
// Returns 0, unlike the folder and copy calls above, which return 1.
int CVMInfo::DeleteDirectoryInGuest(const GuestCtx&, std::string&) { return 0; }
