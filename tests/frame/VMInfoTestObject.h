// A minimal implementation on CVMInfo for the frame tests: the five
// operations every implementation provides, and setters for the state the
// agent or Connect would fill.
#pragma once

#include <string>
#include <vector>

#include "frame/VMInfo.h"

class CTestVMInfo : public CVMInfo {
public:
    explicit CTestVMInfo(VirtualServerInstanceType type = static_cast<VirtualServerInstanceType>(100))
        : CVMInfo(type) {}

    int MountVM(const MountCtx&) override { return 1; }
    int UnmountVM(const MountCtx&) override { return 1; }
    int GetFileMountInfo(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFile>&) override { return 1; }
    int GetFullMountInfo(const MountCtx&, std::vector<VMInfoStructs::SMountInfoFull>&) override { return 1; }
    int CollectMetadata(const MountCtx&) override { return 1; }

    void SetServerName(const std::string& server) { m_strServerName = server; }
    void SetModuleName(const std::string& module) { m_evDebug.setModuleName(module); }
    int LocaleId() const { return m_evEvent.getLocaleId(); }
    size_t HostCacheSize() const { return m_vecHostInfoCache.size(); }
    void AddCachedHost() { m_vecHostInfoCache.emplace_back(); }
};

// Records every call of the job callback; answers with a set result and, for
// the flag operations, writes a set flag.
struct SCallbackRecorder {
    struct SCall {
        int nOperation;
        void* pData;
        int nIntData;         // *data for operation 0 with a count
        std::string strText;  // *data for the text operations
    };
    std::vector<SCall> calls;
    int nResult = 0;
    bool bFlag = false;

    static int Callback(int operation, void* user, void* data) {
        SCallbackRecorder* self = static_cast<SCallbackRecorder*>(user);
        SCall call{operation, data, 0, std::string()};
        if (operation == 0 && data) call.nIntData = *static_cast<int*>(data);
        if ((operation == 3 || operation == 4 || operation == 7) && data) {
            std::string* text = static_cast<std::string*>(data);
            call.strText = *text;
            *text += "+agent";
        }
        if ((operation == 1 || operation == 2) && data) *static_cast<bool*>(data) = self->bFlag;
        self->calls.push_back(call);
        return self->nResult;
    }
};
