// Guest customisation of restored machines. The library never changes a
// guest itself: it launches the customisation service on a Linux recovery
// appliance and sends it one request over the backup system's network
// connection, retrying failed attempts with waits.
#include <algorithm>
#include <climits>
#include <memory>
#include <random>

#include "common/HostUtils.h"
#include "common/ZxLocks.h"
#include "platform/base/ZxEnv.h"
#include "platform/client/ZXOnDemandSvcClient.h"
#include "platform/config/ZXPlatformInfo.h"
#include "platform/net/CZxNetwork.h"
#include "platform/xml/CommonUserPassword.h"
#include "platform/xml/KBRCustomize.h"
#include "platform/xml/XmlPassword.h"
#include "vmware/RestoreCtxRoles.h"
#include "vmware/VMWareInfo.h"

using VMInfoStructs::SDisk;
using VMInfoStructs::SVMInfo;

namespace {
// Decides whether a restored machine's guest has to be changed and, if so, gets that done.
// ModifyRestoredVM is the entry: it succeeds at once when no reason for a change is found, and
// otherwise picks the local or the appliance route. The appliance route is a loop in which an
// attempt selects an appliance, attaches to its service, sends one request and judges one reply.
// The helpers steer that loop through their retry flag and the failure id, while the connection
// lives for a single attempt.
const UINT64 kDiskListMask = 0x10;  // VM_PROP_VM_DISK_LIST
// Failure id after which the appliance is asked more often, and the one
// that asking again cannot mend.
const int kFailureIdBusy = 3;
const int kFailureIdFinal = 302;

// Works on lowered copies, so the callers' strings stay as they are. An empty part is found in any
// text.
bool ContainsNoCase(const std::string& text, const std::string& part) {
    std::string a = text, b = part;
    std::transform(a.begin(), a.end(), a.begin(), ::tolower);
    std::transform(b.begin(), b.end(), b.begin(), ::tolower);
    return a.find(b) != std::string::npos;
}
}  // namespace

// The conversion, failback and address or host name checks are independent, and one hit is enough.
// A Linux conversion that the setting leaves out is still modified when a new host name is given.
bool CVMWareInfo::_IsModifyingRestoredVMRequired(const RestoreCtx& ctx) {
    bool required = false;
    if (ctx.m_bConvert) {
        if (ContainsNoCase(RestoreRoles::SourceGuestOS(ctx), "win")) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "It is conversion job and processing Windows VM. Modifying restored VM");
            required = true;
        } else if (ZXPlatformInfo().getNumber("VirtualServer", "ModifyLinuxVMForConversion", 0u) != 0) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "It is conversion job and processing Linux VM. Modifying restored VM");
            required = true;
        } else {
            m_evDebug.Debug(__PRETTY_FUNCTION__,
                            "It is conversion job and processing Linux VM. Skipping Modify restored VM");
        }
    }
    if (RestoreRoles::Failback(ctx)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "It is failback job. Modifying restored VM");
        required = true;
    }
    if (!ctx.m_vecIPAddressTranslations.empty() || !ctx.m_strNewHostName.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "IP address translation rule is present OR host name change has been "
                                             "specified. Reconfigure IP address.");
        required = true;
    }
    if (!required) m_evDebug.Debug(__PRETTY_FUNCTION__, "Modification is not required.");
    return required;
}

bool CVMWareInfo::ModifyRestoredVM(const RestoreCtx& ctx) {
    if (!_IsModifyingRestoredVMRequired(ctx)) return true;
    // The context is const, but this reference is writable: the guest OS details parsed next are
    // kept in the context's own record.
    SVMInfo& vm = ctx.m_newVMInfo;
    ParseRawGuestOSName(vm.strGuestOSName, vm.guestOSInfo);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Processing guest VM [%s: %s] with OsType [%s]", vm.strVMName.c_str(),
                    vm.strVMGuid.c_str(), vm.guestOSInfo.strGuestOSType.c_str());
    // Both tests must hold for the local route. A Windows guest handled where IsOSWindows is false
    // goes to the appliance, which learns the guest's kind from member 11 of the request.
    if (IsWindowsVM(vm) && IsOSWindows()) return ModifyRestoredVM_Local(ctx);
    return ModifyRestoredVM_KBR(ctx);
}

// Adds one restore failure after the whole loop has given up; single failed attempts show up only
// in the debug log.
bool CVMWareInfo::ModifyRestoredVM_KBR(const RestoreCtx& ctx) {
    if (_ModifyRestoredVM_KBR(ctx)) return true;
    AddRestoreFailure(ctx, "", "Failed to update one or more IP settings of virtual machine", false);
    return false;
}

bool CVMWareInfo::_ModifyRestoredVM_KBR(const RestoreCtx& ctx) {
    // The limit counts attempts, not repeats: with 5 and 60000 ms there are at most five attempts
    // and four waits, so four minutes of waiting on top of the attempts themselves.
    int limit = 5;
    unsigned long waitMs = 60000;
    int attempt = 0;
    for (;;) {
        CZxNetwork connection;  // one per attempt, closed when it ends
        bool retry = false;
        int failureId = 0;
        bool customized = false;
        if (!_PreCustomizeVM_KBR(ctx, connection, retry)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "PreCustomization attempt [%d] failed.", attempt);
            if (!retry) return false;
        } else if (!_CustomizeVM_KBR(ctx, connection, retry, failureId)) {
            m_evDebug.Debug(__PRETTY_FUNCTION__, "Customization attempt [%d] failed.", attempt);
            // The new pace stays for the rest of the loop, even if a later attempt fails for
            // another reason. Attempts already made still count: a busy reply to the third one
            // leaves 27 more, ten seconds apart.
            if (failureId == kFailureIdBusy) {
                limit = 30;
                waitMs = 10000;
            }
        } else {
            customized = true;
            _PostCustomizeVM_KBR(ctx, connection);
        }
        // Success leaves retry false, so this returns true for a customised machine and false for
        // a failure that is final.
        if (!retry) return customized;
        // Equality is enough because the limit is only ever raised, from 5 to 30. Lowering it
        // inside the loop could let the count step past it and never stop.
        if (++attempt == limit) return false;
        // Without this the connection would stay open through the wait, since its destructor runs
        // only at the end of the pass.
        connection.Close();
        ZxEnv::SleepMs(waitMs);
    }
}

// In list mode the appliance after the last used one is taken; otherwise, or when that yields
// nothing, the single configured one. The result can be empty, which the caller has to check.
std::string CVMWareInfo::SelectVOXL(const RestoreCtx& ctx, bool listMode) {
    std::string chosen;
    const std::vector<std::string>& list = RestoreRoles::RecoveryAppliances(ctx);
    if (listMode && !list.empty()) {
        {
            // Processes on the proxy take turns over the list.
            FXNamedMutex mutex("VOXLLISTMT");
            // Covers reading the last used name, choosing and storing the new one. Without the
            // lock two processes could read the same name and pick the same appliance.
            auto_lock hold(&mutex, true);
            ZXPlatformInfo settings;
            std::string last;
            if (settings.getString("VirtualServer", "MRUVOXL", last))
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Last used VOXL is %s", last.c_str());
            auto at = std::find(list.begin(), list.end(), last);
            // With the list A, B, C, a last used B gives C, and C wraps round to A. The increment
            // happens in the test, so the dereference already sees the next entry.
            if (!last.empty() && at != list.end()) {
                chosen = ++at == list.end() ? list.front() : *at;
            } else {
                std::random_device device;
                std::minstd_rand0 engine(device());
                // Reached when no name is stored or the stored one has left the list. Both bounds
                // are inclusive, hence the minus one; the check for an empty list above keeps it
                // from wrapping.
                std::uniform_int_distribution<size_t> pick(0, list.size() - 1);
                chosen = list[pick(engine)];
            }
            // A failed store does not spoil this choice, but the next caller then continues from
            // the old name.
            if (!settings.setString("VirtualServer", "MRUVOXL", chosen))
                m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to remember the last used VOXL [%s]", chosen.c_str());
        }
        m_evDebug.Debug(__PRETTY_FUNCTION__, "Picked VOXL %s from the list.", chosen.c_str());
    }
    if (chosen.empty()) chosen = RestoreRoles::RecoveryAppliance(ctx);
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Selected VOXL is %s", chosen.c_str());
    return chosen;
}

// On success the connection is attached and retry is left as it came. On failure retry tells the
// loop what to do: launch and attach errors set it, a missing appliance name or a wrong peer
// clears it.
bool CVMWareInfo::_PreCustomizeVM_KBR(const RestoreCtx& ctx, CZxNetwork& connection, bool& retry) {
    const std::string appliance = SelectVOXL(ctx, retry);
    if (appliance.empty()) {
        m_evDebug.Debug(__PRETTY_FUNCTION__, "[VM PreCutomize] KBR Server mangled hostname is empty.");
        retry = false;
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "[VM PreCutomize] KBR Server mangled hostname : [%s]", appliance.c_str());
    CNSession::LaunchOnDemandServiceReq launch;
    launch.setstring(1, 1, appliance);
    launch.setstring(2, 2, "KBR");
    launch.setint64(5, 5, 3);
    CNSession::LaunchOnDemandServiceDetails details;
    ZXOnDemandSvcClient client;
    CWqError err = client.SubmitTask(launch, details);
    if (err.IsError()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "[VM PreCustomize] ERROR: Failed to submit task to VOXL service [%s]",
                        err.AsString().c_str());
        retry = true;
        return false;
    }
    // Needs the details that the launch above filled in, so the two calls cannot change places.
    err = client.Attach(details, connection);
    if (err.IsError()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "[VM PreCustomize] ERROR: Failed to attach to VOXL service [%s]",
                        err.AsString().c_str());
        retry = true;
        return false;
    }
    // The request carries the vCenter account: it goes to the chosen
    // appliance only, never to whatever else answered.
    if (connection.GetRemoteClientName() != appliance) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "[VM PreCustomize] ERROR: VOXL service answered as [%s], not as [%s]",
                        connection.GetRemoteClientName().c_str(), appliance.c_str());
        // The names are compared exactly, including case, and a mismatch ends the whole loop
        // rather than one attempt.
        connection.Close();
        retry = false;
        return false;
    }
    return true;
}

// Failing to build or send the request is final. A failed receive or a reply of the wrong class is
// retried, and a failure reply is retried according to its id.
bool CVMWareInfo::_CustomizeVM_KBR(const RestoreCtx& ctx, CZxNetwork& connection, bool& retry, int& failureId) {
    retry = false;
    const std::string peer = connection.GetRemoteClientName();
    // Minutes to wait for the reply; the send takes the value as it stands.
    const unsigned long long waitTime = ZXPlatformInfo().getNumber("VirtualServer", "nKBRServerWaitTime", 60u);
    // Seconds for the connection, bounded so a huge setting never reads as
    // "no limit".
    auto seconds = [](unsigned long long s) { return static_cast<int>(std::min<unsigned long long>(s, INT_MAX)); };
    KBR::VSVMCustomizeReq request;
    if (!_BuildCustomizeReq_KBR(ctx, &request)) return false;
    bool sendLost = false, receiveLost = false;
    CWqError err = connection.SendXMLMessage(request, 0, seconds(waitTime), sendLost);
    if (err.IsError()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ERROR: Failed to send xml message to Customize Proxy  '%s'",
                        peer.c_str());
        return false;
    }
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Waiting for customization response from [%s]", peer.c_str());
    std::unique_ptr<CNMessageBase> reply;
    // The default of 60 gives 60 seconds for the send but 3600 for the reply. The product is 64
    // bits wide, so a setting of 100000000 becomes 6000000000 and is capped at INT_MAX instead of
    // wrapping.
    err = connection.ReceiveXMLMessage(reply, 0, seconds(waitTime * 60u), receiveLost);
    if (err.IsError()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ERROR: Failed to receive message from Customize Proxy '%s'",
                        peer.c_str());
        retry = true;
        return false;
    }
    // Only the service's reply is read as an answer: a message of another
    // class has no failure member and would pass for success.
    if (reply->GetClass() != &KBR::VSVMCustomizeResp::Class()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ERROR: Failed to receive message from Customize Proxy '%s'",
                        peer.c_str());
        retry = true;
        return false;
    }
    // Member 1 being present is what makes the reply a failure, even if it carries neither text
    // nor id.
    if (reply->isSet(1)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "ERROR: Received KBR failure message for VM customization.");
        const CNMessageBase* failure = reply->getobject(1, 1);
        if (failure && failure->isSet(2))
            m_evDebug.Error(__PRETTY_FUNCTION__, "KBR failure message [%s].", failure->getstring(2, 2).c_str());
        // A failure without an id keeps retry false and is final. Id 3 is retried at the faster
        // pace, 302 is not retried, and other ids are retried at the current pace.
        if (failure && failure->isSet(1)) {
            failureId = static_cast<int>(failure->getint64(1));
            m_evDebug.Error(__PRETTY_FUNCTION__, "KBR failure message id [%d].", failureId);
            retry = failureId != kFailureIdFinal;
        }
        return false;
    }
    // Either flag turns a reply without a failure member into a failed attempt, and a final one,
    // as retry is still false.
    if (sendLost || receiveLost) return false;
    m_evDebug.Debug(__PRETTY_FUNCTION__, "Received customization successful response from [%s].", peer.c_str());
    return true;
}

bool CVMWareInfo::_PostCustomizeVM_KBR(const RestoreCtx&, CZxNetwork&) { return true; }

// Members are addressed by number, so the numbers are the contract with the service. On false the
// request is only partly filled and must not be sent.
bool CVMWareInfo::_BuildCustomizeReq_KBR(const RestoreCtx& ctx, CNMessageBase* request) {
    request->setint64(1, 1, 0);
    request->setstring(12, 12, ctx.m_strVMName);
    request->setstring(13, 13, ctx.m_strNewVMGuid);
    request->setstring(4, 4, ctx.m_newVMInfo.strMoref);
    request->setstring(5, 5, ctx.m_strReplicationSnapshot);
    request->setstring(3, 3, m_strServerName);
    Common::UserPassword account;
    account.setstring(1, 1, m_strUserName);
    if (ZxXml::SetEncryptedPassword(account, 2, 2, m_strPassword, Annotation::kPasswordEncryptType5) != kXmlOk) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to encrypt the password for the customization request");
        return false;
    }
    // The account joins the request only once its password has been encrypted.
    request->setobject(2, 2, account);
    std::string thumbprint;
    GetOption("certificateThumbprint", thumbprint);
    request->setstring(6, 6, thumbprint);
    request->setint64(11, 11, IsWindowsVM(ctx.m_newVMInfo) ? 1 : 0);
    // Outside a conversion members 10 and 14 stay unset rather than being sent as zero or empty.
    if (ctx.m_bConvert) {
        request->setint64(10, 10, 1);
        request->setstring(14, 14, GetVMDiskControllerTypeForConversion(ctx));
    }
    // The disks are read from the restored machine itself, not from the context, and a failed
    // lookup stops the request.
    SVMInfo restored;
    if (!GetVMInfoForVM(ctx.m_strVMName, ctx.m_strNewVMGuid, "", kDiskListMask, 0, restored)) {
        m_evDebug.Debug(__PRETTY_FUNCTION__,
                        "Failed to get the list of disks from the replica VM [%s]. Modify Network settings will not "
                        "be possible",
                        ctx.m_strVMName.c_str());
        return false;
    }
    CNMessageList disks;
    for (const SDisk& disk : restored.vecDisks) {
        if (disk.nBackingKind != 1) continue;
        KBR::KBRDiskInfo info;
        info.setstring(5, 5, disk.strFileName);
        disks.push_back(info);
    }
    request->setlistobject(7, 7, disks);
    CNMessageList options;
    for (const SIPAddressTranslation& rule : ctx.m_vecIPAddressTranslations) {
        KBR::VMIPAddressOptions option;
        const std::string* texts[] = {&rule.m_strField1, &rule.m_strField2, &rule.m_strField3,
                                      &rule.m_strField4, &rule.m_strField5, &rule.m_strField6};
        for (int i = 0; i < 6; ++i) option.setstring(i + 1, i + 1, *texts[i]);
        // At most two entries are sent, as members 7 and 8. One entry leaves 8 unset, and a third
        // is dropped.
        for (size_t i = 0; i < rule.m_vecField8.size() && i < 2; ++i)
            option.setstring(7 + static_cast<int>(i), 7 + static_cast<int>(i), rule.m_vecField8[i]);
        options.push_back(option);
    }
    request->setlistobject(8, 8, options);
    request->setstring(9, 9, ctx.m_strNewHostName);
    request->setint64(15, 15, RestoreRoles::Failback(ctx) ? 1 : 0);
    return true;
}

bool CVMWareInfo::ModifyRestoredVM_Local(const RestoreCtx&) { return false; }

bool CVMWareInfo::_ModifyRestoredVM_Local(const RestoreCtx&) { return false; }

bool CVMWareInfo::ModifyRestoredVM_Local_DriverStartup(const RestoreCtx&) { return false; }

// True means there is nothing to reconfigure: no translation rule, no failback and no new host
// name.
bool CVMWareInfo::ModifyRestoredVM_Local_IPAddresses(const RestoreCtx& ctx) {
    if (!ctx.m_vecIPAddressTranslations.empty() || RestoreRoles::Failback(ctx) || !ctx.m_strNewHostName.empty())
        return false;
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__,
                       "IP address translation rule is not present. Skipping reconfigure IP address");
    return true;
}
