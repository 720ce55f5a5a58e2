/*
 * Ties a wildcard matcher to the options fixed at construction. LoadRaw must succeed before
 * Matches can answer true: m_bLoaded holds the last load's outcome, so a failed reload also
 * switches matching off.
 */
#include "platform/filter/CFilterTerm.h"

#include <cerrno>

CFilterTerm::CFilterTerm(BFilterTermOptions options) : m_options(options), m_bLoaded(false) {}

CWqError CFilterTerm::LoadRaw(const std::string& pattern) {
    // "*" must cross every character, so no path delimiter.
    m_bLoaded = m_match.Init(pattern, m_options.Has(BFilterTermOptions::IgnoreCase), false);
    if (!m_bLoaded)
        return FXErrorUtil::ErrorErrno(FX_CODE_LOCATION("CFilterTerm"), EINVAL, "Invalid filter pattern [%s]",
                                       pattern.c_str());
    return CWqError();
}

bool CFilterTerm::Matches(const std::string& text) const { return m_bLoaded && m_match.match(text) != 0; }
