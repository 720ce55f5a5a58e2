// File names of the disks that a restore creates: they follow the new
// machine's name and must not collide with one another. Text only; no file
// is touched.
#include <cstring>

#include "vmware/VMWareInfo.h"
#include "vmware/VMwareUtils.h"

namespace {
// A machine name placed inside a datastore file name: a "/" would move the
// file into another folder, so it takes the form vCenter gives it in names.
std::string FileNamePart(const char* name) {
    std::string out;
    for (const char* p = name; *p; ++p) {
        if (*p == '/')
            out += "%2f";
        else
            out += *p;
    }
    return out;
}
}  // namespace

void CVMWareInfo::GetVMDKRenamedDiskName(const char* fileName, const char* oldText, const char* newText,
                                         CWqString& out) {
    std::string name = fileName ? fileName : "";
    std::string from = oldText ? oldText : "";
    if (!from.empty()) {
        size_t pos = name.find(from);
        if (pos != std::string::npos) name.replace(pos, from.size(), newText ? newText : "");
    }
    out = name;
}

void CVMWareInfo::GenerateNewVMDKName(const char* oldPath, const char* oldName, const char* newName,
                                      const char* targetDatastore, const char* targetFolder, CWqString& out) {
    CWqString datastore;
    CWqString folder;
    CWqString file;
    if (!VMwareUtils::ParseVMFileName(oldPath ? oldPath : "", datastore, folder, file)) file = oldPath ? oldPath : "";
    CWqString renamed;
    GetVMDKRenamedDiskName(file, oldName, FileNamePart(newName ? newName : "").c_str(), renamed);
    out = VMwareUtils::BuildVMFileName(targetDatastore ? targetDatastore : "", targetFolder ? targetFolder : "",
                                       renamed);
}

CWqString CVMWareInfo::StripVCBMounterProxyName(const char* name) {
    std::string text = name ? name : "";
    if (text.find("scsi") == std::string::npos) return CWqString(text);
    size_t pos = std::string::npos;
    size_t from = 0;
    for (int i = 0; i < 3; ++i) {
        pos = text.find('-', from);
        if (pos == std::string::npos) return CWqString(text);
        from = pos + 1;
    }
    return CWqString(text.substr(pos + 1));
}

CWqString CVMWareInfo::ChangeVMDKUniqueNumber(const char* path, int number, const char* refName) {
    std::string diskPath = path ? path : "";
    CWqString datastore;
    CWqString folder;
    CWqString file;
    if (!VMwareUtils::ParseVMFileName(diskPath.c_str(), datastore, folder, file)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to parse disk path [%s]", diskPath.c_str());
        file = "";
    }
    size_t refLength = strlen(refName ? refName : "");
    std::string fileName = file.str();
    size_t fileUnderscore = fileName.rfind('_');

    std::string cut;
    bool haveCut = false;
    // An "_" right after the machine's name (its second disk: vm_1) belongs
    // to the name, not to a unique number.
    if (fileUnderscore != std::string::npos && fileUnderscore > refLength) {
        size_t underscore = diskPath.rfind('_');
        size_t ext = underscore == std::string::npos ? std::string::npos : diskPath.find(".vmdk", underscore);
        if (ext != std::string::npos) {
            bool digits = true;
            for (size_t i = underscore + 1; i < ext; ++i) {
                if (diskPath[i] < '0' || diskPath[i] > '9') digits = false;
            }
            if (digits) {
                cut = diskPath.substr(0, underscore);
                haveCut = true;
            }
        }
    }
    if (!haveCut) {
        size_t ext = diskPath.rfind(".vmdk");
        if (ext == std::string::npos) return CWqString();
        cut = diskPath.substr(0, ext);
    }
    if (diskPath.find(".vmdk") == std::string::npos) return CWqString();
    return CWqString(cut + "_" + std::to_string(number) + ".vmdk");
}
