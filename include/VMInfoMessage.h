// The message the error slots (GetLastVMError, GetLastVMErrorForConnect)
// fill: a message id of the error catalogue with typed, ordered arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZXVMInfoExport.h"

// Ordered argument list. The list keeps its own copy of every value, since
// callers pass pointers to temporaries.
class ZX_EXPORT ArgumentInfo {
public:
    enum { KIND_INT = 5, KIND_TEXT = 11 };
    struct Argument {
        int kind;
        long long number;
        std::string text;
    };

    // kind 5: value points to an int; kind 11: value points to a NUL-ended text.
    void AddArgument(const void* value, int kind);
    void Clear() { m_args.clear(); }
    ArgumentInfo& operator<<(int v) {
        AddArgument(&v, KIND_INT);
        return *this;
    }
    ArgumentInfo& operator<<(const char* v) {
        AddArgument(v, KIND_TEXT);
        return *this;
    }
    const std::vector<Argument>& Arguments() const { return m_args; }
    size_t Count() const { return m_args.size(); }

private:
    std::vector<Argument> m_args;
};

class EvMessageContainer : public ArgumentInfo {
public:
    void SetMessageID(int id, bool clearArguments) {
        m_nMessageId = static_cast<uint32_t>(id);
        if (clearArguments) Clear();
    }
    uint32_t GetMessageID() const { return m_nMessageId; }
    void ClearParameters() { Clear(); }
    EvMessageContainer& operator<<(int v) {
        ArgumentInfo::operator<<(v);
        return *this;
    }
    EvMessageContainer& operator<<(const char* v) {
        ArgumentInfo::operator<<(v);
        return *this;
    }

private:
    uint32_t m_nMessageId = 0;
};
