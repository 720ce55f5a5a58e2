// The per-disk block-info document of a proxy-less backup as records: the
// disk's size and block map, its allocated and changed extents, its
// descriptor keys. Reading and writing go through the XML message
// VirtualServer::DiskBlockInfo.
#pragma once

#include <string>
#include <vector>

#include "VMInfoStructs.h"

struct SDiskBlockInfoDocument {
    std::string strPath;                           // the document's own full path
    VMInfoStructs::SDiskTotalBlockInfo blockInfo;  // size and block maps
    // Its start is written once for the document; its length reads back as
    // the disk's size.
    VMInfoStructs::SDiskChangeInfo allocated;
    VMInfoStructs::SDiskChangeInfo changed;
    std::vector<VMInfoStructs::SDiskMetadataInfo> metadata;
};

// 0, or the XML layer's code (out is then unchanged).
int ParseDiskBlockInfoDocument(const std::string& text, SDiskBlockInfoDocument& out);
int SerializeDiskBlockInfoDocument(const SDiskBlockInfoDocument& document, std::string& text);
// The document as a message, for a caller that saves it itself.
class CNMessageBase;
void BuildDiskBlockInfoMessage(const SDiskBlockInfoDocument& document, CNMessageBase& root);
