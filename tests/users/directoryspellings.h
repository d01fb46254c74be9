/*
 * Gives tests one shared list of account texts, each with a name to tell the rows apart, built on
 * the first call and handed out by constant reference.
 */
#pragma once

#include <QtCore/QString>

#include <vector>

namespace testsupport {

// A spelling of the directory account "alice" that an LDAP server's
// caseIgnoreMatch finds as alice.
struct DirectorySpelling
{
    const char* name;
    QString account;
};

// As the function is inline, its static list is one object for the whole program, and the returned
// reference stays good until exit.
inline const std::vector<DirectorySpelling>& aliceSpellings()
{
    // Characters that are invisible or easily confused are written as escapes so that they can be
    // told apart here. U+1D41A lies above the 16 bit range, so that text has six QChars and not
    // five.
    static const std::vector<DirectorySpelling> spellings{
        {"upper case", QStringLiteral("ALICE")},
        {"leading space", QStringLiteral(" alice")},
        {"trailing space", QStringLiteral("alice ")},
        {"tab", QStringLiteral("\talice")},
        {"no-break space", QStringLiteral("alice\u00a0")},
        {"ideographic space", QStringLiteral("\u3000alice")},
        {"fullwidth", QStringLiteral("\uff41\uff4c\uff49\uff43\uff45")},
        {"script small e", QStringLiteral("alic\u212f")},
        {"capital i with dot above", QStringLiteral("AL\u0130CE")},
        {"dotless i", QStringLiteral("al\u0131ce")},
        {"mathematical bold a", QStringLiteral("\U0001D41Alice")},
        {"circled a", QStringLiteral("\u24d0lice")},
        {"circled capital a", QStringLiteral("\u24b6LICE")},
        {"feminine ordinal", QStringLiteral("\u00aalice")},
        {"roman numerals l and i", QStringLiteral("a\u217c\u2170ce")},
        {"soft hyphen", QStringLiteral("al\u00adice")},
        {"zero width space", QStringLiteral("ali\u200bce")},
        {"variation selector", QStringLiteral("alic\ufe0fe")},
    };
    return spellings;
}

} // namespace testsupport
