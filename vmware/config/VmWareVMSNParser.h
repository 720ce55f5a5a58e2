// Reads a VMware snapshot-state file ("vmsn") and extracts the virtual
// machine configuration text it carries (group "Snapshot", tag "cfgFile")
// into a ".vmx" file of its own. Every offset and size taken from the file is
// checked against the file's real size before it is used, so a corrupt file
// fails with an error text instead of a huge allocation or a wild read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class VmWareVMSNParser {
public:
    // The configuration text is a few kilobytes; larger tag data is refused.
    static const uint64_t c_nMaxTagDataSize = 64ull << 20;

    VmWareVMSNParser();
    ~VmWareVMSNParser();
    VmWareVMSNParser(const VmWareVMSNParser&) = delete;
    VmWareVMSNParser& operator=(const VmWareVMSNParser&) = delete;

    bool Open(const std::string& fileName, const std::string& folder);
    bool Close();
    // Hands out a buffer with the tag's data; release it with FreeDataBlobBuffer.
    bool GetDataBlob(const std::string& section, const std::string& tag, char*& data, unsigned int& size);
    // Walks the tags of the group whose first tag is at offset; groupSize
    // bounds the walk, counted from the first tag.
    bool GetTagData(const std::string& tag, uint64_t offset, uint64_t groupSize, char*& data, unsigned int& size);
    static void FreeDataBlobBuffer(char* data);
    bool SaveDataBlobToFile(const std::string& fileName, const std::string& folder, const std::string& section,
                            const std::string& tag);
    bool SaveAsVMXFile(const std::string& fileName, const std::string& folder);
    void GetErrorString(std::string& text) const { text = m_strError; }

private:
    bool CheckNames(const std::string& section, const std::string& tag);
    bool ReadAt(uint64_t offset, void* buffer, size_t length);
    void SetError(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    FILE* m_pFile;
    bool m_bOpen;
    std::string m_strFileName;
    std::string m_strFolder;
    uint64_t m_nFileSize;
    std::string m_strError;
};
