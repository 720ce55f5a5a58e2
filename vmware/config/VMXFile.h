// A VMware virtual machine configuration file (".vmx" and files of the same
// line form: ".vmsd" snapshot descriptors, the disk kit's configuration file)
// held as an editable document of key and value pairs and raw lines, kept in
// the order read. Keys compare without regard to ASCII case.
#pragma once

#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "VMInfoStructs.h"
#include "platform/base/CWqString.h"
#include "platform/base/Portability.h"
#include "platform/log/EvDebug.h"

// Keys compare without regard to letter case, over their whole length: a raw
// line may hold NUL bytes.
struct VMXFile_KeyCompare {
    bool operator()(const std::string& a, const std::string& b) const {
        const size_t n = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 0; i < n; ++i) {
            const int x = tolower(static_cast<unsigned char>(a[i])), y = tolower(static_cast<unsigned char>(b[i]));
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    }
};

class VMXFile {
public:
    VMXFile();
    ~VMXFile();
    VMXFile(const VMXFile&) = default;
    VMXFile& operator=(const VMXFile&) = default;

    void ResetData();
    // Appends a line; a null value makes it a raw line whose key is its text.
    void InsertData(const char* key, const char* value);
    // The same for a key that may hold NUL bytes (a raw line).
    void InsertData(const std::string& key, const char* value);

    void SetValue(const char* key, const char* value);
    void SetValue(const std::string& key, const std::string& value);
    void SetValue(const std::string& prefix, const char* subKey, const char* value);
    std::string GetValue(const char* key) const;
    std::string GetValue(const std::string& key) const;
    std::string GetValue(const std::string& prefix, const char* subKey) const;
    int GetValueAsInt(const char* key, int defaultValue) const;
    bool GetValueAsBool(const char* key, bool defaultValue) const;
    std::string GetValueAsGuid(const char* key) const;
    void SetValueAsGuid(const char* key, const char* guid);
    // False, and nothing changed, when the value is already equal (ignoring case).
    bool UpdateValue(const std::string& key, const std::string& value);
    void RemoveValue(const char* key);
    void RemoveValue(const std::string& key);
    void RemoveKeysWithSubStr(const std::string& text);
    std::vector<std::string> GetKeys() const;

    bool LoadFile(const std::string& fileName, const std::string& folder, const bool& validate);
    bool LoadFile(const std::string& path, const bool& validate);
    bool SaveFile(const std::string& fileName, const std::string& folder, const bool& validate);
    bool SaveFile(const std::string& path, const bool& validate);
    // The same for a document held in memory: LoadText reads it as LoadFile
    // reads a file; SaveText gives the text SaveFile writes (false, and a log
    // naming name, when a key cannot be written).
    bool LoadText(const std::string& text, const bool& validate);
    bool SaveText(std::string& text, const std::string& name) const;

    bool ParseVMXLine(const char* line, CWqString& key, CWqString& value) const;
    bool IsValidVMX() const;

    // Lists every present disk device (the fixed scan of units 0-15 first,
    // then units and controllers beyond it) and every present ethernetN in
    // adapter-number order. SCSI pass-through devices are not disks.
    bool GetVMInfo(VMInfoStructs::SVMInfo& info) const;
    void ProcessDiskDevices(const char* prefix, int controllerCount, int unitCount,
                            VMInfoStructs::SVMInfo& info) const;
    void ProcessDiskDevice(const char* prefix, int controller, int unit, VMInfoStructs::SVMInfo& info) const;
    bool GetVMNetWorkAdapters(std::map<std::string, VMInfoStructs::SVMNetworkCard>& adapters) const;
    void Dump() const;

    // Restore and registration edits of the document.
    void ResetFloppyConnections();
    void DisconnectIndependentDisks();
    void ClearMACAddresses();
    void RemoveNetworks();
    static bool IsCDROMDevice(const std::string& deviceType);
    bool ResetCDRomConnections();
    bool ResetBusSharing();
    bool RemoveMultiWriterFlag();
    void SetBootDeviceOrder(const std::string& order, bool secureBoot);
    bool OrderDiskNames();

private:
    typedef std::map<std::string, int, VMXFile_KeyCompare> KeyIndex;

    // Reads the lines of a stream of size bytes (loading steps 3 to 7).
    bool LoadStream(FILE* file, long size, const std::string& name, bool validate);

    // The key of every line number (null for a gap), for walks in line order.
    std::vector<const std::string*> KeysByLine() const;
    // A key that holds a value (a pair, not a raw line).
    bool IsPair(const std::string& key) const;
    // The value as the file shows it between the quotes.
    std::string FileValue(int line, const std::string& value) const;

    EvDebug m_log;
    KeyIndex m_mapKeys;                   // key -> line number
    std::map<int, std::string> m_mapValues;  // line number -> value
    // Values whose text in the file differs from the standard escape form of
    // the decoded value, so that an unchanged value is written back as read.
    std::map<int, std::string> m_mapFileValues;
    int m_nLineCount;
};
