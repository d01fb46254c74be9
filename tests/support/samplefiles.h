#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QString>

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

namespace testsupport {

// The anti-virus test file, put together at run time so that no file of the
// project holds it whole.
inline QByteArray eicar()
{
    return QByteArray("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-" + "ANTIVIRUS-TEST-FILE!$H+H*";
}

// One entry of a fixture archive: a file, a link when target is set (a
// hard link when hard), or a directory when directory.
struct ArchiveEntry
{
    QString name;
    QByteArray data;
    QString target;
    bool hard = false;
    bool directory = false;
};

// Writes the archive with libarchive's writer, as a zip or in the format
// libarchive names so, compressed by the filter it names so when one is
// given; with a password its entries are encrypted (zip's AES-256). A test
// that calls it links libarchive.
inline void writeArchive(const QString& path, const QList<ArchiveEntry>& entries, const char* password = nullptr,
                         const char* format = "zip", const char* filter = nullptr)
{
    struct archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_by_name(a, format), ARCHIVE_OK);
    if (filter) {
        ASSERT_EQ(archive_write_add_filter_by_name(a, filter), ARCHIVE_OK) << archive_error_string(a);
    }
    if (password) {
        ASSERT_EQ(archive_write_set_options(a, "zip:encryption=aes256"), ARCHIVE_OK) << archive_error_string(a);
        ASSERT_EQ(archive_write_set_passphrase(a, password), ARCHIVE_OK);
    }
    ASSERT_EQ(archive_write_open_filename(a, QFile::encodeName(path).constData()), ARCHIVE_OK);
    for (const ArchiveEntry& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname_utf8(entry, e.name.toUtf8().constData());
        if (e.directory) {
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
        } else if (e.hard) {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_hardlink_utf8(entry, e.target.toUtf8().constData());
        } else if (e.target.isEmpty()) {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_size(entry, e.data.size());
        } else {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_perm(entry, 0777);
            archive_entry_set_symlink_utf8(entry, e.target.toUtf8().constData());
        }
        ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
        if (!e.data.isEmpty()) {
            ASSERT_EQ(archive_write_data(a, e.data.constData(), size_t(e.data.size())), e.data.size());
        }
        archive_entry_free(entry);
    }
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
}

// The bytes of the archive writeArchive leaves at path.
inline QByteArray writtenArchive(const QString& path, const QList<ArchiveEntry>& entries,
                                 const char* password = nullptr, const char* format = "zip",
                                 const char* filter = nullptr)
{
    writeArchive(path, entries, password, format, filter);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// The 32-bit field of a zip at the offset.
inline quint32 zipField(const QByteArray& zip, qsizetype at)
{
    quint32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | quint8(zip.at(at + i));
    return value;
}

// Damage done to a zip as writeArchive writes it (no comment, data
// descriptors after the data): its central directory, found by the end
// record, cut off; or the checksums of its entries spoilt wherever they
// stand, in the descriptors and in the central directory.
inline QByteArray zipWithoutCentralDirectory(const QByteArray& zip)
{
    const qsizetype end = zip.lastIndexOf("PK\x05\x06");
    EXPECT_GT(end, 0);
    return zip.left(zipField(zip, end + 16));
}

// The zip with the first record of its central directory cut out and the
// end record's counts and directory size lowered to match: a reader of the
// directory no longer finds that entry, a reader of local headers does.
inline QByteArray zipWithoutFirstDirectoryRecord(QByteArray zip)
{
    const qsizetype end = zip.lastIndexOf("PK\x05\x06");
    EXPECT_GT(end, 0);
    const qsizetype first = qsizetype(zipField(zip, end + 16));
    const auto field16 = [&](qsizetype at) { return int(quint8(zip.at(at))) | int(quint8(zip.at(at + 1))) << 8; };
    const qsizetype length = 46 + field16(first + 28) + field16(first + 30) + field16(first + 32);
    const auto set = [&](qsizetype at, quint32 value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            zip[at + i] = char(value >> (8 * i) & 0xff);
    };
    set(end + 8, quint32(field16(end + 8) - 1), 2);
    set(end + 10, quint32(field16(end + 10) - 1), 2);
    set(end + 12, zipField(zip, end + 12) - quint32(length), 4);
    return zip.remove(first, length);
}

inline QByteArray zipWithSpoiltChecksums(QByteArray zip)
{
    const auto spoil = [&](const char* signature, qsizetype offset) {
        for (qsizetype at = zip.indexOf(signature); at >= 0; at = zip.indexOf(signature, at + 4))
            zip[at + offset] = char(~zip.at(at + offset));
    };
    spoil("PK\x07\x08", 4);
    spoil("PK\x01\x02", 16);
    return zip;
}

} // namespace testsupport
