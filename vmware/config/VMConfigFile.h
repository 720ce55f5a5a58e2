// The hypervisor-neutral configuration document of a virtual machine: a
// VMInfoStructs::SVMInfo record (identity, placement, CPUs and memory,
// firmware, disks, network adapters, security groups) plus a tag list, kept
// as the XML form of a VirtualServer::VMConfig message in one file.
//
// The message lives in the object between calls: tags set with SetTags go
// into every later Save or Serialize; Load and UnSerialize replace it.
// Reading appends the document's disks, adapters and security groups to the
// record's lists; it does not empty them first.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "VMInfoStructs.h"
#include "platform/log/EvDebug.h"
#include "platform/xml/VirtualServerVMConfig.h"

class VMConfigFile {
public:
    VMConfigFile();
    explicit VMConfigFile(const std::string& path);
    ~VMConfigFile();

    void ConvertVMInfoToVMInfoConfigMsg(const VMInfoStructs::SVMInfo& info, VirtualServer::VMConfig& message);
    void ConvertVMInfoConfigMsgToSVMInfo(VirtualServer::VMConfig message, VMInfoStructs::SVMInfo& info);

    void ConvertSDiskToDiskConfigMsgList(const std::vector<VMInfoStructs::SDisk>& disks, CNMessageList& list);
    void ConvertDiskConfigMsgToSDiskList(const CNMessageList& list, std::vector<VMInfoStructs::SDisk>& disks);
    void ConvertSVMNetworkCardToNetworkCardConfigMsgList(const std::vector<VMInfoStructs::SVMNetworkCard>& cards,
                                                        CNMessageList& list);
    void ConvertNetworkCardConfigMsgToSVMNetworkCardList(const CNMessageList& list,
                                                        std::vector<VMInfoStructs::SVMNetworkCard>& cards);
    void ConvertSSecurityGroupToSecurityGroupConfigMsgList(
        const std::vector<VMInfoStructs::SSecurityGroupInfo>& groups, CNMessageList& list);
    void ConvertSecurityGroupConfigMsgToSecurityGroupList(const CNMessageList& list,
                                                          std::vector<VMInfoStructs::SSecurityGroupInfo>& groups);

    // One item each way. Reading sets only the members the document carries.
    void ConvertSDiskToDiskConfigMsg(const VMInfoStructs::SDisk& disk, VirtualServer::VMConfig_Disk& message);
    void ConvertDiskConfigMsgToSDisk(const CNMessageBase& message, VMInfoStructs::SDisk& disk);
    void ConvertSVMNetworkCardToNetworkCardConfigMsg(const VMInfoStructs::SVMNetworkCard& card,
                                                    VirtualServer::VMConfig_NetworkCard& message);
    void ConvertNetworkCardConfigMsgToSVMNetworkCard(const CNMessageBase& message,
                                                    VMInfoStructs::SVMNetworkCard& card);
    void ConvertSSecurityGroupToSecurityGroupConfigMsg(const VMInfoStructs::SSecurityGroupInfo& group,
                                                      VirtualServer::VMConfig_SecurityGroup& message);
    void ConvertSecurityGroupConfigMsgToSVMSecurityGroup(const CNMessageBase& message,
                                                        VMInfoStructs::SSecurityGroupInfo& group);

    // Replaces the message's tag list, one tag per entry in key order.
    void SetTags(const std::map<std::string, std::string>& tags);
    // Adds the message's tags to the map; a later tag of the same name wins.
    void GetTags(std::map<std::string, std::string>& tags);

    bool Save(const VMInfoStructs::SVMInfo& info);
    bool Load(VMInfoStructs::SVMInfo& info);
    bool Serialize(const VMInfoStructs::SVMInfo& info, std::string& text);
    bool UnSerialize(const std::string& text, VMInfoStructs::SVMInfo& info);

private:
    std::string m_strPath;
    VirtualServer::VMConfig m_message;
    EvDebug m_log;
};
