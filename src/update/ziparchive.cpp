#include "update/ziparchive.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"

#include <QtCore/QFileInfo>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/quazipnewinfo.h>
#include <quazip/unzip.h>

#include <zlib.h>

#include <algorithm>

namespace tesk::update {

namespace {

constexpr qint64 ZIP_CHUNK_SIZE = 1048576;

constexpr QFile::Permissions ZIP_OWNER_READ_WRITE = QFile::ReadOwner | QFile::WriteOwner;
constexpr QFile::Permissions ZIP_OWNER_PERMISSIONS = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                 | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;

Log::LogParameter zipParameter(const QString& name, const QString& value)
{
    return Log::createLogParameter(name, value);
}

} // namespace

bool writeZipArchive(const QList<QString>& files, const QString& archivePath, const ZipWriting& writing)
{
    const QString& category = writing.category;
    const auto log = [&](Log::Level level, const ZipLogLine& line, const QString& path) {
        if (line.id != 0)
            TESK_LOG(level, line.id, category, line.message, zipParameter(QStringLiteral("path"), path));
    };
    log(Log::DEBUG, writing.creating, archivePath);
    QuaZip zip(archivePath);
    if (!zip.open(QFileInfo::exists(archivePath) ? QuaZip::mdAdd : QuaZip::mdCreate)) {
        log(Log::WARNING, writing.notCreated, archivePath);
        return false;
    }
    if (writing.permissions)
        QFile::setPermissions(archivePath, *writing.permissions);
    const char* password = writing.password.isEmpty() ? nullptr : writing.password.constData();

    const auto abort = [&] {
        log(Log::DEBUG, writing.incomplete, archivePath);
        if (zip.isOpen())
            zip.close();
        QFile::remove(archivePath);
        return false;
    };
    const auto interrupted = [&] {
        if (!writing.isInterrupted || !writing.isInterrupted())
            return false;
        if (writing.interrupted.id != 0)
            TESK_LOG(Log::DEBUG, writing.interrupted.id, category, writing.interrupted.message);
        return true;
    };
    for (const QString& file : files) {
        if (interrupted())
            return abort();
        if (writing.adding.id != 0)
            TESK_LOG(Log::DEBUG, writing.adding.id, category, writing.adding.message,
                     zipParameter(QStringLiteral("file"), file), zipParameter(QStringLiteral("path"), archivePath));
        QFile input(file);
        // A folder is no file to pack.
        if (QFileInfo(file).isDir() || !input.open(QIODevice::ReadOnly)) {
            log(Log::DEBUG, writing.notRead, file);
            return abort();
        }
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::WriteOnly, QuaZipNewInfo(QFileInfo(file).fileName(), file), password, 0,
                        Z_DEFLATED, Z_DEFAULT_COMPRESSION)) {
            log(Log::WARNING, writing.entryNotOpened, archivePath);
            return abort();
        }
        while (!input.atEnd()) {
            if (interrupted()) {
                entry.close();
                return abort();
            }
            const QByteArray chunk = input.read(ZIP_CHUNK_SIZE);
            // A file that cannot be read would be packed cut short.
            if (chunk.isEmpty()) {
                entry.close();
                log(Log::DEBUG, writing.notRead, file);
                return abort();
            }
            if (entry.write(chunk) != chunk.size()) {
                log(Log::WARNING, writing.notWritten, archivePath);
                entry.close();
                return abort();
            }
        }
        // The entry's last compressed bytes are written as it closes.
        entry.close();
        if (entry.getZipError() != ZIP_OK) {
            log(Log::WARNING, writing.notWritten, archivePath);
            return abort();
        }
    }
    log(Log::DEBUG, writing.generated, archivePath);
    // So is the archive's directory.
    zip.close();
    if (zip.getZipError() != ZIP_OK) {
        log(Log::WARNING, writing.directoryNotWritten, archivePath);
        return abort();
    }
    return true;
}

ZipCopy copyZipEntry(QIODevice& entry, QFileDevice& out, qint64 piece, quint64 limit)
{
    QByteArray buffer(int(piece), Qt::Uninitialized);
    quint64 copied = 0;
    while (!entry.atEnd()) {
        const qint64 got = entry.read(buffer.data(), piece);
        // Nothing more before the end is a damaged entry or a wrong password.
        if (got <= 0)
            return ZipCopy::NotRead;
        copied += quint64(got);
        if (copied > limit)
            return ZipCopy::NotRead;
        if (out.write(buffer.constData(), got) != got)
            return ZipCopy::NotWritten;
    }
    return out.flush() ? ZipCopy::Copied : ZipCopy::NotWritten;
}

void extractZipArchive(QFile& file, const QString& folder, const ZipExtraction& extraction)
{
    const QString& category = extraction.category;
    const QString archivePath = file.fileName();
    const QString& archiveName = extraction.archiveName;
    const auto archiveLine = [&](Log::Level level, quint64 id, const QString& message) {
        TESK_LOG(level, id, category, extraction.prefix + message,
                 zipParameter(extraction.archiveParameter, archivePath));
    };
    const QString notOpenedArchive = QStringLiteral("Archive could not be opened; archive_name='%1'").arg(archiveName);
    QuaZip zip(&file);
    if (!zip.open(QuaZip::mdUnzip))
        throw Exception(notOpenedArchive, 0);
    archiveLine(Log::DEBUG, extraction.ids.opened, QStringLiteral("Archive file open"));
    const char* password = extraction.password ? extraction.password->constData() : nullptr;

    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        const QString name = zip.getCurrentFileName();
        if (extraction.nameRefusal) {
            const QString refusal = extraction.nameRefusal(name);
            if (!refusal.isEmpty())
                throw Exception(refusal, 0);
        }
        QuaZipFile entry(&zip);
        const bool opened = entry.open(QIODevice::ReadOnly, password);
        if (!opened && extraction.notOpened)
            throw Exception(extraction.notOpened(name, entry.errorString()), 0);
        QuaZipFileInfo64 info;
        if (!zip.getCurrentFileInfo(&info)) {
            throw Exception(QStringLiteral("Can't query attributes of file in archive; filename='%1', archive_name='%2'")
                                .arg(name, archiveName),
                            0);
        }
        TESK_LOG(Log::DUMP, extraction.ids.attributes, category, QStringLiteral("File attribs of "),
                 zipParameter(QStringLiteral("currentFileInfo.name"), info.name),
                 Log::createLogParameter(QStringLiteral("currentFileInfo.getPermissions()"), info.getPermissions()));
        if (quint64(info.uncompressedSize) > extraction.entryLimit)
            throw Exception(extraction.tooLarge ? extraction.tooLarge(name)
                                                : QStringLiteral("Archive entry is too large; filename='%1'").arg(name),
                            0);
        if (extraction.hasSpace && !extraction.hasSpace(info.uncompressedSize))
            throw Exception(QStringLiteral("Not enough free disk space to apply update package"), 0);

        const QString target = folder + u'/' + name;
        QFile destination(target);
        const bool ownerOnly = extraction.permissions == ZipFilePermissions::OwnerOnly;
        if ((extraction.staysInside && !extraction.staysInside(name))
            || !destination.open(QIODevice::WriteOnly | QIODevice::Truncate, ZIP_OWNER_READ_WRITE)
            || (ownerOnly && !destination.setPermissions(ZIP_OWNER_READ_WRITE)))
            throw Exception(QStringLiteral("File could not be opened for writing; filename='%1'").arg(target), 0);
        const QString writeFailure
            = QStringLiteral("Error during extraction of file; archive_filename='%1', target_filename='%2'")
                  .arg(name, target);
        const QString readFailure = extraction.readFailure.isEmpty() ? writeFailure : extraction.readFailure;
        if (!opened)
            throw Exception(readFailure, 0);
        // The free-space check counted the size the entry declares: more is
        // never written.
        const quint64 limit = std::min(extraction.hasSpace ? quint64(info.uncompressedSize)
                                                           : std::numeric_limits<quint64>::max(),
                                       extraction.entryLimit);
        switch (copyZipEntry(entry, destination, ZIP_CHUNK_SIZE, limit)) {
        case ZipCopy::Copied:
            break;
        case ZipCopy::NotRead:
            throw Exception(readFailure, 0);
        case ZipCopy::NotWritten:
            throw Exception(writeFailure, 0);
        }
        destination.close();
        // A damaged entry, or a wrong password that passes the header's
        // check byte, shows in the checksum when the entry is closed.
        entry.close();
        const bool intact = entry.getZipError() == UNZ_OK;
        if (!intact && !extraction.extractedBeforeChecksum)
            throw Exception(readFailure, 0);
        if (!ownerOnly) {
            const QFile::Permissions permissions = info.getPermissions() & ZIP_OWNER_PERMISSIONS;
            if (permissions)
                destination.setPermissions(permissions);
        }
        TESK_LOG(Log::DUMP, extraction.ids.extracted, category, QStringLiteral("File has been extracted"),
                 zipParameter(QStringLiteral("dstFile.fileName()"), target));
        if (!intact)
            throw Exception(readFailure, 0);
    }
    // The end of the entry list is no fault: an archive may hold none.
    if (extraction.checkEntryList && zip.getZipError() != UNZ_OK && zip.getZipError() != UNZ_END_OF_LIST_OF_FILE)
        throw Exception(notOpenedArchive, 0);
    zip.close();
    archiveLine(Log::DEBUG, extraction.ids.closed, QStringLiteral("Archive currentFileInZip closed"));
    file.close();
    if (QFile::remove(archivePath))
        archiveLine(Log::DEBUG, extraction.ids.removed, QStringLiteral("File was removed"));
    else
        archiveLine(Log::WARNING, extraction.ids.notRemoved, QStringLiteral("File could not be removed"));
}

} // namespace tesk::update
