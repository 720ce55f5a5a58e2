// Texts that go into a log with their secrets masked: the password of a URL's
// user part and its query (which may carry tickets or signatures), and the
// value of a property whose name says it is a secret.
#pragma once

#include <string>

// "https://user:****@host/path?****": the user name stays, a fragment goes.
std::string MaskUrlForLog(const std::string& url);
// "****" for properties named like a password, secret, token or credential;
// the value itself otherwise.
std::string MaskPropertyValueForLog(const std::string& name, const std::string& value);
