#pragma once

#include <QtCore/QString>

#include <magic.h>

namespace tesk::ekm {

// The detection result of the open regular file as FileTypeEngine::detect
// gives it, with libmagic's handle of the whole database and, when not null,
// one of that database narrowed by magicEntriesNaming() to the table's types.
// Throws StoreError when libmagic fails on the whole database.
QString detectWith(magic_t cookie, magic_t narrowed, int fd);

} // namespace tesk::ekm
