// Changes or removes existing key = value lines of a VMware configuration
// file in place. Every line the caller did not change is copied byte for
// byte, so the editor also works on binary files that carry configuration
// text, such as snapshot-state files. In such a file (extension "vmsn", or
// any file holding NUL bytes) the layout depends on every byte's offset: an
// edit replaces only the bytes of the old value and must keep its length,
// and lines cannot be deleted; an edit that breaks this fails and leaves the
// file as it was.
//
// Edits are kept by line number. Saving checks that each edited line still
// holds its key and that the file is the one that was read (same file, size
// and modification time); when the file changed in between, the save fails
// and leaves it alone.
#pragma once

#include <cstdint>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>

#include "platform/base/CWqString.h"
#include "platform/base/Portability.h"
#include "platform/log/EvDebug.h"

struct ConfigFileData {
    std::string strValue;
    uint64_t nLineNumber = 0;  // counted from 0 over every line of the file
    bool bDeleted = false;
};

struct VMwareConfigFile_KeyCompare {
    bool operator()(const std::string& a, const std::string& b) const { return _stricmp(a.c_str(), b.c_str()) < 0; }
};

class VMwareConfigFile {
public:
    // Lines whose text is longer are copied but never taken as a pair.
    static const size_t c_nMaxParsedLine = 16u << 20;

    VMwareConfigFile();
    ~VMwareConfigFile();
    VMwareConfigFile(const VMwareConfigFile&) = delete;
    VMwareConfigFile& operator=(const VMwareConfigFile&) = delete;

    bool Open(const std::string& fileName, const std::string& folder);
    bool Close();
    bool LoadFile();
    bool ParseConfigFileLine(const char* line, CWqString& key, CWqString& value) const;
    bool GetValue(const std::string& key, std::string& value) const;
    bool GetFirstKeyValue(std::string& key, std::string& value);
    bool GetNextKeyValue(std::string& key, std::string& value);
    // The value is written as given: quotes the file should show are part of it.
    bool SetValue(const std::string& key, const std::string& value);
    bool DeleteKey(const std::string& key);
    // Deletes every key that contains text ("scsi0:1" also matches
    // "scsi0:10"; pass "scsi0:1." for one device).
    bool DeleteSubKeys(const std::string& text);
    bool SaveChanges();
    bool ReOpenFile();

    // True when edits must keep every byte offset of the file.
    bool IsLengthBound() const { return m_bLengthBound; }

private:
    typedef std::map<std::string, ConfigFileData, VMwareConfigFile_KeyCompare> EntryMap;

    void CloseFile();
    // The open file is still the one Open read.
    bool IsFileAsRead() const;

    FILE* m_pFile;
    EvDebug m_log;
    std::string m_strFileName;
    std::string m_strFolder;
    std::string m_strPath;
    uint64_t m_nFileSize;
    struct stat m_statAtOpen;  // identity, size and modification time
    EntryMap m_mapEntries;
    EntryMap::iterator m_itCursor;
    std::map<uint64_t, std::string> m_mapModifiedLines;  // line number -> key
    bool m_bLoaded;
    bool m_bLengthBound;
};
