/*
 * Turns the Markdown tables of the settings reference into a set of section and key pairs, and
 * looks settings up in it. Both sides are folded to lower case, so a pair matches however it was
 * written.
 */
#include "tests/support/SettingsReference.h"

#include <fstream>

#include "platform/base/FXString.h"

namespace ZxTest {

const char kStoreTestSuite[] = "ZXPlatformInfo";

namespace {
// The text of a table cell without blanks and the backticks around it.
std::string Cell(std::string text) {
    FXString::Trim(text, " \t`");
    return text;
}
}  // namespace

std::set<std::pair<std::string, std::string>> ReadSettingsReference(const std::string& path) {
    std::set<std::pair<std::string, std::string>> table;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // | Section | Key | Default | Meaning |
        if (line.empty() || line[0] != '|') continue;
        // The row's leading bar leaves an empty piece at index 0, so the section is cells[1].
        const std::vector<std::string> cells = FXString::Split(line, "|");
        if (cells.size() < 4) continue;
        std::string section = Cell(cells[1]), key = Cell(cells[2]);
        if (section.empty() || section == "Section" || section.find("---") != std::string::npos) continue;
        // Comes after the check for an empty section, which would otherwise drop these rows.
        if (section == "(top)") section.clear();
        if (!key.empty() && key[0] == '<') key = "*";
        table.emplace(FXString::ToLower(section), FXString::ToLower(key));
    }
    return table;
}

bool SettingsReferenceLists(const std::set<std::pair<std::string, std::string>>& table, const std::string& section,
                            const std::string& key) {
    const std::string s = FXString::ToLower(section);
    // The second lookup accepts a key that falls under a "<...>" row.
    return table.count({s, FXString::ToLower(key)}) != 0 || table.count({s, "*"}) != 0;
}

}  // namespace ZxTest
