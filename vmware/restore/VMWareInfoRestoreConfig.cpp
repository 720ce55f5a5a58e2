// The configuration file of a restored machine: the backed-up file is
// rewritten line by line for the new machine, its disk slots tied to the
// restored disks through the backup's catalog.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/GuidUtils.h"
#include "platform/base/Portability.h"
#include "platform/config/ZXPlatformInfo.h"
#include "vmware/VMWareInfo.h"
#include "platform/file/CAtomicFileWriter.h"
#include "vmware/config/ConfigLineReader.h"
#include "vmware/config/ConfigValueCodec.h"
#include "vmware/config/VMXFile.h"

namespace {
struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
// Gives the handle back on every return path of the functions below. ModifyVMXFile also resets its
// handle early, before the file is replaced.
typedef std::unique_ptr<FILE, FileCloser> FilePtr;

// The match ignores case and tests only the start, so "encryption" also accepts
// "encryption.keySafe". Callers that need one exact key must compare further. Neither pointer may
// be null.
bool Begins(const char* text, const char* prefix) { return _strnicmp(text, prefix, strlen(prefix)) == 0; }

// ParseOriginalVMXFile passes false, so no device type is recorded for an nvme slot; ModifyVMXFile
// then finds none and treats the slot as a hard disk.
bool IsDiskLine(const char* line, bool withNvme) {
    return Begins(line, "scsi") || Begins(line, "ide") || Begins(line, "sata") || (withNvme && Begins(line, "nvme"));
}

// The node of a key: its text before the first ".".
std::string KeyNode(const CWqString& key) {
    // "scsi0:1.fileName" gives "scsi0:1", the slot name that is compared with disks, device types
    // and the catalog. A key without a dot is returned whole.
    std::string text = key.str();
    size_t dot = text.find('.');
    return dot == std::string::npos ? text : text.substr(0, dot);
}

// The reformatting works in place, so it is done on a copy and the caller's value stays as it was
// read.
std::string GuidFromVMX(const CWqString& value) {
    CWqString guid = value;
    ReformatGuidFromVMX(guid);
    return guid.str();
}

std::string GuidToVMX(const std::string& value) {
    CWqString guid = value;
    ReformatGuidToVMX(guid);
    return guid.str();
}

// Values are encoded here, so callers pass them decoded; a value encoded beforehand would be
// encoded twice. The key is written as given.
std::string Line(const std::string& key, const std::string& value) {
    return key + " = \"" + ZxConfigText::EncodeValue(value) + "\"\n";
}
}  // namespace

// Succeeds only if the line splits into exactly two parts at "="; otherwise key and value keep
// what they held. A null line is treated as an empty one. The value comes back still in its
// encoded form, and callers that need the plain text run DecodeValue on it.
bool CVMWareInfo::ParseVMXLine(const char* line, CWqString& key, CWqString& value) {
    std::vector<CWqString> parts = CWqString(line ? line : "").Tokenize("=", '"', '"', '\\');
    if (parts.size() != 2) return false;
    key = parts[0];
    key.LTrimAll();
    key.RTrimAll();
    value = parts[1];
    value.LTrimAll();
    value.RTrimAll();
    return true;
}

// The counterpart of KeyNode: "scsi0:1.fileName" gives "fileName", and "ethernet0.dvs.portId"
// gives "dvs.portId" because only the first dot splits. Without a dot the result is empty and
// matches none of the sub-keys tested below.
CWqString CVMWareInfo::ParseVMXKey(const CWqString& key) {
    std::string text = key.str();
    size_t dot = text.find('.');
    return dot == std::string::npos ? CWqString() : CWqString(text.substr(dot + 1));
}

// Collects the identity values of the machine and the device type of each scsi, ide and sata slot.
// A key that is absent or does not split leaves its output as the caller passed it, and of
// repeated keys the last one counts. Lines that do not split never fail the call.
bool CVMWareInfo::ParseOriginalVMXFile(const char* path, CWqString& displayName, CWqString& biosUuid,
                                       CWqString& instanceUuid, CWqString& hwVersion,
                                       std::map<std::string, std::string>& deviceTypes) {
    // A null path becomes an empty one, which fopen refuses, so it is reported like a missing
    // file.
    FilePtr file(fopen(path ? path : "", "r"));
    if (!file) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open vmx file %s, %s", path ? path : "", strerror(errno));
        return false;
    }
    CConfigLineReader reader(file.get());
    std::string line;
    while (reader.NextHead(line)) {
        const char* text = line.c_str();
        CWqString key, value;
        // Values are read in their decoded form; the rewrite encodes again.
        if (Begins(text, "displayName")) {
            if (ParseVMXLine(text, key, value)) displayName = ZxConfigText::DecodeValue(value.str());
        } else if (Begins(text, "uuid.bios")) {
            if (ParseVMXLine(text, key, value)) biosUuid = GuidFromVMX(value);
        } else if (Begins(text, "vc.uuid")) {
            if (ParseVMXLine(text, key, value)) instanceUuid = GuidFromVMX(value);
        } else if (Begins(text, "virtualHW.version")) {
            if (ParseVMXLine(text, key, value)) hwVersion = ZxConfigText::DecodeValue(value.str());
        }
        if (IsDiskLine(text, false)) {
            if (!ParseVMXLine(text, key, value)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Error parsing disk name %s\n", text);
                continue;
            }
            // The line scsi0:0.deviceType = "scsi-hardDisk" is stored under "scsi0:0".
            // ModifyVMXFile looks the slot up to tell hard disks, whose present entry it may
            // switch off, from other devices such as CD drives.
            if (Begins(ParseVMXKey(key).c_str(), "deviceType"))
                deviceTypes[KeyNode(key)] = ZxConfigText::DecodeValue(value.str());
        }
    }
    return true;
}

// Reads from the machine's present file what ModifyVMXFile later puts into the restored one: the
// disk paths by slot, the location id, the swap and host log names and the stub line. Outputs
// without a matching line are left as they were passed in, so the caller should hand over empty
// ones.
bool CVMWareInfo::ParseCurrentVMXFile(const char* path, std::vector<VMInfoStructs::SDisk>& disks,
                                      CWqString& biosUuid, CWqString& instanceUuid, CWqString& locationUuid,
                                      CWqString& swapName, CWqString& stubLine, CWqString& hostLog) {
    FilePtr file(fopen(path ? path : "", "r"));
    if (!file) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open vmx file %s, %s", path ? path : "", strerror(errno));
        return false;
    }
    CConfigLineReader reader(file.get());
    std::string line;
    while (reader.NextHead(line)) {
        const char* text = line.c_str();
        CWqString key, value;
        if (IsDiskLine(text, true)) {
            if (!ParseVMXLine(text, key, value)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Error parsing disk name %s", text);
                continue;
            }
            // Other disk keys, such as present or deviceType, say nothing about where the disk
            // lies.
            if (!Begins(ParseVMXKey(key).c_str(), "fileName")) continue;
            std::string node = KeyNode(key);
            std::string newPath = ZxConfigText::DecodeValue(value.str());
            // Bus type "scsi", bus 0 and unit 1 form "scsi0:1", which must equal the node exactly,
            // case included. The search does not stop at the first hit: each entry with this slot
            // receives the path. A disk whose slot is not in the file keeps its earlier
            // strNewFilePath.
            for (auto& disk : disks) {
                CWqString diskNode;
                diskNode.Format("%s%d:%d", disk.strBusType.c_str(), static_cast<int>(disk.nBusNumber),
                                static_cast<int>(disk.nUnitNumber));
                if (diskNode.str() != node) continue;
                disk.strNewFilePath = newPath;
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Found disk [%s] at [%s] vmfs path [%s]", disk.strFileName.c_str(),
                                node.c_str(), newPath.c_str());
            }
        } else if (Begins(text, "uuid.bios")) {
            if (ParseVMXLine(text, key, value)) biosUuid = GuidFromVMX(value);
        } else if (Begins(text, "vc.uuid")) {
            if (ParseVMXLine(text, key, value)) instanceUuid = GuidFromVMX(value);
        } else if (Begins(text, "uuid.location")) {
            if (ParseVMXLine(text, key, value)) locationUuid = GuidFromVMX(value);
        } else if (Begins(text, "sched.swap.derivedName")) {
            if (ParseVMXLine(text, key, value))
                swapName = ZxConfigText::DecodeValue(value.str());
            else
                m_evDebug.Error(__PRETTY_FUNCTION__, "Error parsing vswp file name %s\n", text);
        } else if (Begins(text, "QyStub.ReparseData")) {
            // Kept as a raw line, neither split nor decoded, because ModifyVMXFile writes it back
            // in one piece.
            stubLine = line;
            m_evDebug.Debug(__PRETTY_FUNCTION__, "[VMArchiving] Found QYReparseStub in VMX file [%s] data [%s]",
                            path, text);
        } else if (Begins(text, "migrate.hostLog")) {
            if (ParseVMXLine(text, key, value))
                hostLog = ZxConfigText::DecodeValue(value.str());
            else
                m_evDebug.Error(__PRETTY_FUNCTION__, "Error parsing hlog file name %s\n", text);
        }
    }
    return true;
}

// Rewrites the file in a single pass: each line is copied, replaced or dropped, and a line is
// dropped simply by writing nothing for it. The result is committed, then the snapshot directory
// and the networks are adjusted in the committed file, and a final load decides the return value.
// reRegister tells the caller that the machine has to be registered again; it is meaningful only
// when the call succeeds.
bool CVMWareInfo::ModifyVMXFile(const char* path, const RestoreCtx& ctx, const CWqString& locationUuid,
                                const CWqString& swapName, const CWqString& stubLine,
                                const std::map<std::string, std::string>& deviceTypes, const CWqString& newBaseName,
                                bool& reRegister, const CWqString& hostLog) {
    ZXPlatformInfo settings;
    unsigned int reRegisterEncrypted = settings.getNumber("VirtualServer", "ReRegisterEncryptedVM", 0u);
    unsigned int reRegisterDVSwitch = settings.getNumber("VirtualServer", "ReRegisterDVSwitchVM", 1u);
    // Reset first, since the loop below only ever raises it.
    reRegister = false;

    std::string vmxPath = path ? path : "";
    // The catalog is looked up in the folder of the file: "/vmfs/vm/a.vmx" gives "/vmfs/vm", and a
    // bare "a.vmx" gives ".".
    size_t slash = vmxPath.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : vmxPath.substr(0, slash);
    CWqString catalogVmx;
    // Done before the writer is opened, so a missing catalog entry ends the call with the file
    // still untouched.
    if (!FindVMXNameInCatalogFile(folder.c_str(), catalogVmx)) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to find VMX in catalog");
        return false;
    }

    FilePtr input(fopen(vmxPath.c_str(), "r"));
    if (!input) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open vmx file %s, %s", vmxPath.c_str(), strerror(errno));
        return false;
    }
    // The new content goes to a file beside the old one and replaces it by a
    // rename only once it is complete.
    CAtomicFileWriter writer;
    if (!writer.Open(vmxPath, vmxPath + ".tmp")) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open vmx file %s, %s", vmxPath.c_str(),
                        writer.ErrorText().c_str());
        return false;
    }

    // A machine can have several matching lines, one set for each network card for instance; these
    // flags limit the message to once per file.
    bool loggedEncrypted = false;
    bool loggedDVSwitch = false;
    const std::string base = newBaseName.str();
    CConfigLineReader reader(input.get());
    std::string line;
    bool ok = true;
    // A kept line is copied byte for byte, also past a NUL in it.
    auto keep = [&]() { ok = writer.Write(line) && reader.FinishLine(writer.Stream()) && ok; };
    // Like keep, this can lower ok but never raise it again, so one failed write ends the loop and
    // prevents the commit even if later writes would succeed.
    auto write = [&](const std::string& text) { ok = writer.Write(text) && ok; };

    while (ok && reader.NextHead(line)) {
        const char* text = line.c_str();
        CWqString key, value;
        if (Begins(text, "displayName")) {
            write(Line("displayName", ctx.m_strVMName));
        } else if (Begins(text, "nvram")) {
            write(Line("nvram", base + ".nvram"));
        } else if (Begins(text, "extendedConfigFile")) {
            write(Line("extendedConfigFile", base + ".vmxf"));
        } else if (Begins(text, "sched.swap.derivedName")) {
            write(Line("sched.swap.derivedName", swapName.str()));
        } else if (Begins(text, "QyStub.ReparseData")) {
            // Nothing is written here, so the stub of the backed-up machine disappears. Only the
            // caller's stubLine, appended after the loop, can put one into the new file.
            m_evDebug.Debug(__PRETTY_FUNCTION__, "[VMArchiving] Stub data in the source backup VM [%s]", text);
        } else if (IsDiskLine(text, true)) {
            if (!ParseVMXLine(text, key, value)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Error parsing disk name %s\n", text);
                continue;
            }
            CWqString subKey = ParseVMXKey(key);
            // VMware leaves independent disks out of snapshots. With the entry dropped, the
            // restored disk takes the default mode.
            if (_stricmp(subKey.c_str(), "mode") == 0 && (_stricmp(value.c_str(), "independent-nonpersistent") == 0 ||
                                                          _stricmp(value.c_str(), "independent-persistent") == 0)) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing [%s] flag from [%s]", value.c_str(), key.c_str());
                continue;
            }
            bool isFileName = Begins(subKey.c_str(), "fileName");
            bool isPresent = !isFileName && Begins(subKey.c_str(), "present");
            // Of the remaining disk keys only fileName and present depend on which disks were
            // restored; the others pass through unchanged.
            if (!isFileName && !isPresent) {
                keep();
                continue;
            }
            std::string node = KeyNode(key);
            if (isPresent) {
                auto type = deviceTypes.find(node);
                std::string deviceType = type == deviceTypes.end() ? std::string() : type->second;
                bool hardDisk = deviceType.empty() || _stricmp(deviceType.c_str(), "scsi-hardDisk") == 0;
                // Kept without asking the catalog are controllers, whose node has no colon
                // ("scsi0.present"), and devices with another type, such as "ide1:0" recorded as
                // "cdrom-image". A slot with no recorded type counts as a hard disk. fileName
                // lines do not come through here.
                if (ctx.m_bKeepPresentEntries || node.find(':') == std::string::npos || !hardDisk) {
                    keep();
                    continue;
                }
            }
            // The restored disk of this slot, as the catalog ties them.
            const VMInfoStructs::SDisk* match = nullptr;
            CWqString catalogDisk;
            // Without a catalog entry for the slot, match stays null: a fileName line is then kept
            // and a present line becomes FALSE.
            if (FindDiskNameInCatalogFile(folder.c_str(), node.c_str(), catalogDisk)) {
                CWqString catalogFile;
                bool haveCatalogFile = false;
                bool catalogFileRead = false;
                for (const auto& disk : ctx.m_vecDisks) {
                    if (disk.nBackingKind != 1) continue;
                    bool fits;
                    // Two ways to tie a disk to the slot: type 18 compares the catalog's disk name
                    // with the help of the catalog's VMX name, while the other types need the
                    // catalog's file name to equal the backup file name exactly.
                    if (disk.eDiskType == 18) {
                        fits = MatchDiskNameFromCatalogFile(catalogDisk, disk.strBackupFileName.c_str(), catalogVmx);
                    } else {
                        // The file name is the same for each disk tried against this slot, so it
                        // is read at most once per line, and not at all when only disks of type 18
                        // are tried. The flag is set after a failed lookup too, which prevents
                        // repeating it.
                        if (!catalogFileRead) {
                            haveCatalogFile = FindDiskFileNameInCatalogFile(folder.c_str(), node.c_str(), catalogFile);
                            catalogFileRead = true;
                        }
                        fits = haveCatalogFile && catalogFile.str() == disk.strBackupFileName;
                    }
                    if (fits) {
                        // The first fitting disk wins, so the order of m_vecDisks decides if
                        // several would fit.
                        match = &disk;
                        break;
                    }
                }
            }
            if (isFileName) {
                if (match) {
                    // The disk must already carry its strNewFilePath, which ParseCurrentVMXFile
                    // fills in by slot; an unset one would be written as an empty file name.
                    write(Line(key.str(), match->strNewFilePath));
                    m_evDebug.Debug(__PRETTY_FUNCTION__, "Disk [%s] is connected to [%s] path [%s]",
                                    match->strFileName.c_str(), node.c_str(), match->strNewFilePath.c_str());
                } else {
                    // Left as it stands: the file name is its own.
                    m_evDebug.Debug(__PRETTY_FUNCTION__, "Could not find disk name for [%s] in catalog file using [%s]",
                                    node.c_str(), value.c_str());
                    keep();
                }
            } else if (match) {
                keep();
            } else {
                // If scsi0:0 was restored and scsi0:1 was not, scsi0:1.present becomes "FALSE"
                // while its fileName line stays, so the machine does not look for a disk that is
                // not there.
                write(Line(key.str(), "FALSE"));
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Marking [%s] as not present as it was not in the restore",
                                node.c_str());
            }
        } else if (Begins(text, "ethernet")) {
            if (!ParseVMXLine(text, key, value)) {
                m_evDebug.Error(__PRETTY_FUNCTION__, "Error parsing disk name %s\n", text);
                continue;
            }
            CWqString subKey = ParseVMXKey(key);
            // Only the need to register again is noted here; the line itself is still kept below.
            if (Begins(subKey.c_str(), "dvs") && reRegisterDVSwitch) {
                reRegister = true;
                if (!loggedDVSwitch)
                    m_evDebug.Debug(__PRETTY_FUNCTION__, "VM will be reregistered because it has a DVSwitch");
                loggedDVSwitch = true;
            }
            // The external id survives only an in-place restore, where the machine stays the same
            // one.
            if (Begins(subKey.c_str(), "externalId") && !ctx.m_bInPlace) {
                m_evDebug.Debug(__PRETTY_FUNCTION__, "Removing [%s] from the vmx file", text);
                continue;
            }
            keep();
        } else if (Begins(text, "uuid.bios")) {
            // The context holds the ids in plain GUID form, the form GuidFromVMX produces, so they
            // are converted back to the file's notation.
            write(Line("uuid.bios", GuidToVMX(ctx.m_strNewBiosUuid)));
        } else if (Begins(text, "vc.uuid")) {
            write(Line("vc.uuid", GuidToVMX(ctx.m_strNewInstanceUuid)));
        } else if (Begins(text, "uuid.location") && !ctx.m_bArchivedVM) {
            // For an archived machine this test fails and the line falls through to the last
            // branch, which keeps it. A migrate.hostLog line does the same when hostLog is empty.
            write(Line("uuid.location", GuidToVMX(locationUuid.str())));
        } else if (Begins(text, "ctkEnabled")) {
            // A line that does not split still turns tracking off.
            write(Line(ParseVMXLine(text, key, value) ? key.str() : std::string("ctkEnabled"), "FALSE"));
        } else if (Begins(text, "migrate.hostLog") && !hostLog.IsEmpty()) {
            write(Line("migrate.hostLog", hostLog.str()));
        } else if (Begins(text, "dr.protectionService") || Begins(text, "encryption")) {
            // These lines are left out whatever the setting says; the setting decides only whether
            // the machine is registered again.
            if (reRegisterEncrypted) {
                reRegister = true;
                if (!loggedEncrypted)
                    m_evDebug.Debug(__PRETTY_FUNCTION__, "VM will be reregistered because it is an Encrypted VM");
                loggedEncrypted = true;
            }
        } else {
            keep();
        }
    }
    if (ok && !stubLine.IsEmpty()) {
        write("\n" + stubLine.str() + "\n");
        m_evDebug.Debug(__PRETTY_FUNCTION__, "[VMArchiving] Added QyStub.ReparseData key to the VMX file.");
    }
    // A read error ends the loop just as the end of the file does. Without this check before the
    // commit, a file cut short would replace the whole one.
    if (reader.ReadFailed()) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to read vmx file %s, %s", vmxPath.c_str(),
                        strerror(reader.Errno()));
        return false;
    }
    // Closed before Commit renames over the same path, as some systems refuse to replace a file
    // that is still open.
    input.reset();
    const std::string temp = writer.TempPath();
    // After a failed write Commit is not even tried, so the old file stays in place.
    if (!ok || !writer.Commit()) {
        if (writer.FailedStage() == CAtomicFileWriter::eRename) {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to rename file from [%s] to [%s]. Error details [%s]",
                            temp.c_str(), vmxPath.c_str(), writer.ErrorText().c_str());
        } else {
            m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to write file [%s]. Error details [%s]",
                            temp.c_str(),
                            writer.ErrorText().empty() ? strerror(EIO) : writer.ErrorText().c_str());
        }
        return false;
    }

    // A hook that is set takes the place of the member function. Both steps work on the path, so
    // they have to follow the commit; a failure from here on returns false with the new content
    // already in place.
    const SRestoreEditHooks& hooks = m_restoreEditHooks;
    bool reconfigured = hooks.reconfigSnapshotWorkingDir
                            ? hooks.reconfigSnapshotWorkingDir(vmxPath.c_str(), ctx.m_strDestHost)
                            : ReconfigSnapshotWorkingDir(vmxPath.c_str(), ctx.m_strDestHost);
    if (!reconfigured) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to verify snapshot working path in VMX file");
        return false;
    }
    if (hooks.removeNetworksFromVMX)
        hooks.removeNetworksFromVMX(ctx, vmxPath.c_str());
    else
        RemoveNetworksFromVMX(ctx, vmxPath.c_str());

    // The finished file is loaded once more, so success also means that it can be read back as a
    // VMX document.
    VMXFile document;
    return document.LoadFile(vmxPath, true);
}

// Returns the decoded disk path of one slot. The first line that starts with the slot's fileName
// key decides: if it lacks a pair of quotes the search ends in failure, and value is left alone.
bool CVMWareInfo::FindDiskNameInVMXFile(const char* path, const char* node, CWqString& value) {
    FilePtr file(fopen(path ? path : "", "r"));
    if (!file) {
        m_evDebug.Error(__PRETTY_FUNCTION__, "Failed to open vmx file %s, %s", path ? path : "", strerror(errno));
        return false;
    }
    // The dot belongs to the prefix, so a search for "scsi0:1" does not stop at
    // "scsi0:10.fileName".
    std::string prefix = std::string(node ? node : "") + ".fileName";
    CConfigLineReader reader(file.get());
    std::string line;
    while (reader.NextHead(line)) {
        if (!Begins(line.c_str(), prefix.c_str())) continue;
        size_t first = line.find('"');
        size_t last = line.rfind('"');
        if (first == std::string::npos || last == first) return false;
        // Everything between the first and the last quote is taken. An empty pair of quotes counts
        // as found and gives an empty value.
        value = ZxConfigText::DecodeValue(line.substr(first + 1, last - first - 1));
        return true;
    }
    return false;
}
