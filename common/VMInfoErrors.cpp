// The error catalogue of CVMInfo: turns the last error code into a user text
// and an event message. The forms below gather the names of the job's
// machine, host and server and hand them to the master operation, which runs
// the arm of the code (VMInfoErrorCatalogue) or, for a code without one, the
// default arm.
#include <cctype>
#include <cstdarg>
#include <cstdio>

#include "common/VMInfoErrorCatalogue.h"
#include "common/VMInfoErrorCodes.h"
#include "frame/VMInfo.h"
#include "platform/config/ZXPlatformInfo.h"

namespace {

// Event ids of the catalogue mechanism.
const int EV_GENERIC_TEXT = 0x4800006A;
// The default arm uses this id when no mount context was passed; its arguments are the code, VM
// name, host and log name, in that order.
const int EV_UNKNOWN_ERROR = 0x5B000152;
const int EV_CONNECT_VCLOUD_LOGIN = 0x5B000153;
const int EV_CONNECT_VCENTER = 0x5B0001D1;
const int EV_CONNECT_HOST = 0x5B000032;
const int EV_CONNECT_HOST_DETAILS = 0x5B00008B;
// Ids handed out by GetEventMessageIDForInventoryType: each of the three words for a VM has one id
// for the singular and one for the plural.
const unsigned int EV_WORD_APPLICATION = 0x5B0001D3;
const unsigned int EV_WORD_APPLICATIONS = 0x5B0001D4;
const unsigned int EV_WORD_INSTANCE = 0x5B0001D5;
const unsigned int EV_WORD_INSTANCES = 0x5B0001D6;
const unsigned int EV_WORD_VM = 0x5B0001D7;
const unsigned int EV_WORD_VMS = 0x5B0001D8;

// Credential kind of the vCloud Director server that manages a vCenter.
const unsigned int CRED_KIND_MANAGING_VCLOUD = 2;

// The attribute makes the compiler check the arguments against the format, as it does for printf:
// the format is parameter 1 and the values start at parameter 2.
std::string FormatText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatText(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The first vsnprintf uses up ap, so a copy taken beforehand serves the second pass.
    va_list ap2;
    va_copy(ap2, ap);
    // Measuring pass: with a null buffer of size 0, vsnprintf only returns the length without the
    // terminator. A negative return means a format error, and the result then stays empty.
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        // One extra byte holds the terminator that vsnprintf writes and is cut off again below:
        // for "error [42]" n is 10, the buffer takes 11 bytes and the result has 10 characters.
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&out[0], out.size(), fmt, ap2);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// The forms that gather the inputs

void CVMInfo::GetLastVMError(std::string& text, EvMessageContainer& event) {
    // Only the server name is known here. Both context pointers are null, so a code without an arm
    // ends in EV_UNKNOWN_ERROR with an empty VM name and host.
    GetLastVMError(std::string(), std::string(), std::string(), std::string(), m_strServerName, std::string(),
                   nullptr, nullptr, text, event);
}

void CVMInfo::GetLastVMError(const MountCtx& ctx, std::string& text, EvMessageContainer& event) {
    // The centric name wins over m_strVMName whenever it is set; the first VM of the list is used
    // only when both names are empty.
    std::string vmName = ctx.m_strVMName;
    if (!ctx.m_strCentricVMName.empty()) vmName = ctx.m_strCentricVMName;
    if (vmName.empty() && !ctx.m_vecVMs.empty()) vmName = ctx.m_vecVMs.front().strVMName;

    // The first non-empty name counts: the host of the credentials, then the context's host name,
    // then the server of this object.
    std::string server = ctx.m_hostCredentials.strHost;
    if (server.empty()) server = ctx.m_strHostName;
    if (server.empty()) server = m_strServerName;

    // Passing the context itself sets bBackup for the arms and makes the default arm send the
    // finished text as a generic event. The source VM stays empty.
    GetLastVMError(vmName, ctx.m_strHostName, ctx.m_vmInfo.strDatastoreName, ctx.m_vmInfo.strDatacenterName, server,
                   std::string(), &ctx, nullptr, text, event);
}

void CVMInfo::GetLastVMError(const RestoreCtx& ctx, std::string& text, EvMessageContainer& event) {
    // The old VM name goes in as the source VM, and the datacenter stays empty. The restore
    // context also supplies the size and image name; as the mount context is null, the default arm
    // reports EV_UNKNOWN_ERROR.
    GetLastVMError(ctx.m_strVMName, ctx.m_strDestHost, ctx.m_strDestDatastore, std::string(), m_strServerName,
                   ctx.m_strOldVMName, nullptr, &ctx, text, event);
}

void CVMInfo::GetLastVMError(const OperationCtx&, std::string& text, EvMessageContainer& event) {
    // The operation context only selects this overload. Nothing is read from it, so the result
    // equals that of the form without a context.
    GetLastVMError(std::string(), std::string(), std::string(), std::string(), m_strServerName, std::string(),
                   nullptr, nullptr, text, event);
}

// ---------------------------------------------------------------------------
// The master operation

void CVMInfo::GetLastVMError(const std::string& vmName, const std::string& host, const std::string& datastore,
                             const std::string& datacenter, const std::string& server, const std::string& sourceVm,
                             const MountCtx* mountCtx, const RestoreCtx* restoreCtx, std::string& text,
                             EvMessageContainer& event) {
    VMInfoErrorCatalogue::SInputs in;
    in.strInventoryWord = GetStringForInventoryType(VMInfoStructs::INVENTORY_TYPE_VM, false);
    // Index 0 may be written only if the word is not empty. The cast to unsigned char is needed
    // because toupper is undefined for negative char values. "virtual machine" becomes "Virtual
    // machine".
    if (!in.strInventoryWord.empty())
        in.strInventoryWord[0] =
            static_cast<char>(std::toupper(static_cast<unsigned char>(in.strInventoryWord[0])));
    in.bInstanceWording = UseInstanceTerminology();
    in.bApplicationWording = UseApplicationTerminology();
    in.strAccessNode = ZXPlatformInfo().getPhysicalMachine();

    // The event keeps what the caller put into it until an arm sets an id.
    text.clear();

    // Code and details are read in one call and kept in a local, so everything below works on the
    // same pair even if another error is recorded meanwhile.
    const SLastVMError last = GetLastVMErrorPair();
    in.nCode = static_cast<int>(last.eCode);
    in.strDetails = last.strDetails;
    in.strVMName = vmName;
    in.strHost = host;
    in.strDatastore = datastore;
    in.strDatacenter = datacenter;
    in.strServer = server;
    in.strSourceVM = sourceVm;
    in.bBackup = mountCtx != nullptr;
    in.nInstanceType = static_cast<int>(GetVSInstType());
    // Without a restore context both texts keep the empty value of SInputs. The image name comes
    // from m_strNewVMGuid.
    if (restoreCtx) {
        in.strVMSize = restoreCtx->m_strVMSize;
        in.strImageName = restoreCtx->m_strNewVMGuid;
    }
    in.strLogName = m_evDebug.getModuleName() + ".log";

    // Only NoArm leaves the switch and reaches the default arm. The other results return at once,
    // so the default arm can't overwrite an arm's text or event.
    switch (VMInfoErrorCatalogue::RunArm(in, text, event)) {
        case VMInfoErrorCatalogue::EArmResult::TextAndEvent:
        case VMInfoErrorCatalogue::EArmResult::TextOnly:
            return;
        case VMInfoErrorCatalogue::EArmResult::Nothing:
            // Cleared again so that the caller gets an empty text whatever the arm did with it.
            text.clear();
            return;
        case VMInfoErrorCatalogue::EArmResult::NoArm:
            break;
    }

    // Default arm: the recorded details, or a text that names the code.
    text = in.strDetails;
    // Recorded details are used as they are and nothing is logged. Without them, code 49, for
    // example, is logged and gives "Unknown VMInfo error [49]".
    if (text.empty()) {
        m_evDebug.Error("virtual void CVMInfo::GetLastVMError(const string&, const string&, const string&, "
                        "const string&, const string&, const string&, const MountCtx*, const RestoreCtx*, string&, "
                        "EvMessageContainer&)",
                        "Unknown VMInfo error [%d] for vm [%s]", in.nCode, vmName.c_str());
        text = FormatText("Unknown VMInfo error [%d]", in.nCode);
    }
    if (mountCtx) {
        // Passing true drops the arguments the caller may have left in the event, so the text
        // becomes the first and only one.
        event.SetMessageID(EV_GENERIC_TEXT, true);
        event << text.c_str();
    } else {
        event.SetMessageID(EV_UNKNOWN_ERROR, true);
        event << in.nCode << vmName.c_str() << host.c_str() << in.strLogName.c_str();
    }
}

// ---------------------------------------------------------------------------
// Connection failures

void CVMInfo::GetLastVMErrorForConnect(const std::string& server, const std::string& user, std::string& text,
                                       EvMessageContainer& event) {
    // With an empty list there is no managing vCloud Director server to find, so a refused cloud
    // login is reported without its URL and user.
    GetLastVMErrorForConnect(server, user, std::vector<SHostCredentials>(), text, event);
}

void CVMInfo::GetLastVMErrorForConnect(const std::string& server, const std::string& user,
                                       const std::vector<SHostCredentials>& credentials, std::string& text,
                                       EvMessageContainer& event) {
    const std::string accessNode = ZXPlatformInfo().getPhysicalMachine();
    // Old arguments must go here, because the ids are set with false further down; setting them
    // with true would also drop the server and user appended below.
    event.ClearParameters();
    const SLastVMError last = GetLastVMErrorPair();
    const std::string& details = last.strDetails;

    // The id is set last in every branch, without clearing the arguments.
    event << server.c_str() << user.c_str();
    if (GetVSInstType() == APP_VIRTSERV_VIRTUAL_CENTER) {
        // Both conditions are needed: code 241 without details is reported with the general
        // vCenter event instead.
        if (!details.empty() && static_cast<int>(last.eCode) == ErrorCodes::kCloudLoginRefused) {
            // The vCloud Director server that manages this vCenter refused the
            // login: name it by URL and user, never by password.
            for (const SHostCredentials& cred : credentials) {
                // Only the first entry of this kind counts. The arguments are then server, user,
                // cloud URL, cloud user and details.
                if (cred.nKind == CRED_KIND_MANAGING_VCLOUD) {
                    event << cred.strUrl.c_str() << cred.strUser.c_str();
                    break;
                }
            }
            event << details.c_str();
            // A text of its own, so the caller never reports a stale one.
            text = FormatText("Failed to connect to vCenter server [%s] as user [%s] from access node [%s].  [%s]",
                              server.c_str(), user.c_str(), accessNode.c_str(), details.c_str());
            event.SetMessageID(EV_CONNECT_VCLOUD_LOGIN, false);
        } else {
            text = FormatText("Failed to connect to vCenter server [%s] as user [%s] from access node [%s].  [%s]",
                              server.c_str(), user.c_str(), accessNode.c_str(), details.c_str());
            // Details are appended even when empty, so this event has four arguments in every
            // case; the text then ends in "[]".
            event << accessNode.c_str() << details.c_str();
            event.SetMessageID(EV_CONNECT_VCENTER, false);
        }
        return;
    }

    // Every type other than vCenter is reported as a host. Without details the text gives general
    // advice and the event carries only server and user.
    if (details.empty()) {
        text = FormatText("Failed to connect to virtual machine host [%s] as user [%s] from access node [%s].  "
                          "Please ensure that the access node is able to communicate with the host and that the "
                          "user account and password are correct.",
                          server.c_str(), user.c_str(), accessNode.c_str());
        event.SetMessageID(EV_CONNECT_HOST, false);
    } else {
        text = FormatText("Failed to connect to virtual machine host [%s] as user [%s] from access node [%s].  [%s]",
                          server.c_str(), user.c_str(), accessNode.c_str(), details.c_str());
        event << details.c_str();
        event.SetMessageID(EV_CONNECT_HOST_DETAILS, false);
    }
}

// ---------------------------------------------------------------------------
// Terminology and inventory words

bool CVMInfo::UseInstanceTerminology() {
    // The cloud types listed here call a VM an instance. Kubernetes is not among them; it has its
    // own word through UseApplicationTerminology.
    switch (static_cast<int>(GetVSInstType())) {
        case APP_VIRTSERV_AMAZON:
        case APP_VIRTSERV_OPENSTACK:
        case APP_VIRTSERV_ORACLE_CLOUD:
        case APP_VIRTSERV_ORACLE_CLOUD_2:
        case APP_VIRTSERV_GOOGLE_CLOUD:
            return true;
        default:
            return false;
    }
}

bool CVMInfo::UseApplicationTerminology() { return GetVSInstType() == APP_VIRTSERV_KUBERNETES; }

// Only the VM word depends on the instance type and on plural: for Kubernetes, plural gives
// "applications". Other types get their fixed type name, and plural is ignored.
std::string CVMInfo::GetStringForInventoryType(VMInfoStructs::EInventoryType type, bool plural) {
    if (type == VMInfoStructs::INVENTORY_TYPE_VM) {
        if (UseInstanceTerminology()) return plural ? "instances" : "instance";
        if (UseApplicationTerminology()) return plural ? "applications" : "application";
        return plural ? "virtual machines" : "virtual machine";
    }
    const char* name = VMInfoStructs::SInventoryInfo::GetInventoryObjectTypeName(type);
    // A type without a name gives an empty string, since building a std::string from a null
    // pointer is undefined.
    return name ? name : "";
}

// Tests the terminology in the same order as GetStringForInventoryType, so that text and event use
// the same word; keep the two in step. Types other than VM have no word id and give 0.
unsigned int CVMInfo::GetEventMessageIDForInventoryType(VMInfoStructs::EInventoryType type, bool plural) {
    if (type != VMInfoStructs::INVENTORY_TYPE_VM) return 0;
    if (UseInstanceTerminology()) return plural ? EV_WORD_INSTANCES : EV_WORD_INSTANCE;
    if (UseApplicationTerminology()) return plural ? EV_WORD_APPLICATIONS : EV_WORD_APPLICATION;
    return plural ? EV_WORD_VMS : EV_WORD_VM;
}
