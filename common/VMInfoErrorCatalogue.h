// The arms of the error catalogue: one per error code that has a text of its
// own. The catalogue mechanism of CVMInfo gathers the inputs, then asks for the
// arm of the last error code; codes without an arm take the mechanism's
// default arm.
#pragma once

#include <string>

#include "platform/log/EvEvent.h"

namespace VMInfoErrorCatalogue {

struct SInputs {
    int nCode = 0;                 // the last error code
    std::string strVMName;         // the six inputs of the master operation
    std::string strHost;
    std::string strDatastore;
    std::string strDatacenter;
    std::string strServer;
    std::string strSourceVM;
    bool bBackup = false;          // a mount context was passed
    int nInstanceType = 0;         // GetVSInstType()
    bool bInstanceWording = false; // UseInstanceTerminology()
    bool bApplicationWording = false; // UseApplicationTerminology()
    std::string strInventoryWord;  // singular word for VMs, first character upper case
    std::string strAccessNode;     // the proxy's own machine name
    std::string strDetails;        // the recorded details text
    std::string strVMSize;         // restore context's VM size text (empty without one)
    std::string strImageName;      // restore context's image name text (empty without one)
    std::string strLogName;        // the object's logger module name followed by ".log"
};

enum class EArmResult {
    NoArm,        // the code has no arm: the caller runs the default arm
    TextAndEvent, // text written, event id and arguments set
    TextOnly,     // text written, event left as passed (code 298)
    Nothing,      // text empty and event left as passed (codes 4000, 7005)
};

// Runs the arm of in.nCode. Sets the event id (clearing its arguments) before
// appending the arm's arguments.
EArmResult RunArm(const SInputs& in, std::string& text, EvMessageContainer& event);

}  // namespace VMInfoErrorCatalogue
