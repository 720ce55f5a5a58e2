// Guest operations of the VMware object: one bridge call each with the
// machine and the guest account of the context. The guest password goes
// to the bridge only; a failure keeps the error code and replaces only the
// details with the bridge's text.
#include "platform/vsphere/VISDKCppBridge.h"
#include "vmware/VMWareInfo.h"

using VMInfoStructs::SGuestFile;

namespace {
// Turns the bridge's bool into the 1 or 0 that callers expect. The operation runs while the
// arguments of this call are evaluated, so by the time the body reads the bridge's error text it
// belongs to that operation. On success the details are left as they were, so an older text may
// still stand there.
int Answer(CVMWareInfo& self, VISDKCppBridge::CVISDKCppBridge& bridge, bool ok) {
    if (ok) return 1;
    self.SetLastVMErrorDetails(bridge.GetLastErrorString());
    return 0;
}
}  // namespace

// Needs an existing bridge, as do all the guest methods here: m_pBridge is dereferenced to build
// the arguments, before Answer gets control.
int CVMWareInfo::BrowseGuest(const GuestCtx& ctx, const std::string& folder, std::vector<SGuestFile>& entries) {
    return Answer(*this, *m_pBridge,
                  m_pBridge->BrowseGuest(ctx.m_strVMName, ctx.m_strVMGuid, folder, ctx.m_strGuestUser,
                                         ctx.m_strGuestPassword, entries));
}

// Takes the same way as BrowseGuest through a different bridge call. The entries vector is handed
// on as it came, without being cleared here.
int CVMWareInfo::BrowseGuestFolders(const GuestCtx& ctx, const std::string& folder, std::vector<SGuestFile>& entries) {
    return Answer(*this, *m_pBridge,
                  m_pBridge->BrowseGuestFolders(ctx.m_strVMName, ctx.m_strVMGuid, folder, ctx.m_strGuestUser,
                                                ctx.m_strGuestPassword, entries));
}

int CVMWareInfo::CreateGuestFolder(const GuestCtx& ctx, const std::string& folder) {
    return Answer(*this, *m_pBridge,
                  m_pBridge->CreateGuestFolder(ctx.m_strVMName, ctx.m_strVMGuid, folder, ctx.m_strGuestUser,
                                               ctx.m_strGuestPassword));
}

// Source and target go on in the order given. The overwrite choice follows the account in the
// bridge's argument list, so take care when changing either signature.
int CVMWareInfo::CopyFileToGuest(const GuestCtx& ctx, const std::string& source, const std::string& target,
                                 bool overwrite) {
    return Answer(*this, *m_pBridge,
                  m_pBridge->CopyFileToGuest(ctx.m_strVMName, ctx.m_strVMGuid, source, target, ctx.m_strGuestUser,
                                             ctx.m_strGuestPassword, overwrite));
}

// The opposite direction has no overwrite choice, so a caller cannot state here what should happen
// to an existing target.
int CVMWareInfo::CopyFileFromGuest(const GuestCtx& ctx, const std::string& source, const std::string& target) {
    return Answer(*this, *m_pBridge,
                  m_pBridge->CopyFileFromGuest(ctx.m_strVMName, ctx.m_strVMGuid, source, target, ctx.m_strGuestUser,
                                               ctx.m_strGuestPassword));
}

// The bridge takes the attributes after the account, not next to the path as in this signature.
int CVMWareInfo::ChangeGuestFileAttributes(const GuestCtx& ctx, const std::string& path,
                                           const SGuestFile& attributes) {
    return Answer(*this, *m_pBridge,
                  m_pBridge->ChangeGuestFileAttributes(ctx.m_strVMName, ctx.m_strVMGuid, path, ctx.m_strGuestUser,
                                                       ctx.m_strGuestPassword, attributes));
}

// The return value tells only whether the bridge call succeeded. The exit code comes back
// separately through exitCode, so a caller interested in the script's own outcome has to look at
// both.
int CVMWareInfo::ExecuteScriptInGuest(const GuestCtx& ctx, const std::string& text1, const std::string& text2,
                                      const std::string& text3, int number, const std::string& text4, int& exitCode) {
    return Answer(*this, *m_pBridge,
                  m_pBridge->ExecuteScriptInGuest(ctx.m_strVMName, ctx.m_strVMGuid, ctx.m_strGuestUser,
                                                  ctx.m_strGuestPassword, text1, text2, text3, number, text4,
                                                  exitCode));
}

// Like ExecuteScriptInGuest but with one text less. Here too the return value and exitCode are two
// separate answers.
int CVMWareInfo::ExecuteProcessInGuest(const GuestCtx& ctx, const std::string& text1, const std::string& text2,
                                       const std::string& text3, int number, int& exitCode) {
    return Answer(*this, *m_pBridge,
                  m_pBridge->ExecuteProcessInGuest(ctx.m_strVMName, ctx.m_strVMGuid, ctx.m_strGuestUser,
                                                   ctx.m_strGuestPassword, text1, text2, text3, number, exitCode));
}

// A return of 1 means that the question was answered, not that the process runs; that is told by
// running.
int CVMWareInfo::IsProcessRunningInGuest(const GuestCtx& ctx, const std::string& process, long& pid, bool& running) {
    // The id goes by value: the caller's id never changes.
    const long id = pid;
    return Answer(*this, *m_pBridge,
                  m_pBridge->IsProcessRunningInGuest(ctx.m_strVMName, ctx.m_strVMGuid, ctx.m_strGuestUser,
                                                     ctx.m_strGuestPassword, process, id, running));
}

// The folder is filled in by the bridge; use it only after a return of 1.
int CVMWareInfo::GetGuestTempFolder(const GuestCtx& ctx, std::string& folder) {
    return Answer(*this, *m_pBridge,
                  m_pBridge->GetGuestTempFolder(ctx.m_strVMName, ctx.m_strVMGuid, ctx.m_strGuestUser,
                                                ctx.m_strGuestPassword, folder));
}

// The folder is a non-const reference, so a caller must pass a string variable and cannot pass a
// literal.
int CVMWareInfo::DeleteDirectoryInGuest(const GuestCtx& ctx, std::string& folder) {
    return Answer(*this, *m_pBridge,
                  m_pBridge->DeleteDirectoryInGuest(ctx.m_strVMName, ctx.m_strVMGuid, ctx.m_strGuestUser,
                                                    ctx.m_strGuestPassword, folder));
}
