// Defaults of the object, connection, account-check and option operations.
#include "frame/VMInfo.h"

// Gives CVMInfo's session calls a base behaviour that implementations override where their
// hypervisor needs real work. Init hands the locale to the event object and resets the last error
// to 0. The other bodies log, return a constant or do nothing, and no connection is opened or held
// here.
int CVMInfo::Init(unsigned long localeId) {
    m_evEvent.setLocaleId(static_cast<int>(localeId));
    m_evDebug.DebugLvl(2, "virtual int CVMInfo::Init(long unsigned int)", "Start >>>");
    SetLastVMError(static_cast<VMInfoStructs::EVMInfoError>(0));
    return 1;
}

int CVMInfo::DeInit(bool) {
    m_evDebug.DebugLvl(2, "virtual int CVMInfo::DeInit(bool)", "Start >>>");
    return 1;
}

// ResetCaches comes first, before the log line. An override replaces this whole body, so it has to
// call ResetCaches itself or go through this version.
int CVMInfo::Connect(const std::string&, const std::string&, const std::string&) {
    ResetCaches();
    m_evDebug.DebugLvl(2, "virtual int CVMInfo::Connect(const string&, const string&, const string&)", "Start >>>");
    return 1;
}

// The host credentials are dropped here. The forwarded call is virtual, so an override of the
// three-string form is reached from this one too.
int CVMInfo::Connect(const std::string& server, const std::string& user, const std::string& password,
                     const std::vector<SHostCredentials>&) {
    return Connect(server, user, password);
}

int CVMInfo::Disconnect() {
    m_evDebug.DebugLvl(2, "virtual int CVMInfo::Disconnect()", "Start >>>");
    return 1;
}

void CVMInfo::ReleaseConnection() {
    m_evDebug.DebugLvl(2, "virtual void CVMInfo::ReleaseConnection()", "Start >>>");
}

VirtualServerInstanceType CVMInfo::GetVSInstType() { return m_eInstanceType; }

int CVMInfo::CheckConnection() { return 1; }
void CVMInfo::CleanupVMInfoObjectMembers() {}
int CVMInfo::VerifyAccountForBackup() { return 1; }
int CVMInfo::VerifyAccountForRestore() { return 1; }
int CVMInfo::VerifyAccountForSnap() { return 1; }
void CVMInfo::SetOption(const std::string&, const std::string&) {}
void CVMInfo::SetOption(const std::string&, int) {}
void CVMInfo::SetOption(const std::string&, bool) {}
// The output keeps the caller's value and nothing reports an unknown option, so set a default
// before calling.
void CVMInfo::GetOption(const std::string&, std::string&) {}
void CVMInfo::GetOption(const std::string&, int&) {}
void CVMInfo::GetOption(const std::string&, bool&) {}
int CVMInfo::GetProperties(std::vector<VMInfoStructs::SPropertyInfo>&) { return 1; }
