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

} // namespace tesk
