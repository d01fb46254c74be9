#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <shared_mutex>

namespace tesk::core {

// One file being written: who started it and where it lies.
struct StorageFile
{
    QString id;
    // The text the first writer gave; only it may append to or finalize the file.
    QString owner;
    QString filePath;
};

// The stored files of one store on the local disk. A file with the id
// 0123abcd lies at <root>/01/23/0123abcd from its first write on; the writer
// creates it on the first addToFile, appends later chunks of the same owner,
// and forgets it on finalizeFile (which hands the path back) or removeFile.
// The bytes are stored as given. The root and its folders are the process
// account's alone (0700) and so are the files (0600), set explicitly whatever
// the umask, so that other local accounts can neither list nor read a store.
//
// Ids become path components, so only lower-case hexadecimal ids are taken
// (at least four characters for writing): every operation refuses any other
// id, and nothing outside the root is ever touched.
//
// Any thread may call any operation. Writes of all ids are serialised; no
// file handle stays open between calls. Failures are reported by the result
// and a log line ("core.filestore"); only the constructor throws. Destruction
// deletes no file.
class FileStorageWriter
{
public:
    // Creates the root folder (and its missing parents) 0700 when missing,
    // sets an existing root to 0700, and checks that it is writable.
    // Throws tesk::Exception (code 0) for a relative path, a folder that
    // cannot be created, or one that cannot be written.
    explicit FileStorageWriter(const QString& path);

    bool isThereFileInProgress(const QString& id);
    // The path of the stored file with this id (for ids shorter than four
    // characters the missing folder names are empty); null for an id that is
    // not lower-case hexadecimal.
    QString genFilePathFromFileId(const QString& id) const;
    // Appends data to the file, creating the file, its folders and the entry
    // for the owner on the first call; a first call replaces whatever lay at
    // the path. Another owner's call with empty data and alreadyExists given
    // sets the flag and succeeds without writing; alreadyExists is only ever
    // set to true. filePath receives the path whenever the file was opened.
    // True when all of data was written.
    bool addToFile(const QString& id, const QString& owner, const QByteArray& data, bool* alreadyExists = nullptr,
                   QString* filePath = nullptr);
    // Ends the owner's file and returns its path, which the caller records;
    // null when the owner has no file of this id.
    QString finalizeFile(const QString& id, const QString& owner);
    // Deletes an unfinished file and forgets it; the entry stays when the
    // file cannot be deleted.
    bool removeFile(const QString& id);
    // Deletes a finished file; true when no stored file with this id is left.
    bool removeFileFromStorage(const QString& id);
    // Whether any file lies where the layout puts a stored file
    // (<root>/ab/cd/abcd...), finished or not.
    bool hasStoredFiles() const;

private:
    const QDir storageDir;
    QMap<QString, StorageFile> filesInProgress;
    // Guards filesInProgress; addToFile holds it across its disk work.
    std::shared_mutex lock;
};

} // namespace tesk::core
