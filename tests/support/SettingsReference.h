// The settings reference (docs/settings.md) as the tests read it: the
// section and key of every row of its tables.
#pragma once

#include <set>
#include <string>
#include <utility>

namespace ZxTest {

// Section and key in lower case (the store ignores case). A key cell written
// "<...>" stands for any key of its section ("*"); the section "(top)" for
// keys before the first section header ("").
std::set<std::pair<std::string, std::string>> ReadSettingsReference(const std::string& path);

// True when the reference lists the key (case ignored).
bool SettingsReferenceLists(const std::set<std::pair<std::string, std::string>>& table, const std::string& section,
                            const std::string& key);

// The test suite of the settings store itself: it reads keys that are no
// settings of the library, so its reads are not held against the reference.
extern const char kStoreTestSuite[];

}  // namespace ZxTest
