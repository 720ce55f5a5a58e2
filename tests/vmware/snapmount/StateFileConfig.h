// The configuration a snapshot-state file carries, read through the
// state-file reader as a document.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "vmware/config/VMXFile.h"
#include "vmware/config/VmWareVMSNParser.h"

inline VMXFile StateFileConfig(const std::string& folder, const std::string& name) {
    VmWareVMSNParser parser;
    VMXFile vmx;
    const std::string parsed = name + ".parsed";
    EXPECT_TRUE(parser.Open(name, folder));
    EXPECT_TRUE(parser.SaveAsVMXFile(parsed, folder));
    parser.Close();
    EXPECT_TRUE(vmx.LoadFile(parsed, folder, false));
    std::filesystem::remove(folder + "/" + parsed);
    return vmx;
}
