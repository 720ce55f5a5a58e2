// The snap-mount path text as the snapshot manager reads it: "{key:value,
// key:value,...}", no quotes or escapes; a value runs to the next "," (the
// password, the last pair, to the text's final "}").
#pragma once

#include <string>

// The value of a key that stands first ("{key:") or after a comma
// (",key:"); false when the key or the end of its value is missing.
bool ReadMountPathValue(const std::string& text, const std::string& key, std::string& value);
// The text with the password value, up to the text's final "}", replaced
// by as many "*" as it has characters.
std::string MaskMountPathPassword(const std::string& text);
