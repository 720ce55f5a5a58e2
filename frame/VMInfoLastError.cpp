// Last-error state, the failure lists of the job contexts and the job
// callback with its wrappers.
#include <algorithm>

#include "common/VMInfoErrorCodes.h"
#include "frame/VMInfo.h"
#include "platform/base/ZxEnv.h"

namespace {
// Callback operations.
enum {
    // The number is the first argument the registered callback receives, so each value is part of
    // the agreement with whoever supplies that function. Renumbering an entry would make an
    // existing callback run a different operation.
    CB_PROGRESS = 0,
    CB_IS_CANCELLED = 1,
    CB_IS_COMMITTED = 2,
    CB_APPAWARE_WORKFLOW = 3,
    CB_CLEANUP_STRING = 4,
    CB_SNAPSHOT_CREATED = 5,
    CB_SNAPSHOT_DELETED = 6,
    CB_DELETE_APP_SNAP = 7,
    CB_PRE_SHARED_SHADOW = 8,
    CB_POST_SHARED_SHADOW = 9,
};
}  // namespace

// ---------------------------------------------------------------------------
// Last error

VMInfoStructs::EVMInfoError CVMInfo::GetLastVMError() {
    std::lock_guard<std::recursive_mutex> hold(m_lastErrorLock);
    return m_eLastError;
}

std::string CVMInfo::GetLastVMErrorDetails() {
    std::lock_guard<std::recursive_mutex> hold(m_lastErrorLock);
    return m_strLastErrorDetails;
}

// Reads the code and the text under one hold of the lock, so another thread cannot change one
// between the two reads. The getters take the same lock again, which works only because the mutex
// is recursive.
CVMInfo::SLastVMError CVMInfo::GetLastVMErrorPair() {
    std::lock_guard<std::recursive_mutex> hold(m_lastErrorLock);
    SLastVMError error;
    error.eCode = GetLastVMError();
    error.strDetails = GetLastVMErrorDetails();
    return error;
}

void CVMInfo::SetLastVMErrorPair(const SLastVMError& error) { SetLastVMError(error.eCode, error.strDetails); }

// Code 0 also clears the details. Any other code leaves the stored text alone, so a text set
// earlier stays until someone replaces it.
void CVMInfo::SetLastVMError(VMInfoStructs::EVMInfoError code) {
    std::lock_guard<std::recursive_mutex> hold(m_lastErrorLock);
    m_eLastError = code;
    if (code == 0) SetLastVMErrorDetails(std::string());
}

// The code goes first and the details second. With code 0 the first call wipes the text, so the
// opposite order would lose the details passed in here.
void CVMInfo::SetLastVMError(VMInfoStructs::EVMInfoError code, const std::string& details) {
    std::lock_guard<std::recursive_mutex> hold(m_lastErrorLock);
    SetLastVMError(code);
    SetLastVMErrorDetails(details);
}

void CVMInfo::SetLastVMErrorDetails(const std::string& details) {
    std::lock_guard<std::recursive_mutex> hold(m_lastErrorLock);
    m_strLastErrorDetails = details;
}

// Returns 0 so that an int method can hand the result straight on, while a bool method compares it
// with 0 to get false. The signature goes to the log and the short operation name into the
// last-error text.
int CVMInfo::_FailNotAvailable(const char* signature, const char* operation) {
    m_evDebug.Error(signature, "Not available in this build");
    SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(ErrorCodes::kGeneric),
                   std::string(operation) + " is not available in this build");
    return 0;
}

// ---------------------------------------------------------------------------
// Failure lists

void CVMInfo::AddFailure(std::vector<SFailure>& list, const std::string& item, const std::string& reason,
                         bool flag) {
    SFailure failure;
    failure.strItem = item;
    failure.strReason = reason;
    failure.bFlag = flag;
    list.push_back(failure);
}

// The context is const for the caller, yet its failure list can still grow: the list is the one
// part of it that is written here.
void CVMInfo::AddMountFailure(const MountCtx& ctx, const std::string& item, const std::string& reason,
                              bool flag) {
    AddFailure(ctx.m_vecFailures, item, reason, flag);
}

void CVMInfo::AddRestoreFailure(const RestoreCtx& ctx, const std::string& item, const std::string& reason,
                                bool flag) {
    AddFailure(ctx.m_vecFailures, item, reason, flag);
}

// ---------------------------------------------------------------------------
// Job callback

void CVMInfo::SetCallbackFunction(int (*callback)(int, void*, void*), void* userData) {
    // Function and user data change under one lock, so _CallJobCallback cannot pair a new function
    // with the old data.
    std::lock_guard<std::mutex> guard(m_callbackLock);
    m_pfnCallback = callback;
    m_pCallbackUserData = userData;
}

// Returns whether the callback ran, not whether it succeeded; its own answer goes to result.
// Without a function, or with null user data, nothing is called and result keeps the caller's
// value.
bool CVMInfo::_CallJobCallback(int operation, void* data, int& result) {
    VMInfoJobCallback callback;
    void* userData;
    {
        // The lock covers only the copying of the pair. It is released before the call, so a
        // callback may itself call SetCallbackFunction without a deadlock.
        std::lock_guard<std::mutex> guard(m_callbackLock);
        callback = m_pfnCallback;
        userData = m_pCallbackUserData;
    }
    if (!callback || !userData) return false;
    // Calls from different threads run one after another. The mutex is recursive, so a callback
    // that triggers another notification on the same thread does not block itself.
    std::lock_guard<std::recursive_mutex> oneAtATime(m_callbackCallLock);
    result = callback(operation, userData, data);
    return true;
}

// The callback writes its answer through the data pointer, and the flag counts only if it also
// returns 0. With no callback or a failing one the answer is false, so a job without a callback
// never reads as cancelled or committed.
bool CVMInfo::_AskJobFlag(int operation) {
    bool flag = false;
    int result = 0;
    if (!_CallJobCallback(operation, &flag, result)) return false;
    return result == 0 ? flag : false;
}

// Here the return code itself is the answer and no data is passed: 0 means yes, and any other code
// or an absent callback means no.
bool CVMInfo::_AskSharedShadow(int operation) {
    int result = 0;
    if (!_CallJobCallback(operation, nullptr, result)) return false;
    return result == 0;
}

void CVMInfo::NotifyProgressUpdate() {
    int result = 0;
    _CallJobCallback(CB_PROGRESS, nullptr, result);
}

// Uses the same operation number as the overload without a count, so the callback tells them apart
// by the data pointer: null there, the address of an int here. That int is gone once the call
// returns.
void CVMInfo::NotifyProgressUpdate(int count) {
    int result = 0;
    _CallJobCallback(CB_PROGRESS, &count, result);
}

bool CVMInfo::IsJobCancelled() { return _AskJobFlag(CB_IS_CANCELLED); }

bool CVMInfo::IsJobCommitted() { return _AskJobFlag(CB_IS_COMMITTED); }

// The string is passed by address, so the callback may change the caller's text.
void CVMInfo::StartAppawareWorkflow(std::string& text) {
    int result = 0;
    _CallJobCallback(CB_APPAWARE_WORKFLOW, &text, result);
}

void CVMInfo::SaveCleanupString(std::string& text) {
    int result = 0;
    _CallJobCallback(CB_CLEANUP_STRING, &text, result);
}

void CVMInfo::NotifySnapshotCreate(const std::string& vmName, const std::string& vmGuid, int percent,
                                   long seconds) {
    // The record lives on this stack frame, so the callback has to copy whatever it wants to keep
    // after it returns.
    SCallbackSnapshotOperationArgs args;
    args.strVMGuid = vmGuid;
    args.strVMName = vmName;
    args.nPercent = percent;
    args.llSeconds = seconds;
    int result = 0;
    _CallJobCallback(CB_SNAPSHOT_CREATED, &args, result);
}

void CVMInfo::NotifySnapshotDelete(const std::string& vmName, const std::string& vmGuid, int percent,
                                   long seconds, UINT64 size) {
    SCallbackSnapshotOperationArgs args;
    args.strVMGuid = vmGuid;
    args.strVMName = vmName;
    args.nPercent = percent;
    args.llSeconds = seconds;
    args.llSize = size;
    int result = 0;
    _CallJobCallback(CB_SNAPSHOT_DELETED, &args, result);
}

void CVMInfo::SendDeleteApplicationSnapReq(std::string& text) {
    int result = 0;
    _CallJobCallback(CB_DELETE_APP_SNAP, &text, result);
}

bool CVMInfo::PreCreateSharedShadow() { return _AskSharedShadow(CB_PRE_SHARED_SHADOW); }

bool CVMInfo::PostCreateSharedShadow() { return _AskSharedShadow(CB_POST_SHARED_SHADOW); }

// Sleeps in steps of at most 10 seconds and asks for cancellation before each step; 25 seconds
// become steps of 10, 10 and 5. A cancel is therefore noticed up to about 10 seconds late, and one
// that arrives during the last step is not reported. With 0 seconds the job is not asked at all.
bool CVMInfo::WaitForQuitFlag(unsigned int seconds) {
    while (seconds != 0) {
        if (IsJobCancelled()) return true;
        unsigned int step = std::min(seconds, 10u);
        WQSLEEP_InTeRnAl(step * 1000ul, "VMInfo", __LINE__);
        seconds -= step;
    }
    return false;
}
