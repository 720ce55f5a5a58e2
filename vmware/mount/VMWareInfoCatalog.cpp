// The catalog file of a backup: what a restore reads to tie the disks of the
// backed-up configuration file to the disks of the new machine.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/base/FXPath.h"
#include "platform/base/Portability.h"
#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"
#include "platform/file/CAtomicFileWriter.h"
#include "vmware/config/ConfigLineReader.h"
#include "vmware/config/ConfigValueCodec.h"

namespace {
const char c_szCatalogName[] = "catalog";

// A value in the catalog's escape form: besides what configuration values
// escape (quotes, line breaks, "|"), the backslash is escaped too, since the
// reader takes it as its escape character.
std::string CatalogValue(const std::string& value) {
    // Encoding has to come before the backslash pass. In the other order EncodeValue would escape
    // the "|" of the inserted "|5C" a second time. The text a\b ends up as a|5Cb, 5C being the
    // ASCII code of the backslash.
    std::string encoded = ZxConfigText::EncodeValue(value);
    std::string out;
    out.reserve(encoded.size());
    for (char c : encoded) {
        if (c == '\\')
            out += "|5C";
        else
            out += c;
    }
    return out;
}

// Writes one line such as uuid = "abc". Only the value is escaped, so a key must not contain an
// equals sign, a quote or a line break.
void AppendLine(std::string& text, const std::string& key, const std::string& value) {
    text += key;
    text += " = \"";
    text += CatalogValue(value);
    text += "\"\n";
}

// Builds a node such as scsi0:1. Callers of the disk lookups must pass the same form, and it must
// stay free of dots because FindDiskIdInCatalogFile splits keys at them.
std::string DiskNode(const VMInfoStructs::SDisk& disk) {
    return disk.strBusType + std::to_string(disk.nBusNumber) + ":" + std::to_string(disk.nUnitNumber);
}

// Splits a catalog line into its key and decoded value.
bool SplitCatalogLine(const std::string& line, CWqString& key, CWqString& value) {
    // An equals sign inside the quotes does not split, so a complete line gives exactly two parts.
    // Anything else is rejected and skipped by the callers.
    std::vector<CWqString> parts = CWqString(line).Tokenize("=", '"', '"', '\\');
    if (parts.size() != 2) return false;
    key = parts[0];
    key.LTrimAll();
    key.RTrimAll();
    value = parts[1];
    value.LTrimAll();
    value.RTrimAll();
    // Decoding comes after trimming, so blanks that only appear through decoding are kept.
    value = ZxConfigText::DecodeValue(value.str());
    return true;
}
}  // namespace

// Collects the whole text in memory before touching the disk. The key names are a contract with
// the Find methods below: config.vmx, toolsStatus and the filename and diskname entries are looked
// up literally.
bool CVMWareInfo::GenerateCatalogFile(const char* folder, const VMInfoStructs::SVMInfo& vm) {
    std::string path = FXPath::Join(folder ? folder : "", c_szCatalogName);

    // A name that the snapshot-mount map does not know keeps its own name.
    auto mapped = [this](const std::string& name) {
        // GetUpdatedNameWOQY_BACKUP leaves its output alone when the map has no entry, so out must
        // already hold the name.
        std::string out = name;
        GetUpdatedNameWOQY_BACKUP(name, out);
        return out;
    };

    std::string text;
    AppendLine(text, "display_name", vm.strVMName);
    AppendLine(text, "uuid", vm.strVMGuid);
    AppendLine(text, "config.vmx", mapped(vm.strConfigFilePath));
    AppendLine(text, "host", vm.strHostName);
    if (!vm.strStoragePolicyId.empty()) AppendLine(text, "vmStoragePolicyId", vm.strStoragePolicyId);
    if (!vm.strStoragePolicyName.empty()) AppendLine(text, "vmStoragePolicyName", vm.strStoragePolicyName);
    for (const auto& disk : vm.vecDisks) {
        std::string prefix = "disk." + DiskNode(disk);
        AppendLine(text, prefix + ".filename", mapped(disk.strFileName));
        // For a disk with a parent, diskname holds the parent's path while filename holds the
        // disk's own. Without a parent both lines carry the same name.
        AppendLine(text, prefix + ".diskname",
                   mapped(disk.strParentPath.empty() ? disk.strFileName : disk.strParentPath));
        if (!disk.strStoragePolicyId.empty()) AppendLine(text, prefix + ".vmStoragePolicyId", disk.strStoragePolicyId);
        if (!disk.strStoragePolicyName.empty())
            AppendLine(text, prefix + ".vmStoragePolicyName", disk.strStoragePolicyName);
    }
    const auto& files = vm.fileLayout.vecFiles;
    for (size_t i = 0; i < files.size(); ++i) {
        // The number is the file's position in the layout, so each series can have gaps: types 1,
        // 2, 1 give config.file0, config.log1 and config.file2.
        if (files[i].nFileType == 1) AppendLine(text, "config.file" + std::to_string(i), files[i].strFileName);
        if (files[i].nFileType == 2) AppendLine(text, "config.log" + std::to_string(i), files[i].strFileName);
    }
    AppendLine(text, "toolsStatus", vm.strToolsStatus);

    // Written beside the old catalog and renamed over it, so a failed write
    // never leaves a cut catalog behind.
    CAtomicFileWriter writer;
    if (!writer.Open(path)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to open catalog file %s, %s", path.c_str(),
                        writer.ErrorText().c_str());
        return false;
    }
    // Commit runs only after a complete write; if either fails, the method reports failure.
    if (!writer.Write(text) || !writer.Commit()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to write catalog file %s, %s", path.c_str(),
                        writer.ErrorText().c_str());
        return false;
    }
    return true;
}

// Scans from the top and stops at the first line whose key matches without regard to case. If
// nothing matches, value keeps what the caller had in it. A missing key returns false without a
// log entry, unlike a file that cannot be opened.
bool CVMWareInfo::FindKeyInCatalogFile(const char* folder, const char* key, CWqString& value) {
    std::string path = FXPath::Join(folder ? folder : "", c_szCatalogName);
    FILE* file = fopen(path.c_str(), "r");
    if (!file) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to open catalog file %s, %s", path.c_str(), strerror(errno));
        return false;
    }
    const char* wanted = key ? key : "";
    size_t keyLength = strlen(wanted);
    bool found = false;
    CConfigLineReader reader(file);
    std::string line;
    while (!found && reader.NextHead(line)) {
        // This cheap prefix test spares splitting and decoding lines that cannot match.
        if (_strnicmp(line.c_str(), wanted, keyLength) != 0) continue;
        // The whole key must match: config.file1 is no line of config.file10.
        char next = line.size() > keyLength ? line[keyLength] : '\0';
        if (next != ' ' && next != '\t' && next != '=') continue;
        CWqString lineKey;
        CWqString lineValue;
        if (!SplitCatalogLine(line, lineKey, lineValue)) continue;
        value = lineValue;
        found = true;
    }
    fclose(file);
    return found;
}

// The path comes back as GenerateCatalogFile stored it, with the datastore name already mapped.
bool CVMWareInfo::FindVMXNameInCatalogFile(const char* folder, CWqString& value) {
    return FindKeyInCatalogFile(folder, "config.vmx", value);
}

// For node scsi0:1 the key is disk.scsi0:1.diskname, which holds the parent path if the disk had
// one. The file name of the disk itself comes from FindDiskFileNameInCatalogFile.
bool CVMWareInfo::FindDiskNameInCatalogFile(const char* folder, const char* node, CWqString& value) {
    std::string key = std::string("disk.") + (node ? node : "") + ".diskname";
    return FindKeyInCatalogFile(folder, key.c_str(), value);
}

bool CVMWareInfo::FindDiskFileNameInCatalogFile(const char* folder, const char* node, CWqString& value) {
    std::string key = std::string("disk.") + (node ? node : "") + ".filename";
    return FindKeyInCatalogFile(folder, key.c_str(), value);
}

bool CVMWareInfo::FindtoolsStatusInCatalogFile(const char* folder, CWqString& value) {
    if (!FindKeyInCatalogFile(folder, "toolsStatus", value)) return false;
    m_evDebug.DebugLvl(4, __PRETTY_FUNCTION__, "Tools status of source VM [%s]", value.c_str());
    return true;
}

// The reverse lookup: it goes from a value to the node that carries it. Values are compared
// decoded and without regard to case, and the first hit in file order wins.
bool CVMWareInfo::FindDiskIdInCatalogFile(const char* folder, const char* diskValue, CWqString& node) {
    std::string path = FXPath::Join(folder ? folder : "", c_szCatalogName);
    FILE* file = fopen(path.c_str(), "r");
    if (!file) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to open catalog file %s, %s", path.c_str(), strerror(errno));
        return false;
    }
    const char* wanted = diskValue ? diskValue : "";
    bool found = false;
    CConfigLineReader reader(file);
    std::string line;
    while (!found && reader.NextHead(line)) {
        CWqString key;
        CWqString value;
        if (!SplitCatalogLine(line, key, value)) continue;
        if (_stricmp(value.c_str(), wanted) != 0) continue;
        std::vector<CWqString> keyParts = key.Tokenize(".", '\0', '\0', '\0', true);
        // A key such as disk.scsi0:1.filename has three parts, and the middle one is the node.
        // Keys such as config.vmx have two and are passed over even if their value matches.
        if (keyParts.size() != 3) continue;
        node = keyParts[1];
        found = true;
    }
    fclose(file);
    return found;
}

// Rebuilds the full path that diskFileName would have beside the catalog's configuration file and
// compares it with the catalog's disk name. The final comparison is case-sensitive. A
// configuration path that cannot be parsed means no match.
bool CVMWareInfo::MatchDiskNameFromCatalogFile(const char* catalogDiskName, const char* diskFileName,
                                               const char* catalogConfigPath) {
    const char* catalogDisk = catalogDiskName ? catalogDiskName : "";
    const char* diskFile = diskFileName ? diskFileName : "";
    CWqString datastore;
    CWqString folder;
    CWqString configFile;
    if (!VMwareUtils::ParseVMFileName(catalogConfigPath ? catalogConfigPath : "", datastore, folder, configFile)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Unable to parse vmx name from catalog file %s",
                        catalogConfigPath ? catalogConfigPath : "");
        return false;
    }
    std::string baseName = configFile.str();
    size_t dot = baseName.rfind('.');
    if (dot != std::string::npos) baseName.erase(dot);

    std::string candidate;
    CWqString ds2, folder2, file2;
    // With a configuration file vm1.vmx the base name is vm1, so vm1_1.vmdk is placed in that
    // file's datastore and folder without trying to parse it as a path.
    if (!baseName.empty() && strncmp(diskFile, baseName.c_str(), baseName.size()) == 0) {
        candidate = VMwareUtils::BuildVMFileName(datastore, folder, diskFile).str();
    } else if (VMwareUtils::ParseVMFileName(diskFile, ds2, folder2, file2)) {
        // The name already carries its own datastore and folder, which may differ from those of
        // the configuration file.
        candidate = diskFile;
    } else {
        candidate = VMwareUtils::BuildVMFileName(datastore, folder, diskFile).str();
    }

    // A catalog name without the ".vmdk" extension is compared without one.
    const char* catalogDot = strrchr(catalogDisk, '.');
    // If the catalog name ends in vm1_1, the candidate ending in vm1_1.vmdk loses its extension
    // first; otherwise the two could never be equal.
    if (!catalogDot || _stricmp(catalogDot + 1, "vmdk") != 0) {
        size_t candidateDot = candidate.rfind('.');
        if (candidateDot != std::string::npos) candidate.erase(candidateDot);
    }
    return candidate == catalogDisk;
}

// Replaces the datastore name of a snapshot mount by the one c_OrgdsToMounteds holds for it. A
// name without the marker is copied unchanged. If the marker is present but the map has no entry,
// out is not written, so callers must set it beforehand.
void CVMWareInfo::GetUpdatedNameWOQY_BACKUP(const std::string& name, std::string& out) {
    size_t marker = name.find("_QY_BACKUP_");
    if (marker == std::string::npos) {
        out = name;
        return;
    }
    // Snapshot mounts of other jobs change the map at any time.
    ZxCriticalSectionLock lock(&c_SnapMountLock);
    // The search starts at the marker to find the bracket that closes the datastore name. Without
    // one, the whole name is taken as a bare datastore name and used as the key.
    size_t close = name.find(']', marker);
    if (close == std::string::npos) {
        auto it = c_OrgdsToMounteds.find(name);
        if (it != c_OrgdsToMounteds.end()) out = it->second;
        return;
    }
    // Assumes an opening bracket at position 0. For [ds1_QY_BACKUP_7] vm/vm.vmdk the closing
    // bracket is at 16, so 15 characters from position 1 give the key ds1_QY_BACKUP_7. If that
    // maps to ds1, the result is [ds1] vm/vm.vmdk.
    std::string key = name.substr(1, close - 1);
    auto it = c_OrgdsToMounteds.find(key);
    if (it == c_OrgdsToMounteds.end()) return;
    out = name.substr(0, 1) + it->second + name.substr(close);
    m_evDebug.DebugLvl(2, __PRETTY_FUNCTION__, "Output datastore name : (%s)", out.c_str());
}
