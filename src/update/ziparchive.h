#pragma once

#include <QtCore/QFile>
#include <QtCore/QIODevice>
#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <limits>
#include <optional>

namespace tesk::update {

// The ZIP reading and writing the package exporters and importers share; what
// differs between them (log lines, password, interruption, free space,
// permissions, which entry names are allowed) comes in the descriptions.

// One log line of the caller's: its id and message; id 0 logs nothing.
struct ZipLogLine
{
    quint64 id = 0;
    QString message;
};

struct ZipWriting
{
    QString category;
    ZipLogLine creating;        // DEBUG, "path" = archive, first of all
    ZipLogLine notCreated;      // WARNING, "path" = archive: it cannot be opened
    ZipLogLine adding;          // DEBUG, "file", "path" = archive, before each file
    ZipLogLine notRead;         // DEBUG, "path" = file: no file, or it cannot be read
    ZipLogLine entryNotOpened;  // WARNING, "path" = archive
    ZipLogLine notWritten;      // WARNING, "path" = archive: an entry's bytes
    ZipLogLine generated;       // DEBUG, "path" = archive, before its directory is written
    ZipLogLine directoryNotWritten; // WARNING, "path" = archive
    ZipLogLine incomplete;      // DEBUG, "path" = archive, on every abort
    ZipLogLine interrupted;     // DEBUG, no parameters
    // Empty: the entries are not encrypted.
    QByteArray password;
    // Given: set on the archive once it is opened.
    std::optional<QFileDevice::Permissions> permissions;
    // Asked before each file and each piece; null: never interrupted.
    std::function<bool()> isInterrupted;
};

// Adds the files, in order and under their file names, to the archive,
// creating it when it does not exist. On any failure the archive is removed
// and false returned.
bool writeZipArchive(const QList<QString>& files, const QString& archivePath, const ZipWriting& writing);

enum class ZipFilePermissions {
    // Created owner read-write, then given the owner's part of the entry's
    // permissions (when it has any).
    OwnerAndEntry,
    // Owner read-write, whatever the archive records and whatever the file
    // had before.
    OwnerOnly,
};

struct ZipExtraction
{
    QString category;
    // The log prefix of "Archive file open", "Archive currentFileInZip closed",
    // "File was removed" and "File could not be removed".
    QString prefix;
    // The name of the archive's log parameter.
    QString archiveParameter;
    // The archive's name in failure texts.
    QString archiveName;
    struct LogIds
    {
        quint64 opened = 0;     // DEBUG
        quint64 attributes = 0; // DUMP "File attribs of "
        quint64 extracted = 0;  // DUMP "File has been extracted"
        quint64 closed = 0;     // DEBUG
        quint64 removed = 0;    // DEBUG
        quint64 notRemoved = 0; // WARNING
    } ids;
    // None: the entries are read without one.
    std::optional<QByteArray> password;
    // Why an entry's name is refused before it is opened; empty accepts.
    std::function<QString(const QString& name)> nameRefusal;
    // Whether the name may be joined to the folder; a name that may not
    // fails as a file that cannot be opened for writing.
    std::function<bool(const QString& name)> staysInside;
    // Whether the folder holds room for the entry's declared size; given, no
    // more than that size is written. Null: no check.
    std::function<bool(quint64 size)> hasSpace;
    // The most an entry may hold, by its declared size and by what it gives
    // when read; an entry declaring more fails with tooLarge's text of its
    // name before anything of it is written, one giving more as a read
    // failure.
    quint64 entryLimit = std::numeric_limits<quint64>::max();
    std::function<QString(const QString& name)> tooLarge;
    ZipFilePermissions permissions = ZipFilePermissions::OwnerOnly;
    // Null: an entry that cannot be opened fails as a read failure once its
    // file is open; else the failure text of the name and QuaZip's error.
    std::function<QString(const QString& name, const QString& error)> notOpened;
    // The text of an entry that cannot be read or fails its checksum; empty:
    // that of a write failure.
    QString readFailure;
    // Whether an error that ends the entry list fails the extraction.
    bool checkEntryList = false;
    // Whether "File has been extracted" is logged for an entry whose
    // checksum then fails.
    bool extractedBeforeChecksum = false;
};

// Writes every entry of the archive in file (not open) into folder, then
// closes and removes the file. A failure raises a tesk::Exception with its
// text; the files written before stay, and so does the archive.
void extractZipArchive(QFile& file, const QString& folder, const ZipExtraction& extraction);

enum class ZipCopy { Copied, NotRead, NotWritten };

// Copies what is left of the open entry into out in pieces and flushes it;
// more than limit bytes is a read failure.
ZipCopy copyZipEntry(QIODevice& entry, QFileDevice& out, qint64 piece,
                     quint64 limit = std::numeric_limits<quint64>::max());

} // namespace tesk::update
