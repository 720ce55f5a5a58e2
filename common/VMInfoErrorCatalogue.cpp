#include "common/VMInfoErrorCatalogue.h"

namespace VMInfoErrorCatalogue {
// The tables of arms are filled in by the catalogue's own sources.
EArmResult RunArm(const SInputs& /*in*/, std::string& /*text*/, EvMessageContainer& /*event*/) {
    return EArmResult::NoArm;
}
}  // namespace VMInfoErrorCatalogue
