#pragma once

#include "update/updatecommon.h"

#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QThread>

#include <memory>

namespace tesk::update {

// Unpacks the ZIP archive of a file-method package into the folder that holds
// the archive, on a thread of its own, then deletes the archive. Entries are
// written as plain files directly in that folder: an entry in a sub-folder,
// or one whose name is absolute or has a ".." component, ends the extraction,
// and nothing is written outside the folder. Files are created owner-only
// and keep the owner's part of the entry's permissions.
//
// Threads: built and deleted on the update pool's thread, started once; the
// archive, the state record and the folder are touched only by run() until
// the thread has finished.
// Failures: a failed extraction is logged (WARNING 613) and leaves
// hasSucceeded() false; the files written before stay, and so does the
// archive.
class PackageExtracter : public QThread
{
public:
    // state: the package's state record, not owned; null makes the
    // extracter create one (value downloading) that takeOwnedState() hands on.
    PackageExtracter(std::unique_ptr<QFile> zipFile, PackageState* state);
    ~PackageExtracter() override;
    PackageExtracter(const PackageExtracter&) = delete;
    PackageExtracter& operator=(const PackageExtracter&) = delete;

    // Once the thread has finished: whether every entry was written.
    bool hasSucceeded() const;
    // Once the thread has finished: the absolute path of the archive's folder.
    QString getTargetDir() const;
    // Once the thread has finished: the record that holds temporarily_failed
    // (the validation that follows writes the result), and whether the
    // extracter made it.
    PackageState* getState() const;
    bool isStateOwned() const;
    // The record the extracter made, for the caller to keep; null otherwise.
    std::unique_ptr<PackageState> takeOwnedState();

protected:
    void run() override;
    // Whether the folder's file system has more than size bytes free.
    virtual bool canExtract(quint64 size, const QString& folder) const;

private:
    void extract();

    std::unique_ptr<QFile> zipFile;
    PackageState* state;
    std::unique_ptr<PackageState> ownedState;
    bool succeeded = false;
    bool stateOwned = false;
    QString targetDir;
};

} // namespace tesk::update
