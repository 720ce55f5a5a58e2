// The per-disk block-info document of a proxy-less backup as records: the
// disk's size and block map, its allocated and changed areas, its metadata.
// Reading and writing go through the XML message VirtualServer::DiskBlockInfo.
#pragma once

#include <string>
#include <vector>

#include "VMInfoStructs.h"

struct SDiskBlockInfoDocument {
    VMInfoStructs::SDiskTotalBlockInfo blockInfo;  // size and block maps
    VMInfoStructs::SDiskChangeInfo allocated;
    VMInfoStructs::SDiskChangeInfo changed;
    std::vector<VMInfoStructs::SDiskMetadataInfo> metadata;
};

// 0, or the XML layer's code (out is then unchanged).
int ParseDiskBlockInfoDocument(const std::string& text, SDiskBlockInfoDocument& out);
int SerializeDiskBlockInfoDocument(const SDiskBlockInfoDocument& document, std::string& text);
