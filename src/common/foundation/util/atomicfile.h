#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QFileDevice>
#include <QtCore/QString>

#include <sys/types.h>

namespace tesk {

// Owner a file gets before it appears under its name; -1 keeps the writer's.
struct AtomicFileOwner
{
    uid_t user = uid_t(-1);
    gid_t group = gid_t(-1);
};

// Replaces the file at `path` with `data` so that a reader, or the file after
// a crash, shows either the previous file or the whole new one: a temporary
// file beside the target gets `permissions` (and `owner`) before the first
// byte, is written and synced, renamed over the target, and the folder is
// synced. Stateless; may run on any thread.
//
// On failure returns false and leaves no temporary file behind; `error` (when
// given) receives "Could not <step> "<path>": <reason>" and `failure` (when
// given) OpenError when the temporary file could not be created, RenameError
// when the rename failed and WriteError for any other step. Only a failed
// folder sync comes after the target was replaced.
bool writeFileAtomically(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions,
                         QString* error = nullptr, QFileDevice::FileError* failure = nullptr,
                         const AtomicFileOwner& owner = {});

// As writeFileAtomically(), but never replaces a file: the whole temporary
// file is linked under the name only when nothing has it yet, so of writers
// racing for one name exactly one succeeds. When the name is taken it returns
// false with `failure` RenameError, `error` ending in the system's "File
// exists", and `existed` (when given) true, and leaves the file there as it
// is. Stateless; may run on any thread.
bool createFileAtomically(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions,
                          QString* error = nullptr, QFileDevice::FileError* failure = nullptr,
                          bool* existed = nullptr);

// As writeFileAtomically(), the content read from the file at `source` in
// pieces, so that a file of any size is copied without being held in memory;
// the target's mode is `permissions`, not the source's. When the source
// cannot be opened or read, or is no regular file, returns false with
// `failure` ReadError and `error` "Could not <open|read> "<source>": <reason>",
// and the target is left as it was. Stateless; may run on any thread.
bool copyFileAtomically(const QString& source, const QString& path, QFileDevice::Permissions permissions,
                        QString* error = nullptr, QFileDevice::FileError* failure = nullptr);

} // namespace tesk
