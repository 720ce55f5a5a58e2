// Names of storage nodes as the agent passes them: "host*name", the host
// the node is reached at and the node's own name, or a plain host name that
// serves as both.
#pragma once

#include <string>

// parts: 2 for the two-part form, 1 for a plain name, 0 for an empty one.
// flags: the in-house form's flags, which no name used here carries (0).
void DemangleHostName(const char* name, std::string& hostPart, std::string& secondPart, int& parts, int& flags);
