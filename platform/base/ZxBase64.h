// Base64 encoder of the in-house base library.
#pragma once

#include <cstddef>
#include <string>

// Standard Base64 (RFC 4648 alphabet, "=" padding) of the bytes, written to
// out in lines of at most 76 characters separated by line feeds, as the
// in-house encoder does for mail-style use. Returns 1 on success, 0 when
// data is null while length is not 0.
int base64Encode(const void* data, size_t length, std::string& out);
