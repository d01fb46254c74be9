#pragma once

#include <QtCore/QFileInfo>
#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>

namespace tesk {

// File-system chores shared by several services. None keeps state; all may
// run on any thread.

// True when the folder lists no files or folders; hidden entries do not
// count, and a missing path is empty too.
bool isEmptyDir(const QString& path);
// Copies the files of `source` into the existing folder `target` (never
// overwriting) and then each subfolder, creating it. False at the first
// failed copy or folder creation; hidden entries are not copied.
bool copyRecursively(QString source, QString target);
// Whether the name stays a single entry of the folder it is joined to: not
// empty, not "." or "..", without "/" and U+0000.
bool isPlainFileName(const QString& name);
// Creates the folder and each missing parent for this account alone: mode
// 0700 set explicitly, whatever the umask. Folders that exist keep their
// mode. True when the path is a folder afterwards; on failure `error` (when
// given) says why.
bool makeOwnerOnlyPath(const QString& path, QString* error = nullptr);
// Removes the folder with everything under it. A missing path or one that is
// not a folder counts as done. On failure sets `error` and returns false.
bool removeDir(QString path, QString& error);
// Removes the file. A missing path counts as done; a folder is refused.
// `error` is set when the path is a folder or its permissions cannot be set.
bool removeFile(QString path, QString& error);
// The whole file decoded as UTF-8; throws tesk::Exception when it cannot be
// opened.
QString readTextDocument(const QString& path);
// Removes all but the `n` newest regular files (symbolic links aside) that
// match the wildcard `nameFilter`; returns the number of removals attempted.
int keepNFileLatestInDir(const QString& path, int n, const QString& nameFilter);
// Does nothing on this platform.
void createFileByWinAPI(const QString& path);

// The process's LD_LIBRARY_PATH with `folder` appended, for a child process.
// Empty elements are left out: the loader would search the child's working
// directory for them.
QString libraryPathWith(const QString& folder);

// Sweeps a store laid out as root/ab/cd/<64-character name>: works `entries`
// (the root's direct entries) off from the last to the first, keeping only
// stored files whose characters 3 and 4 name their folder and that `inUse`
// confirms, and deleting everything else; unregistered stored files are
// logged first under the store `kind` ("quarantine", "sanitized", else the
// watermark store). With `timeLimitMs` >= 0 it stops before the next entry
// once that time has passed; the entries not yet swept stay in the list.
// Returns true when the list was empty, false after a sweep. Hidden entries
// and symbolic links inside the store folders are never touched.
bool cleanupEngineDataFolder(QList<QFileInfo>& entries, const QString& kind,
                             std::function<bool(const QString&)> inUse, qint64 timeLimitMs);

} // namespace tesk
