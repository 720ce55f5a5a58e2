// Client of the backup system's archive manager. Only the invalidation of a
// job's archive files is offered here.
//
// The client talks to whatever manager the process has installed; without
// one every request fails. Tests install ArMgrClientScript.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct ArMgrInvalidateArgs {
    long long llJobId = 0;
    int nZenfoldId = 0;
    std::vector<long> vecArchFileIds;
};

struct ArMgrInvalidateResult {
    std::string strMessage;
};

class IArMgrClient {
public:
    virtual ~IArMgrClient() = default;
    virtual int invalidateArchFilesByJob(const ArMgrInvalidateArgs& args, ArMgrInvalidateResult& result) = 0;
};

class ArMgrClientAPI {
public:
    ArMgrClientAPI();
    // 0 on success, else the manager's error number.
    int invalidateArchFilesByJob(const ArMgrInvalidateArgs& args, ArMgrInvalidateResult& result);

    // Installs the manager of the process; null: none.
    static void SetManager(std::shared_ptr<IArMgrClient> manager);

private:
    std::shared_ptr<IArMgrClient> m_manager;
};

// Test double: answers from a queue of return codes (the last repeats; an
// empty queue answers 0) and records each request.
class ArMgrClientScript : public IArMgrClient {
public:
    std::vector<int> vecInvalidateResults;
    std::vector<ArMgrInvalidateArgs> vecInvalidateCalls;

    static std::shared_ptr<ArMgrClientScript> Install();
    static void Uninstall();

    int invalidateArchFilesByJob(const ArMgrInvalidateArgs& args, ArMgrInvalidateResult& result) override;
};
