// Value wrappers over the disk kit: an error number with the kit's text for
// it, and the owner of one connect-parameter record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disk/VixDiskLibApi.h"

// A kit error as a value. The text is taken from the kit when it is built,
// on the calling thread.
class VixDiskLibErrWrapper {
public:
    VixDiskLibErrWrapper(VixError error, int line);
    // The code: the low 16 bits of the error number.
    uint32_t ErrorCode() const { return ZXVDDK_ERROR_CODE(m_nError); }
    VixError Error() const { return m_nError; }
    const std::string& Description() const { return m_sDescription; }
    const char* File() const { return "VMWare/VMDiskInfo"; }
    int Line() const { return m_nLine; }

private:
    VixError m_nError;
    std::string m_sDescription;
    int m_nLine;
};

// Owns one connect-parameter record and the texts it points to. The record
// comes from the kit when both its allocation and its release function were
// found, else it is a zeroed record of the published layout. The texts are
// copies held here; on release the secrets among them are overwritten and
// every text pointer of the record is cleared before the record is freed, so
// the kit never frees or keeps memory of ours.
class VixDiskLibConnectParamsWrapper {
public:
    VixDiskLibConnectParamsWrapper();
    ~VixDiskLibConnectParamsWrapper();
    VixDiskLibConnectParamsWrapper(const VixDiskLibConnectParamsWrapper&) = delete;
    VixDiskLibConnectParamsWrapper& operator=(const VixDiskLibConnectParamsWrapper&) = delete;

    VixDiskLibConnectParams* GetPtr() { return m_pParams; }
    VixDiskLibConnectParams& GetRef() { return *m_pParams; }
    // True when the record came from the kit's own allocation.
    bool IsKitRecord() const { return m_bKitRecord; }

    // A copy of text that lives as long as the wrapper, for a field of the
    // record. A secret copy is overwritten when the wrapper is freed.
    char* Keep(const std::string& text, bool secret = false);

private:
    struct Text {
        std::vector<char> bytes;
        bool secret;
    };
    VixDiskLibConnectParams* m_pParams;
    bool m_bKitRecord;
    std::vector<std::unique_ptr<Text>> m_texts;
};
