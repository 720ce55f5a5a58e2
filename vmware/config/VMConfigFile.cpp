/*
 * Stores the description of a virtual machine as a text document and reads it back. Save converts
 * the description into m_message, serializes it and replaces the file; Load reads the file, parses
 * it into m_message and converts it back. The converters work in pairs that must use the same
 * field numbers. Tags travel only through m_message, so SetTags belongs before Save or Serialize,
 * and GetTags after Load or UnSerialize.
 */
#include "vmware/config/VMConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/AutoHolders.h"
#include "platform/base/CWqError.h"
#include "platform/file/CAtomicFileWriter.h"
#include "platform/file/CWqDirectory.h"
#include "platform/file/FXFile.h"
#include "platform/xml/XMLDecoder.h"

using VMInfoStructs::SDisk;
using VMInfoStructs::SSecurityGroupInfo;
using VMInfoStructs::SVMInfo;
using VMInfoStructs::SVMNetworkCard;

#define LOC FX_CODE_LOCATION("VMConfigFile")

namespace {

// A bare file name gives "." and a file directly under the root gives "/", because cutting at the
// slash would leave no usable folder in either case. "/a/b.xml" gives "/a".
std::string ParentFolder(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Repeats the call because one read may return fewer bytes than asked for, and tries again when a
// signal interrupts it. Reaching the end of the file early is a success with a smaller count. The
// parameter named read hides the system call, hence the "::".
CWqError ReadExactly(int fd, char* buffer, unsigned long long size, unsigned long long& read)
{
    read = 0;
    while (read < size) {
        const ssize_t n = ::read(fd, buffer + read, size - read);
        if (n < 0) {
            if (errno == EINTR) continue;
            return FXErrorUtil::ErrorErrno(LOC, errno, "Cannot read");
        }
        if (n == 0) break;  // the file shrank since it was measured
        read += static_cast<unsigned long long>(n);
    }
    return CWqError::Success();
}

// Values above the signed maximum turn negative here, and the cast to UINT64 on the reading side
// restores them: the largest 64-bit value is passed on as -1.
long long AsInt64(unsigned long long v) { return static_cast<long long>(v); }

}  // namespace

VMConfigFile::VMConfigFile() {}

VMConfigFile::VMConfigFile(const std::string& path) : m_strPath(path) {}

VMConfigFile::~VMConfigFile() {}

// Each pair of numbers must match the one in ConvertVMInfoConfigMsgToSVMInfo. The second number
// moves on by 4 after a string and by 1 after an integer or a list: llMemorySizeMB has 29 and
// llNumCPUs 30, while strFirmware has 53 and strFilterText4 57. A new field must not take a pair
// already in use; 12 and 33 belong to the tags.
void VMConfigFile::ConvertVMInfoToVMInfoConfigMsg(const SVMInfo& info, VirtualServer::VMConfig& message)
{
    message.setstring(1, 1, info.strVMGuid);
    message.setstring(2, 5, info.strBiosUuid);
    message.setstring(3, 9, info.strVMName);
    message.setstring(4, 13, info.strDatacenterName);
    message.setstring(5, 17, info.strDatastoreName);
    message.setstring(6, 21, info.strHostName);
    message.setstring(7, 25, info.strGuestOSName);
    message.setint64(8, 29, info.llMemorySizeMB);
    message.setint64(9, 30, AsInt64(info.llNumCPUs));
    CNMessageList disks, cards, groups;
    ConvertSDiskToDiskConfigMsgList(info.vecDisks, disks);
    message.setlistobject(10, 31, disks);
    ConvertSVMNetworkCardToNetworkCardConfigMsgList(info.vecNetworkCards, cards);
    message.setlistobject(11, 32, cards);
    message.setstring(13, 34, info.strMetadataField86);
    message.setstring(15, 42, info.strResourcePool);
    message.setstring(16, 46, info.strConfigDocField113);
    message.setint64(17, 50, info.bConfigDocField75 ? 1 : 0);
    ConvertSSecurityGroupToSecurityGroupConfigMsgList(info.vecSecurityGroups, groups);
    message.setlistobject(18, 51, groups);
    message.setstring(20, 53, info.strFirmware);
    message.setstring(21, 57, info.strFilterText4);
}

// Only the members listed here come back from a document. Others, such as nArchiveFileId and
// fileLayout, keep what info held before. The lists are appended to, so info should arrive with
// empty vectors; otherwise its old disks, cards and groups stay in front of the loaded ones.
void VMConfigFile::ConvertVMInfoConfigMsgToSVMInfo(VirtualServer::VMConfig message, SVMInfo& info)
{
    info.strVMGuid = message.getstring(1, 1);
    info.strBiosUuid = message.getstring(2, 5);
    info.strVMName = message.getstring(3, 9);
    info.strDatacenterName = message.getstring(4, 13);
    info.strDatastoreName = message.getstring(5, 17);
    info.strHostName = message.getstring(6, 21);
    info.strGuestOSName = message.getstring(7, 25);
    // Integers are fetched by the second number alone, while strings and lists take both.
    info.llMemorySizeMB = message.getint64(29);
    info.llNumCPUs = static_cast<UINT64>(message.getint64(30));
    ConvertDiskConfigMsgToSDiskList(message.getlistobject(10, 31), info.vecDisks);
    ConvertNetworkCardConfigMsgToSVMNetworkCardList(message.getlistobject(11, 32), info.vecNetworkCards);
    info.strMetadataField86 = message.getstring(13, 34);
    info.strResourcePool = message.getstring(15, 42);
    info.strConfigDocField113 = message.getstring(16, 46);
    info.bConfigDocField75 = message.getint64(50) != 0;
    ConvertSecurityGroupConfigMsgToSecurityGroupList(message.getlistobject(18, 51), info.vecSecurityGroups);
    info.strFirmware = message.getstring(20, 53);
    info.strFilterText4 = message.getstring(21, 57);
}

void VMConfigFile::ConvertSDiskToDiskConfigMsgList(const std::vector<SDisk>& disks, CNMessageList& list)
{
    for (const SDisk& disk : disks) {
        VirtualServer::VMConfig_Disk item;
        ConvertSDiskToDiskConfigMsg(disk, item);
        list.push_back(item);
    }
}

// Each element is read by field numbers through the base class, so the list has to hold disk
// messages: nothing here checks the kind. A fresh SDisk for each element keeps values of one disk
// from reaching the next.
void VMConfigFile::ConvertDiskConfigMsgToSDiskList(const CNMessageList& list, std::vector<SDisk>& disks)
{
    for (const CNMessageBase& item : list) {
        SDisk disk;
        ConvertDiskConfigMsgToSDisk(item, disk);
        disks.push_back(disk);
    }
}

void VMConfigFile::ConvertSVMNetworkCardToNetworkCardConfigMsgList(const std::vector<SVMNetworkCard>& cards,
                                                                  CNMessageList& list)
{
    for (const SVMNetworkCard& card : cards) {
        VirtualServer::VMConfig_NetworkCard item;
        ConvertSVMNetworkCardToNetworkCardConfigMsg(card, item);
        list.push_back(item);
    }
}

void VMConfigFile::ConvertNetworkCardConfigMsgToSVMNetworkCardList(const CNMessageList& list,
                                                                  std::vector<SVMNetworkCard>& cards)
{
    for (const CNMessageBase& item : list) {
        SVMNetworkCard card;
        ConvertNetworkCardConfigMsgToSVMNetworkCard(item, card);
        cards.push_back(card);
    }
}

void VMConfigFile::ConvertSSecurityGroupToSecurityGroupConfigMsgList(const std::vector<SSecurityGroupInfo>& groups,
                                                                    CNMessageList& list)
{
    for (const SSecurityGroupInfo& group : groups) {
        VirtualServer::VMConfig_SecurityGroup item;
        ConvertSSecurityGroupToSecurityGroupConfigMsg(group, item);
        list.push_back(item);
    }
}

void VMConfigFile::ConvertSecurityGroupConfigMsgToSecurityGroupList(const CNMessageList& list,
                                                                    std::vector<SSecurityGroupInfo>& groups)
{
    for (const CNMessageBase& item : list) {
        SSecurityGroupInfo group;
        ConvertSecurityGroupConfigMsgToSVMSecurityGroup(item, group);
        groups.push_back(group);
    }
}

// Five members of a disk are stored. The disk type, the independent flag and the layout flag are
// not among them, so the disk tests of VMwareUtils cannot rely on a disk that was read back from a
// document.
void VMConfigFile::ConvertSDiskToDiskConfigMsg(const SDisk& disk, VirtualServer::VMConfig_Disk& message)
{
    message.setstring(1, 1, disk.strFileName);
    message.setstring(2, 5, disk.strDiskGuid);
    message.setstring(3, 9, disk.strBusType);
    message.setint64(4, 13, AsInt64(disk.llMaxSize));
    message.setint64(5, 14, disk.bField39 ? 1 : 0);
}

void VMConfigFile::ConvertDiskConfigMsgToSDisk(const CNMessageBase& message, SDisk& disk)
{
    disk.strFileName = message.getstring(1, 1);
    disk.strDiskGuid = message.getstring(2, 5);
    disk.strBusType = message.getstring(3, 9);
    disk.llMaxSize = static_cast<UINT64>(message.getint64(13));
    disk.bField39 = message.getint64(14) != 0;
}

void VMConfigFile::ConvertSVMNetworkCardToNetworkCardConfigMsg(const SVMNetworkCard& card,
                                                              VirtualServer::VMConfig_NetworkCard& message)
{
    message.setstring(1, 1, card.strLabel);
    message.setstring(2, 5, card.strNetworkName);
    message.setstring(3, 9, card.strMacAddress);
    // Flags are written as 1 or 0, and on reading any number other than 0 counts as set.
    message.setint64(4, 13, card.bConnectAtPowerOn ? 1 : 0);
    message.setstring(5, 14, card.strField7);
}

void VMConfigFile::ConvertNetworkCardConfigMsgToSVMNetworkCard(const CNMessageBase& message, SVMNetworkCard& card)
{
    card.strLabel = message.getstring(1, 1);
    card.strNetworkName = message.getstring(2, 5);
    card.strMacAddress = message.getstring(3, 9);
    card.bConnectAtPowerOn = message.getint64(13) != 0;
    card.strField7 = message.getstring(5, 14);
}

// The order is crossed: strSecond goes into the first field and strFirst into the second. The
// reading side crosses them the same way, so changing just one of the two would swap the values of
// existing documents.
void VMConfigFile::ConvertSSecurityGroupToSecurityGroupConfigMsg(const SSecurityGroupInfo& group,
                                                                VirtualServer::VMConfig_SecurityGroup& message)
{
    message.setstring(1, 1, group.strSecond);
    message.setstring(2, 5, group.strFirst);
}

void VMConfigFile::ConvertSecurityGroupConfigMsgToSVMSecurityGroup(const CNMessageBase& message,
                                                                  SSecurityGroupInfo& group)
{
    group.strSecond = message.getstring(1, 1);
    group.strFirst = message.getstring(2, 5);
}

// The tags go straight into m_message, under numbers that ConvertVMInfoToVMInfoConfigMsg does not
// write, so a later Save puts them in the same document. The map hands them over sorted by key.
void VMConfigFile::SetTags(const std::map<std::string, std::string>& tags)
{
    CNMessageList list;
    for (const auto& tag : tags) {
        VirtualServer::VMConfig_Tag item;
        item.setstring(1, 1, tag.first);
        item.setstring(2, 5, tag.second);
        list.push_back(item);
    }
    m_message.setlistobject(12, 33, list);
}

// Adds to the map without clearing it: a key already there gets the document's value, and of two
// equal keys in the document the later one wins.
void VMConfigFile::GetTags(std::map<std::string, std::string>& tags)
{
    for (const CNMessageBase& item : m_message.getlistobject(12, 33)) tags[item.getstring(1, 1)] = item.getstring(2, 5);
}

bool VMConfigFile::Serialize(const SVMInfo& info, std::string& text)
{
    // Fills the member message, not a local one, so that tags set earlier are part of the text.
    ConvertVMInfoToVMInfoConfigMsg(info, m_message);
    if (m_message.serialize(text, false) != 0) {
        m_log.Error(__PRETTY_FUNCTION__, "Failed to serialize VMInfoConfig msg.");
        return false;
    }
    return true;
}

bool VMConfigFile::UnSerialize(const std::string& text, SVMInfo& info)
{
    if (m_message.unserialize(text) != 0) {
        m_log.Error(__PRETTY_FUNCTION__, "Failed to unserialize VMInfoConfig msg.");
        return false;
    }
    // Runs only after a successful parse, so a failure leaves info as it was.
    ConvertVMInfoConfigMsgToSVMInfo(m_message, info);
    return true;
}

bool VMConfigFile::Save(const SVMInfo& info)
{
    std::string text;
    // The text is made before the disk is touched, so a failed conversion creates neither folder
    // nor file.
    if (!Serialize(info, text)) return false;

    const std::string folder = ParentFolder(m_strPath);
    CWqError err = CWqDirectory::Create(folder, true);
    if (err.IsError()) {
        m_log.Error(__PRETTY_FUNCTION__, "Failed to create parent folder [%s] Err[%s]", folder.c_str(),
                    err.Push(LOC).AsString().c_str());
        return false;
    }
    m_log.DebugLvl(2, __PRETTY_FUNCTION__, "Config file content [%s]", text.c_str());

    // The document replaces the file only once it is completely written, so a
    // failed save never leaves a cut document at the path.
    CAtomicFileWriter writer;
    if (!writer.Open(m_strPath)) {
        m_log.Error(__PRETTY_FUNCTION__, "Failed to create config file [%s]. Error [%s]", m_strPath.c_str(),
                    writer.ErrorText().c_str());
        return false;
    }
    // Commit is tried only when the write succeeded, and the error text of the writer serves both
    // failures.
    if (!writer.Write(text) || !writer.Commit()) {
        m_log.Error(__PRETTY_FUNCTION__, "Failed to write config file. Error [%s]", writer.ErrorText().c_str());
        return false;
    }
    return true;
}

// Conversion into info is the last step, so each failure before it leaves info unchanged. On
// success m_message still holds the document, which is where GetTags finds the tags.
bool VMConfigFile::Load(SVMInfo& info)
{
    unsigned long long size = 0;
    CWqError err = FXFile::ZXGetFileSize(m_strPath, size);
    if (err.IsError()) {
        m_log.Error(__PRETTY_FUNCTION__, "Failed to get size of config file [%s], Error [%s]", m_strPath.c_str(),
                    err.Push(LOC).AsString().c_str());
        return false;
    }
    // A document beyond the reader's limit would be refused anyway; do not
    // read it into memory first.
    if (size > XMLDecoder::GetLimits().nMaxBytes) {
        // The wording is that of a failed parse, so in the log a document that is too large looks
        // the same as a malformed one.
        m_log.Error(__PRETTY_FUNCTION__, "Failed to unserialize VMInfoConfig msg.");
        return false;
    }

    // O_CLOEXEC keeps the descriptor from being inherited by a program that the process starts
    // meanwhile.
    auto_handle fd(::open(m_strPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        err = FXErrorUtil::ErrorErrno(LOC, errno, "Cannot open [%s]", m_strPath.c_str());
        m_log.Error(__PRETTY_FUNCTION__, "Failed to open config file [%s]. Error [%s]", m_strPath.c_str(),
                    err.AsString().c_str());
        return false;
    }
    // The extra zero byte ends the text: a size of 5 gives 6 bytes, and the last is never read
    // into. If the file shrank after it was measured, the text ends where the reading stopped;
    // bytes added since then are not read.
    std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
    unsigned long long got = 0;
    err = ReadExactly(fd.get(), buffer.data(), size, got);
    if (err.IsError()) {
        m_log.Error(__PRETTY_FUNCTION__, "Failed to read config file [%s]. Error [%s]", m_strPath.c_str(),
                    err.AsString().c_str());
        return false;
    }
    const std::string content(buffer.data());  // up to the first zero byte
    // Covers a file of size 0 as well as one whose first byte is zero.
    if (content.empty()) {
        m_log.Error(__PRETTY_FUNCTION__, "Config file content is empty");
        return false;
    }
    m_log.Debug(__PRETTY_FUNCTION__, "Config file content [%s]", content.c_str());

    if (m_message.unserialize(content) != 0) {
        m_log.Error(__PRETTY_FUNCTION__, "Failed to unserialize VMInfoConfig msg.");
        return false;
    }
    ConvertVMInfoConfigMsgToSVMInfo(m_message, info);
    return true;
}
