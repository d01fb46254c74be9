#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <magic.h>

#include <bitset>
#include <vector>

namespace tesk::ekm {

// The detection result of the open regular file as FileTypeEngine::detect
// gives it, with libmagic's handle of the whole database and, when not null,
// one of that database narrowed by magicEntriesNaming() to the table's types.
// Throws StoreError when libmagic fails on the whole database.
QString detectWith(magic_t cookie, magic_t narrowed, int fd);

// The bytes a POSIX extended regular expression (as libmagic compiles its
// regex tests) cannot match without, one set per byte of which the text
// must hold at least one: those of the plain characters outside groups that
// no quantifier follows, unless it has alternatives outside groups; with
// ignoreCase, either case of a letter. Bracket expressions, escapes of
// classes and groups need no byte of their own. Empty where the expression
// may match text of any bytes or cannot be read this way.
std::vector<std::bitset<256>> regexNeeds(const QByteArray& pattern, bool ignoreCase);

// The first bytes a file may have for the entry (one record of libmagic's
// compiled database, version 18 layout) to match there as a top-level test
// of libmagic's pass over binary data: those of the value of an equality
// test at the file's start, under its mask or with either case of a letter;
// all of them for any other test, or one libmagic also tries on text.
std::bitset<256> binaryFirstBytes(const char* record);

} // namespace tesk::ekm
