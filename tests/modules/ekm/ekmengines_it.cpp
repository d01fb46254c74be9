// The signature, archive and compression engines of the ekm module, through
// the extension manager and the engine-kernel client.

#include "modules/ekm/resourcestore.h"
#include "modules/ekm/signatureengine.h"
#include "support/ekmtestsupport.h"
#include "support/processmemory.h"
#include "support/samplefiles.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRandomGenerator>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

using ekmtest::Answer;
using ekmtest::parseObject;
using ekmtest::randomBytes;
using ekmtest::Received;
using tesk::core::EngineResultContainer;
using tesk::core::Hashes;
using testsupport::eicar;
using testsupport::writeArchive;
using testsupport::writtenArchive;
using Entry = testsupport::ArchiveEntry;

namespace {

using Container = std::shared_ptr<EngineResultContainer>;

const QString archiveEngine = QStringLiteral("archive_1_linux");
const QString compressEngine = QStringLiteral("compress_1_linux");
const QString signatureEngine = QStringLiteral("sigav_1_linux");
const QString signatureFolder = QStringLiteral(QUILLON_SOURCE_DIR "/src/modules/ekm/signatures/");
constexpr quint64 noLimit = quint64(1) << 40;
constexpr quint32 minute = 60000;

QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A ustar header of an entry of the type ('0' a regular file) and size.
QByteArray tarHeader(const char* name, quint64 size, char type = '0')
{
    QByteArray header(512, '\0');
    qstrncpy(header.data(), name, 100);
    const auto field = [&](int offset, int width, quint64 value) {
        const QByteArray digits = QByteArray::number(value, 8).rightJustified(width - 1, '0');
        memcpy(header.data() + offset, digits.constData(), size_t(width - 1));
    };
    field(100, 8, 0644);
    field(108, 8, 0);
    field(116, 8, 0);
    field(124, 12, size);
    field(136, 12, 0);
    header[156] = type;
    memcpy(header.data() + 257, "ustar", 6);
    memcpy(header.data() + 263, "00", 2);
    memset(header.data() + 148, ' ', 8);
    quint64 sum = 0;
    for (const char c : std::as_const(header))
        sum += quint8(c);
    field(148, 7, sum);
    return header;
}

// One stream of the filter libarchive names so, of the prefix, that many
// zero bytes and the suffix.
QByteArray compressedStream(const char* filter, const QByteArray& prefix, qint64 zeros, const QByteArray& suffix = {})
{
    struct archive* a = archive_write_new();
    EXPECT_EQ(archive_write_add_filter_by_name(a, filter), ARCHIVE_OK) << archive_error_string(a);
    // The fastest level: the zeros make up for it.
    if (qstrcmp(filter, "lzma") == 0 || qstrcmp(filter, "xz") == 0) {
        EXPECT_EQ(archive_write_set_filter_option(a, nullptr, "compression-level", "0"), ARCHIVE_OK);
    }
    EXPECT_EQ(archive_write_set_format_raw(a), ARCHIVE_OK);
    EXPECT_EQ(archive_write_set_bytes_in_last_block(a, 1), ARCHIVE_OK);
    std::vector<char> out(32 << 20);
    size_t used = 0;
    EXPECT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used), ARCHIVE_OK);
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "data");
    archive_entry_set_filetype(entry, AE_IFREG);
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    archive_entry_free(entry);
    archive_write_data(a, prefix.constData(), size_t(prefix.size()));
    const QByteArray block(1 << 20, '\0');
    for (qint64 left = zeros; left > 0; left -= block.size())
        archive_write_data(a, block.constData(), size_t(qMin(left, qint64(block.size()))));
    archive_write_data(a, suffix.constData(), size_t(suffix.size()));
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
    archive_write_free(a);
    return QByteArray(out.data(), qsizetype(used));
}

// The CRC-32 of a zip entry.
quint32 crc32Of(const QByteArray& bytes)
{
    quint32 crc = 0xffffffff;
    for (const char c : bytes) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1 ? crc >> 1 ^ 0xedb88320 : crc >> 1;
    }
    return ~crc;
}

QByteArray littleEndian(quint64 value, int bytes)
{
    QByteArray out;
    for (int i = 0; i < bytes; ++i)
        out += char(value >> (8 * i) & 0xff);
    return out;
}

// A zip's local header of a stored entry, with zip64 sizes.
QByteArray zipLocalHeader(const QByteArray& name, quint64 size, quint32 crc = 0)
{
    const QByteArray extra = littleEndian(1, 2) + littleEndian(16, 2) + littleEndian(size, 8) + littleEndian(size, 8);
    return littleEndian(0x04034b50, 4) + littleEndian(45, 2) + littleEndian(0, 2) + littleEndian(0, 2)
         + littleEndian(0, 4) + littleEndian(crc, 4) + littleEndian(0xffffffff, 4) + littleEndian(0xffffffff, 4)
         + littleEndian(quint64(name.size()), 2) + littleEndian(quint64(extra.size()), 2) + name + extra;
}

// A compressed archive whose first entry is a folder that carries that many
// zero bytes as its data (a zip's stored "d/", or a tar's dump folder),
// followed by a file: reading on past the folder unpacks them all. Filters
// whose reader takes one stream after another get a stream per piece.
struct Bomb
{
    const char* filter;
    const char* format;
    qint64 piece;
    int pieces;
    bool concatenates;
};

QByteArray bombOf(const Bomb& bomb)
{
    const qint64 size = bomb.piece * bomb.pieces;
    const QByteArray after = "after the folder\n";
    const bool zip = qstrcmp(bomb.format, "zip") == 0;
    const QByteArray prefix = zip ? zipLocalHeader("d/", quint64(size)) : tarHeader("d", quint64(size), 'D');
    QByteArray suffix;
    if (zip) {
        suffix = zipLocalHeader("after.txt", quint64(after.size()), crc32Of(after)) + after;
    } else {
        suffix = tarHeader("after.txt", quint64(after.size())) + after.leftJustified(512, '\0')
               + QByteArray(1024, '\0');
    }
    if (!bomb.concatenates)
        return compressedStream(bomb.filter, prefix, size, suffix);
    // Compressing the piece costs seconds of a loaded machine: the rows of
    // a filter share it.
    static std::map<std::pair<QByteArray, qint64>, QByteArray> pieces;
    QByteArray& zeros = pieces[{QByteArray(bomb.filter), bomb.piece}];
    if (zeros.isEmpty())
        zeros = compressedStream(bomb.filter, {}, bomb.piece);
    QByteArray bytes = compressedStream(bomb.filter, prefix, 0);
    for (int i = 0; i < bomb.pieces; ++i)
        bytes += zeros;
    return bytes + compressedStream(bomb.filter, suffix, 0);
}

// One zip of the entries of two zips of one entry each, as writeArchive
// writes them: the first's entry, then the second's.
QByteArray joinedZip(const QByteArray& first, const QByteArray& second)
{
    const auto split = [](const QByteArray& zip) {
        const qsizetype end = zip.lastIndexOf("PK\x05\x06");
        const qsizetype directory = testsupport::zipField(zip, end + 16);
        return std::pair{zip.left(directory), zip.mid(directory, end - directory)};
    };
    const auto [firstEntry, firstRecord] = split(first);
    auto [secondEntry, secondRecord] = split(second);
    // The second's entry now starts where the first's ends.
    secondRecord.replace(42, 4, littleEndian(quint64(firstEntry.size()), 4));
    const QByteArray records = firstRecord + secondRecord;
    return firstEntry + secondEntry + records + littleEndian(0x06054b50, 4) + littleEndian(0, 4)
         + littleEndian(2, 2) + littleEndian(2, 2) + littleEndian(quint64(records.size()), 4)
         + littleEndian(quint64(firstEntry.size() + secondEntry.size()), 4) + littleEndian(0, 2);
}

// The zip as writeArchive writes it, but with each entry's sizes and
// checksum in its local header instead of a descriptor after its data.
QByteArray withoutDescriptors(const QByteArray& zip)
{
    const auto field16 = [&](qsizetype at) { return quint32(quint8(zip.at(at))) | quint32(quint8(zip.at(at + 1))) << 8; };
    const qsizetype end = zip.lastIndexOf("PK\x05\x06");
    QByteArray entries;
    QByteArray records;
    for (qsizetype at = qsizetype(testsupport::zipField(zip, end + 16)); at < end;) {
        const qsizetype local = qsizetype(testsupport::zipField(zip, at + 42));
        const qsizetype headerBytes = 30 + field16(local + 26) + field16(local + 28);
        QByteArray header = zip.mid(local, headerBytes);
        header.replace(6, 2, littleEndian(field16(local + 6) & ~8u, 2));
        header.replace(14, 12, zip.mid(at + 16, 12)); // checksum and both sizes
        QByteArray record = zip.mid(at, 46 + field16(at + 28) + field16(at + 30) + field16(at + 32));
        record.replace(8, 2, littleEndian(field16(at + 8) & ~8u, 2));
        record.replace(42, 4, littleEndian(quint64(entries.size()), 4));
        entries += header + zip.mid(local + headerBytes, qsizetype(testsupport::zipField(zip, at + 20)));
        records += record;
        at += record.size();
    }
    QByteArray endRecord = zip.mid(end);
    endRecord.replace(16, 4, littleEndian(quint64(entries.size()), 4));
    return entries + records + endRecord;
}

// A zip of two entries with its second directory record cut out and the
// first record's compressed size stretched over the second entry: the
// directory takes the second entry's bytes for the first's data, a reader
// of local headers finds the second where the first's data ends (by its
// descriptor, or by the size its local header gives).
QByteArray stretchedOverSecond(QByteArray zip)
{
    const auto field16 = [&](qsizetype at) { return quint32(quint8(zip.at(at))) | quint32(quint8(zip.at(at + 1))) << 8; };
    const qsizetype end = zip.lastIndexOf("PK\x05\x06");
    const qsizetype directory = qsizetype(testsupport::zipField(zip, end + 16));
    const auto recordBytes = [&](qsizetype at) { return 46 + field16(at + 28) + field16(at + 30) + field16(at + 32); };
    const qsizetype second = directory + recordBytes(directory);
    const qsizetype cut = recordBytes(second);
    const qsizetype firstData = 30 + field16(26) + field16(28);
    zip.replace(directory + 20, 4, littleEndian(quint64(directory - firstData), 4));
    zip.replace(end + 8, 2, littleEndian(field16(end + 8) - 1, 2));
    zip.replace(end + 10, 2, littleEndian(field16(end + 10) - 1, 2));
    zip.replace(end + 12, 4, littleEndian(testsupport::zipField(zip, end + 12) - quint32(cut), 4));
    return zip.remove(second, cut);
}

// The bzip2 bomb of a tar that the tests of the pass cap and of teardown use.
const QByteArray& tarBz2Bomb()
{
    static const QByteArray bomb = bombOf({"bzip2", "tar", 64 << 20, 16, true});
    return bomb;
}

// Every file below the folder, recursively.
// Overwrites count bytes of the deflated data of the zip's entry at the
// index (from 0), from the offset into it, past the entry's local header
// (30 bytes, its name and its extra field).
void damageEntryData(QByteArray& zip, int index, qsizetype from, qsizetype count)
{
    qsizetype header = zip.indexOf("PK\x03\x04");
    for (int i = 0; i < index; ++i)
        header = zip.indexOf("PK\x03\x04", header + 4);
    ASSERT_GT(header, 0);
    const auto at = [&](qsizetype offset) { return quint8(zip.at(header + offset)); };
    const qsizetype data = header + 30 + (at(26) | at(27) << 8) + (at(28) | at(29) << 8);
    for (qsizetype i = 0; i < count; ++i)
        zip[data + from + i] = char(0xff);
}

// The files below the folder, and the uploads the module holds in memory
// as the files they would become in it.
QStringList filesBelow(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    for (const QString& name : ekmtest::heldResources(folder)) {
        if (!files.contains(folder + QLatin1Char('/') + name))
            files << folder + QLatin1Char('/') + name;
    }
    files.sort();
    return files;
}

class EkmEnginesIT : public ekmtest::EkmFixture
{
protected:
    QVariantMap engineStatus(const QString& engineId)
    {
        QVariantMap status;
        EXPECT_TRUE(kernel.fetchEngineStatus(engineId, status)) << engineId.toStdString();
        return status.value(engineId).toMap();
    }

    QVariantMap scan(const QString& fileId, const tesk::core::ContainerScanLimits& limits = {})
    {
        const Answer answer = ask([&](const Container& container, QString& error) {
            return kernel.scanFile(container, fileId, signatureEngine, minute, QString(), error, limits);
        });
        EXPECT_EQ(answer.count, 1);
        EXPECT_FALSE(answer.failed) << answer.error.toStdString();
        return answer.result;
    }

    QVariantMap open(const QString& fileId, const QString& name, const QStringList& passwords = {},
                     quint64 maxSize = noLimit, quint32 timeout = minute)
    {
        return archiveAnswer([&](const Container& container, QString& error) {
            return kernel.openArchive(container, fileId, archiveEngine, timeout, maxSize, "zip", passwords, name,
                                      error);
        });
    }

    QVariantMap next(const QString& fileId, const QString& name, quint32 timeout = minute)
    {
        return archiveAnswer([&](const Container& container, QString& error) {
            return kernel.nextArchive(container, fileId, archiveEngine, timeout, name, false, error);
        });
    }

    QVariantMap password(const QString& fileId, const QString& name)
    {
        return archiveAnswer([&](const Container& container, QString& error) {
            return kernel.getArchivePassword(container, fileId, archiveEngine, minute, name, error);
        });
    }

    QVariantMap stop(const QString& fileId, const QString& name)
    {
        return archiveAnswer([&](const Container& container, QString& error) {
            return kernel.stopArchive(container, fileId, archiveEngine, minute, name, error);
        });
    }

    QVariantMap compress(QVariantMap fileList, const QString& format, const QString* password = nullptr)
    {
        return archiveAnswer([&](const Container& container, QString& error) {
            return kernel.compressArchive(container, compressEngine, minute, std::move(fileList), format,
                                          password != nullptr, password ? *password : QString(), false, error);
        });
    }

    // The refusal text of a booking the module must not take.
    QString refusal(const QString& type, const QString& fileId, const QString& name)
    {
        Received received;
        QString error;
        EXPECT_LT(bookRaw(2081,
                          {{"file_id", fileId}, {"engine_id", archiveEngine}, {"timeout", minute}, {"type", type},
                           {"name", name}, {"max_size", noLimit}},
                          received, &error),
                  0);
        return error;
    }

    // The bytes of a resource an engine answered, and the stored file it becomes.
    QByteArray takeResource(const QString& resourceId, QString* fileId = nullptr)
    {
        Hashes hashes;
        QString newFileId;
        QString error;
        EXPECT_TRUE(kernel.calculateHashForFileGeneratedByEngine(resourceId, hashes, newFileId, error))
            << error.toStdString();
        QVariantMap output;
        EXPECT_TRUE(kernel.getResourcePath(newFileId, output, error)) << error.toStdString();
        QFile file(output.value("resource_path").toString());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        EXPECT_EQ(hashes.sha256, sha256(bytes));
        if (fileId)
            *fileId = newFileId;
        return bytes;
    }

    // The bytes of an answered resource, which then goes.
    QByteArray bytesOfAndDestroy(const QString& resourceId)
    {
        QVariantMap chunk;
        QString error;
        EXPECT_TRUE(kernel.getResourceChunk(resourceId, 1 << 20, 0, chunk, error)) << error.toStdString();
        EXPECT_TRUE(kernel.destroyResource(resourceId, error)) << error.toStdString();
        return chunk.value("data").toByteArray();
    }

    QString storeBytes(const QString& name, const QByteArray& bytes) { return storeLocal(writeFile(name, bytes)); }

    QString storeArchive(const QString& name, const QList<Entry>& entries, const char* password = nullptr)
    {
        writeArchive(path(name), entries, password);
        return storeLocal(path(name));
    }

private:
    template<typename Book>
    QVariantMap archiveAnswer(Book&& book)
    {
        const Answer answer = ask(std::forward<Book>(book));
        EXPECT_EQ(answer.count, 1);
        EXPECT_FALSE(answer.failed) << answer.error.toStdString();
        return answer.result;
    }
};

// Runs first: libclamav loads the module's own set.
TEST_F(EkmEnginesIT, SignatureSetIsLoadedWithItsVersionDateAndCount)
{
    const QVariantMap status = engineStatus(signatureEngine);
    ASSERT_FALSE(status.isEmpty());
    EXPECT_EQ(status.value("engine_type").toInt(), 1);
    EXPECT_EQ(status.value("active"), true);

    int lines = 0;
    for (const char* file : {"quillon.ndb", "quillon.hsb"}) {
        QFile set(signatureFolder + file);
        ASSERT_TRUE(set.open(QIODevice::ReadOnly)) << file;
        lines += set.readAll().trimmed().split('\n').size();
    }
    EXPECT_EQ(status.value("sign_count").toString(), QString::number(lines));

    QFile manifest(signatureFolder + "set.json");
    ASSERT_TRUE(manifest.open(QIODevice::ReadOnly));
    const QVariantMap set = QJsonDocument::fromJson(manifest.readAll()).object().toVariantMap();
    EXPECT_EQ(status.value("database_version").toString(), set.value("version").toString());
    EXPECT_EQ(status.value("definition_time").toULongLong(),
              quint64(QDateTime::fromString(set.value("date").toString(), Qt::ISODate).toMSecsSinceEpoch()));
    // The set was written where the module loads it from.
    EXPECT_TRUE(QFile::exists(path("engines/sigav_1_linux/quillon.ndb")));
    EXPECT_TRUE(QFile::exists(path("engines/sigav_1_linux/quillon.hsb")));
}

TEST_F(EkmEnginesIT, WithoutAnEngineFolderTheSignatureEngineIsLeftOut)
{
    manager->init({{tesk::ekm::moduleName(), QVariantMap{{"resource_root_path", resourceRoot}, {"parallel_counts", 1}}}});
    QVariantMap all;
    ASSERT_TRUE(kernel.fetchEngineStatus(QString(), all));
    EXPECT_EQ(all.keys(), QStringList({archiveEngine, compressEngine, "filetype_1_linux", "yara_5_linux"}));
    const QString fileId = storeBytes("sample", eicar());
    auto container = EngineResultContainer::createContainer([](const QVariantMap&) {}, {}, 1);
    QString error;
    EXPECT_FALSE(kernel.scanFile(container, fileId, signatureEngine, minute, QString(), error));
    EXPECT_EQ(error, "Cannot find engine \"sigav_1_linux\"");
}

TEST_F(EkmEnginesIT, ScanAnswersVerdictThreatNameAndEngineProperties)
{
    const QString inZip = path("eicar.zip");
    writeArchive(inZip, {{"inner/sample.com", eicar(), {}}});
    QFile zipped(inZip);
    ASSERT_TRUE(zipped.open(QIODevice::ReadOnly));
    struct Case
    {
        const char* name;
        QByteArray bytes;
        int verdict;
        const char* threat;
    };
    QList<Case> cases{
        {"the test string", eicar(), 1, "Quillon.Test.EICAR"},
        {"the test string in a zip", zipped.readAll(), 1, "Quillon.Test.EICAR"},
        {"a file on the hash list", "Quillon hash signature sample\n", 1, "Quillon.Test.HashSample"},
        {"a clean text", "Nothing to see here.\n", 0, ""},
        {"an empty file", "", 0, ""},
    };
    // Uploads up to a size are read into memory, larger ones mapped: the
    // test string and clean bytes in files of either size.
    const qint64 whole = tesk::ekm::SignatureEngine::readWholeUpTo;
    const auto padded = [](const QByteArray& head, qint64 size) -> QByteArray {
        return head + QByteArray(size - head.size(), 'x');
    };
    cases.append({
        {"the test string in the largest file read whole", padded(eicar(), whole), 1, "Quillon.Test.EICAR"},
        {"the test string in the smallest file mapped", padded(eicar(), whole + 1), 1, "Quillon.Test.EICAR"},
        {"clean bytes of the largest file read whole", padded({}, whole), 0, ""},
        {"clean bytes of the smallest file mapped", padded({}, whole + 1), 0, ""},
        {"one byte", "x", 0, ""},
    });
    const QVariantMap status = engineStatus(signatureEngine);
    // An upload is read whole or through a mapping of its file, a local file
    // through its descriptor: all come to the same answer.
    for (const bool uploaded : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (uploaded ? ", uploaded" : ", a local file"));
            const QVariantMap result = scan(uploaded ? upload(c.bytes) : storeBytes("sample", c.bytes));
            EXPECT_EQ(result.value("scan_result").toInt(), c.verdict);
            EXPECT_EQ(result.value("description").toString(), c.threat);
            EXPECT_TRUE(result.contains("duration"));
            const QVariantMap properties = result.value("engine_properties").toMap();
            EXPECT_EQ(properties.value("engine_id").toString(), signatureEngine);
            EXPECT_EQ(properties.value("name").toString(), status.value("engine_name").toString());
            EXPECT_EQ(properties.value("version").toString(), status.value("engine_version").toString());
            EXPECT_EQ(properties.value("db_version").toString(), status.value("database_version").toString());
            EXPECT_EQ(properties.value("db_timestamp").toULongLong(),
                      status.value("definition_time").toULongLong());
        }
    }
}

// An upload held in memory, or written out, goes with its scan however the
// scan ends: answered, destroyed while it runs, timed out behind another
// scan, refused, or answered by the module's teardown.
TEST_F(EkmEnginesIT, AnUploadIsGoneOnceItsScanEndsInAnyWay)
{
    setUpModule({{"parallel_counts", 1}});
    enum class Ending { Answered, DestroyedWhileScanned, TimedOut, Refused, Teardown };
    const qint64 inMemory = tesk::ekm::ResourceStore::memoryResourceBytes;
    const struct
    {
        const char* name;
        QByteArray bytes;
        Ending ending;
    } rows[] = {
        {"the test string answered", eicar(), Ending::Answered},
        {"the largest upload held in memory answered", eicar() + QByteArray(inMemory - eicar().size(), 'x'),
         Ending::Answered},
        {"the smallest upload written out answered", eicar() + QByteArray(inMemory + 1 - eicar().size(), 'x'),
         Ending::Answered},
        {"destroyed while it is scanned", QByteArray(inMemory, 'y'), Ending::DestroyedWhileScanned},
        {"timed out behind another scan", eicar(), Ending::TimedOut},
        {"written out and timed out", QByteArray(inMemory + 1, 'z'), Ending::TimedOut},
        {"refused", eicar(), Ending::Refused},
        {"answered by the teardown", eicar(), Ending::Teardown},
    };
    // Keeps the one worker busy for far longer than a millisecond.
    const QString blocker = storeBytes("blocker.bin", ekmtest::randomBytes(32 << 20, 7));
    const QStringList before = filesBelow(resourceRoot);
    const auto heldGoes = [&] {
        const QDeadlineTimer deadline(30000);
        while (filesBelow(resourceRoot) != before && !deadline.hasExpired())
            QThread::msleep(5);
        return filesBelow(resourceRoot) == before;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QString fileId = upload(row.bytes);
        ASSERT_FALSE(fileId.isEmpty());
        ASSERT_NE(filesBelow(resourceRoot), before);
        QString error;
        switch (row.ending) {
        case Ending::Answered: {
            const QVariantMap result = scan(fileId);
            EXPECT_EQ(result.value("scan_result").toInt(), row.bytes.startsWith(eicar()) ? 1 : 0);
            EXPECT_TRUE(kernel.destroyFile(fileId, error)) << error.toStdString();
            break;
        }
        case Ending::DestroyedWhileScanned: {
            Received received;
            ASSERT_EQ(bookRaw(2021, {{"file_id", fileId}, {"engine_id", signatureEngine}, {"timeout", minute}}, received),
                      0);
            EXPECT_TRUE(kernel.destroyFile(fileId, error)) << error.toStdString();
            ASSERT_TRUE(received.waitFor(1));
            EXPECT_EQ(received.maps().value(0).value("result").toMap().value("scan_result").toInt(), 0);
            break;
        }
        case Ending::TimedOut: {
            Received blocked;
            ASSERT_EQ(bookRaw(2021, {{"file_id", blocker}, {"engine_id", signatureEngine}, {"timeout", minute}}, blocked),
                      0);
            const Answer answer = ask([&](const Container& container, QString& bookingError) {
                return kernel.scanFile(container, fileId, signatureEngine, 1, QString(), bookingError);
            });
            EXPECT_EQ(answer.count, 1);
            EXPECT_TRUE(answer.failed);
            EXPECT_TRUE(kernel.destroyFile(fileId, error)) << error.toStdString();
            ASSERT_TRUE(blocked.waitFor(1));
            break;
        }
        case Ending::Refused: {
            Received received;
            EXPECT_LT(bookRaw(2021, {{"file_id", fileId}, {"engine_id", "nosuch_1_linux"}, {"timeout", minute}}, received),
                      0);
            EXPECT_TRUE(kernel.destroyFile(fileId, error)) << error.toStdString();
            break;
        }
        case Ending::Teardown: {
            Received blocked;
            Received received;
            ASSERT_EQ(bookRaw(2021, {{"file_id", blocker}, {"engine_id", signatureEngine}, {"timeout", minute}}, blocked),
                      0);
            ASSERT_EQ(bookRaw(2021, {{"file_id", fileId}, {"engine_id", signatureEngine}, {"timeout", minute}}, received),
                      0);
            manager->deinit();
            EXPECT_TRUE(received.waitFor(1));
            EXPECT_TRUE(heldGoes()) << filesBelow(resourceRoot).join(' ').toStdString();
            setUpModule();
            continue;
        }
        }
        EXPECT_TRUE(heldGoes()) << filesBelow(resourceRoot).join(' ').toStdString();
    }
}

TEST_F(EkmEnginesIT, ArchiveAndCompressionEnginesReportTheirFormats)
{
    const QVariantMap archive = engineStatus(archiveEngine);
    EXPECT_EQ(archive.value("engine_type").toInt(), 0);
    const QStringList reads = parseObject(archive.value("engine_features").toString())
                                  .value("extraction_support")
                                  .toStringList();
    // Debian's libarchive reads all of these without external programs.
    EXPECT_EQ(reads, QStringList({"zip", "7z", "rar", "tar", "gz", "bz2", "xz", "cab", "iso"}));

    const QVariantMap compression = engineStatus(compressEngine);
    EXPECT_EQ(compression.value("engine_type").toInt(), 11);
    const QVariantMap support =
        parseObject(compression.value("engine_features").toString()).value("compression_support").toMap();
    EXPECT_EQ(support.value("from").toStringList(), reads);
    EXPECT_EQ(support.value("to").toStringList(), QStringList({"zip", "7z", "tar"}));
    EXPECT_EQ(compression.value("encrypted_supported_types").toStringList(), QStringList{"zip"});
}

TEST_F(EkmEnginesIT, ZipOfThreeFilesIsExtractedEntryByEntry)
{
    const QList<Entry> entries{
        {"a.txt", "first\n", {}},
        {"docs/b.bin", randomBytes(300000, 2), {}},
        {"docs/c.bin", randomBytes(4096, 3), {}},
    };
    const QString fileId = storeArchive("three.zip", entries);
    const QVariantMap opened = open(fileId, "three");
    EXPECT_EQ(opened.value("result").toInt(), 0);
    EXPECT_EQ(opened.value("error_info").toString(), "");
    // The entries are only counted as they come: the open reads no further
    // than the first header.
    EXPECT_FALSE(opened.contains("extracted_files"));
    EXPECT_FALSE(opened.contains("extracted_size"));

    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.name.toStdString());
        const QVariantMap answer = next(fileId, "three");
        EXPECT_EQ(answer.value("result").toInt(), 0);
        EXPECT_EQ(answer.value("file_name").toString(), entry.name);
        EXPECT_EQ(answer.value("file_size").toULongLong(), quint64(entry.data.size()));
        EXPECT_EQ(answer.value("is_dir"), false);
        EXPECT_EQ(sha256(takeResource(answer.value("resource_id").toString())), sha256(entry.data));
    }
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(next(fileId, "three").value("result").toInt(), 4);
    EXPECT_EQ(stop(fileId, "three").value("result").toInt(), 0);
}

TEST_F(EkmEnginesIT, SessionNamesAreRefusedOutsideTheirSession)
{
    const QString fileId = storeArchive("one.zip", {{"a.txt", "a", {}}});
    ASSERT_EQ(open(fileId, "one").value("result").toInt(), 0);
    EXPECT_EQ(refusal("open", fileId, "one"), "Cannot open archive \"one\": it is open already");
    EXPECT_EQ(stop(fileId, "one").value("result").toInt(), 0);
    for (const char* type : {"next", "password", "stop"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(refusal(type, fileId, "one"), "Cannot find open archive \"one\"");
    }
    // The name is free again.
    EXPECT_EQ(open(fileId, "one").value("result").toInt(), 0);
    EXPECT_EQ(stop(fileId, "one").value("result").toInt(), 0);
}

TEST_F(EkmEnginesIT, EncryptedZipOpensWithTheFittingPassword)
{
    const QList<Entry> entries{{"secret.txt", "classified\n", {}}, {"more.txt", "more\n", {}}};
    const QString fileId = storeArchive("locked.zip", entries, "right one");
    struct Case
    {
        const char* name;
        QStringList passwords;
        int result;
    };
    const QList<Case> cases{
        {"the right one among wrong ones", {"wrong", "", "right one", "also wrong"}, 0},
        {"only wrong ones", {"wrong", "Right One"}, 6},
        {"none", {}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QVariantMap opened = open(fileId, "locked", c.passwords);
        ASSERT_EQ(opened.value("result").toInt(), c.result);
        if (c.result != 0) {
            EXPECT_FALSE(opened.value("error_info").toString().isEmpty());
            // A failed open leaves no session behind.
            EXPECT_EQ(refusal("password", fileId, "locked"), "Cannot find open archive \"locked\"");
            continue;
        }
        const QVariantMap found = password(fileId, "locked");
        EXPECT_EQ(found.value("result").toInt(), 0);
        EXPECT_EQ(found.value("password").toString(), "right one");
        for (const Entry& entry : entries) {
            const QVariantMap answer = next(fileId, "locked");
            ASSERT_EQ(answer.value("result").toInt(), 0);
            EXPECT_EQ(takeResource(answer.value("resource_id").toString()), entry.data);
        }
        EXPECT_EQ(stop(fileId, "locked").value("result").toInt(), 0);
    }
}

// An encrypted entry after plain ones is unlocked where it comes, with the
// candidates of the open; the plain ones before it are handed out either way.
TEST_F(EkmEnginesIT, AnEncryptedEntryAfterPlainOnesIsUnlockedWhereItComes)
{
    const QByteArray plain = writtenArchive(path("plain.zip"), {{"plain.txt", "in the open\n", {}}});
    const QByteArray locked = writtenArchive(path("locked.zip"), {{"secret.txt", "classified\n", {}}}, "right one");
    const QString fileId = storeBytes("mixed.zip", joinedZip(plain, locked));
    struct Case
    {
        const char* name;
        QStringList passwords;
        int result;
    };
    const QList<Case> cases{
        {"the right one among wrong ones", {"wrong", "right one"}, 0},
        {"only wrong ones", {"wrong"}, 6},
        {"none", {}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(open(fileId, "mixed", c.passwords).value("result").toInt(), 0);
        const QVariantMap first = next(fileId, "mixed");
        ASSERT_EQ(first.value("result").toInt(), 0);
        EXPECT_EQ(bytesOfAndDestroy(first.value("resource_id").toString()), "in the open\n");
        const QVariantMap second = next(fileId, "mixed");
        EXPECT_EQ(second.value("result").toInt(), c.result);
        if (c.result == 0) {
            EXPECT_EQ(bytesOfAndDestroy(second.value("resource_id").toString()), "classified\n");
            EXPECT_EQ(password(fileId, "mixed").value("password").toString(), "right one");
            EXPECT_EQ(next(fileId, "mixed").value("result").toInt(), 4);
        } else {
            EXPECT_EQ(second.value("resource_id").toString(), "");
            EXPECT_FALSE(parseObject(second.value("error_info").toString()).value("err_details").toString().isEmpty());
        }
        EXPECT_EQ(stop(fileId, "mixed").value("result").toInt(), 0);
    }
}

TEST_F(EkmEnginesIT, EntryNamesAndLinksAreReportedNeverFollowed)
{
    const QString outside = QDir::cleanPath(resourceRoot + "/../../evil");
    const QString fileId = storeArchive("hostile.zip", {
                                                           {"../../evil", "payload", {}},
                                                           {"link", {}, "/etc/passwd"},
                                                           {"/tmp/absolute-evil", "payload", {}},
                                                       });
    ASSERT_EQ(open(fileId, "hostile").value("result").toInt(), 0);

    const QVariantMap climbing = next(fileId, "hostile");
    EXPECT_EQ(climbing.value("result").toInt(), 0);
    EXPECT_EQ(climbing.value("file_name").toString(), "../../evil");
    EXPECT_EQ(takeResource(climbing.value("resource_id").toString()), "payload");

    const QVariantMap link = next(fileId, "hostile");
    EXPECT_EQ(link.value("result").toInt(), 10);
    EXPECT_EQ(link.value("file_name").toString(), "link");
    EXPECT_EQ(parseObject(link.value("extra_info").toString()),
              QVariantMap({{"symlink", true}, {"target", "/etc/passwd"}}));
    // The resource holds the target's text, not what it points at.
    EXPECT_EQ(takeResource(link.value("resource_id").toString()), "/etc/passwd");
    EXPECT_EQ(link.value("file_size").toULongLong(), quint64(strlen("/etc/passwd")));

    const QVariantMap absolute = next(fileId, "hostile");
    EXPECT_EQ(absolute.value("result").toInt(), 0);
    EXPECT_EQ(absolute.value("file_name").toString(), "/tmp/absolute-evil");
    EXPECT_EQ(stop(fileId, "hostile").value("result").toInt(), 0);

    EXPECT_FALSE(QFileInfo::exists(outside));
    EXPECT_FALSE(QFileInfo::exists("/tmp/absolute-evil"));
    // Every resource the entries became lies directly in the resource folder.
    for (const QString& file : filesBelow(resourceRoot))
        EXPECT_EQ(QFileInfo(file).absolutePath(), resourceRoot) << file.toStdString();
}

TEST_F(EkmEnginesIT, LinkTargetsOfEverySizeComeOutByteForByte)
{
    // Targets long enough to span many blocks of the reader and the store.
    const auto targetOf = [](int size) {
        QString target;
        for (int i = 0; target.size() < size; ++i)
            target += QStringLiteral("d%1/").arg(i);
        return target.left(size);
    };
    struct Case
    {
        const char* format;
        int size;
        bool hard;
    };
    // libarchive's zip reader takes links of up to 256 KiB only.
    const QList<Case> cases{
        {"zip", 11, false},     {"zip", 2000, false},    {"pax", 11, false},   {"pax", 2000, false},
        {"pax", 300000, false}, {"pax", 600000, false},  {"pax", 11, true},    {"pax", 600000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 %2 %3").arg(c.format).arg(c.size).arg(c.hard ? "hard" : "symbolic").toStdString());
        const QString target = targetOf(c.size);
        writeArchive(path("links"), {{"first.txt", "first", {}}, {"link", {}, target, c.hard}}, nullptr, c.format);
        const QString fileId = storeLocal(path("links"));
        const QVariantMap opened = open(fileId, "links");
        ASSERT_EQ(opened.value("result").toInt(), 0) << opened.value("error_info").toString().toStdString();
        EXPECT_EQ(next(fileId, "links").value("result").toInt(), 0);
        const QVariantMap link = next(fileId, "links");
        EXPECT_EQ(link.value("result").toInt(), 10);
        EXPECT_EQ(link.value("file_name").toString(), "link");
        EXPECT_EQ(link.value("file_size").toULongLong(), quint64(c.size));
        EXPECT_EQ(parseObject(link.value("extra_info").toString()),
                  QVariantMap({{c.hard ? "hardlink" : "symlink", true}, {"target", target}}));
        EXPECT_EQ(takeResource(link.value("resource_id").toString()), target.toUtf8());
        EXPECT_EQ(next(fileId, "links").value("result").toInt(), 4);
        EXPECT_EQ(stop(fileId, "links").value("result").toInt(), 0);
    }
}

TEST_F(EkmEnginesIT, EntryAboveMaxSizeLeavesNoPartialResource)
{
    const QString fileId = storeArchive("big.zip", {{"small.txt", "tiny", {}}, {"big.bin", randomBytes(3 << 20, 9), {}}});
    const QVariantMap opened = open(fileId, "big", {}, 1 << 20);
    // The declared size is the core's to judge.
    ASSERT_EQ(opened.value("result").toInt(), 0);
    EXPECT_EQ(next(fileId, "big").value("result").toInt(), 0);
    const QStringList before = filesBelow(resourceRoot);
    const QVariantMap big = next(fileId, "big");
    EXPECT_EQ(big.value("result").toInt(), 14);
    EXPECT_EQ(big.value("resource_id").toString(), "");
    EXPECT_EQ(big.value("file_name").toString(), "big.bin");
    EXPECT_TRUE(parseObject(big.value("error_info").toString()).contains("err_details"));
    EXPECT_EQ(filesBelow(resourceRoot), before);
    EXPECT_EQ(stop(fileId, "big").value("result").toInt(), 0);
}

TEST_F(EkmEnginesIT, BrokenInputsAnswerTheirCodes)
{
    writeArchive(path("whole.zip"), {{"a.bin", randomBytes(200000, 4), {}}, {"b.bin", randomBytes(200000, 5), {}}});
    QFile whole(path("whole.zip"));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray zip = whole.readAll();
    struct Case
    {
        const char* name;
        QByteArray bytes;
        quint32 timeout;
        int result;
    };
    const QList<Case> cases{
        {"a zip cut inside its first header", zip.left(20), minute, 2},
        {"a text file", "just some words\nin a plain text file\n", minute, 1},
        {"no time to read", zip, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString fileId = storeBytes("broken", c.bytes);
        const QVariantMap opened = open(fileId, "broken", {}, noLimit, c.timeout);
        EXPECT_EQ(opened.value("result").toInt(), c.result);
        const QVariantMap info = parseObject(opened.value("error_info").toString());
        EXPECT_FALSE(info.value("err_details").toString().isEmpty());
        // The failed open released its name.
        EXPECT_EQ(refusal("next", fileId, "broken"), "Cannot find open archive \"broken\"");
    }
}

// Damage ends an archive where it lies: the entries read whole before it
// are handed out, and the answer after them is "partially extracted" (7);
// damage before any entry is "corrupted" (2), at the open when even the first
// header cannot be read. A zip whose central directory cannot be read is
// read by its local headers, and so are the entries its directory does not
// name.
TEST_F(EkmEnginesIT, DamagedArchivesHandOutTheEntriesReadWholeBeforeTheDamage)
{
    const QList<Entry> entries{{"eicar.com", eicar(), {}}, {"big.bin", randomBytes(1 << 20, 31), {}}};
    const auto written = [&](const char* format, const char* filter = nullptr) {
        return writtenArchive(path("written"), entries, nullptr, format, filter);
    };
    const QByteArray zip = written("zip");
    QByteArray directoryDamaged = zip;
    directoryDamaged[directoryDamaged.indexOf("PK\x01\x02") + 1] = 'X';
    struct Case
    {
        const char* name;
        QByteArray bytes;
        int opened;
        // The entries handed out before the last answer, and that answer.
        QStringList whole;
        int last;
    };
    const QList<Case> cases{
        {"a zip cut at its end", zip.chopped(200), 0, {"eicar.com"}, 7},
        {"a tar.xz cut at its end", written("pax", "xz").chopped(100), 0, {"eicar.com"}, 7},
        {"a tar.gz cut at its end", written("pax", "gzip").chopped(100), 0, {"eicar.com"}, 7},
        // The descriptor after the last entry's data is read with the bytes
        // a larger one would take, which the central directory held.
        {"a zip cut at its central directory", testsupport::zipWithoutCentralDirectory(zip), 0, {"eicar.com"}, 7},
        {"a zip whose central directory is damaged", directoryDamaged, 0, {"eicar.com", "big.bin"}, 7},
        {"a zip with spoilt checksums", testsupport::zipWithSpoiltChecksums(zip), 0, {}, 2},
        {"a 7z cut at its end", written("7zip").chopped(100), 2, {}, 0},
        {"a zip behind 4 KiB of junk", randomBytes(4096, 32) + zip, 0, {"eicar.com", "big.bin"}, 4},
        // What the directory does not name comes after what it does, as a
        // reader of local headers finds it.
        {"a zip whose central directory omits a deflated EICAR member", testsupport::zipWithoutFirstDirectoryRecord(zip),
         0, {"big.bin", "eicar.com"}, 4},
        {"a zip with the test file followed by a clean zip, joined",
         zip + writtenArchive(path("tame"), {entries.at(1)}), 0, {"big.bin", "eicar.com", "big.bin"}, 4},
        {"a zip followed by an empty zip, joined", zip + writtenArchive(path("empty"), {}), 0,
         {"eicar.com", "big.bin"}, 4},
        {"a zip without descriptors", withoutDescriptors(zip), 0, {"eicar.com", "big.bin"}, 4},
        // Read by its local headers, the first zip ends at its directory:
        // when no end record is found near the file's end, and in a
        // compressed file.
        {"a clean zip and a zip with the test file whose end record is cut, joined",
         writtenArchive(path("tame"), {entries.at(1)}) + zip.chopped(1), 0, {"big.bin"}, 7},
        {"a clean zip and a zip with the test file, joined and gzipped",
         compressedStream("gzip", writtenArchive(path("tame"), {entries.at(1)}) + zip, 0), 0, {"big.bin"}, 7},
        // libarchive finds the stretched member's data too short where a
        // descriptor follows it; where none does, the local header's size
        // holds for it.
        {"a zip whose directory stretches a member over the test file's",
         stretchedOverSecond(writtenArchive(path("stretched"), {entries.at(1), entries.at(0)})), 0, {}, 2},
        {"a zip without descriptors whose directory stretches a member over the test file's",
         stretchedOverSecond(withoutDescriptors(writtenArchive(path("stretched"), {entries.at(1), entries.at(0)}))), 0,
         {"big.bin", "eicar.com"}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString fileId = storeBytes("damaged", c.bytes);
        const QStringList before = filesBelow(resourceRoot);
        const QVariantMap opened = open(fileId, "damaged");
        ASSERT_EQ(opened.value("result").toInt(), c.opened) << opened.value("error_info").toString().toStdString();
        if (c.opened != 0) {
            EXPECT_FALSE(parseObject(opened.value("error_info").toString()).value("err_details").toString().isEmpty());
            continue;
        }
        QStringList handedOut;
        QVariantMap answer = next(fileId, "damaged");
        while (answer.value("result").toInt() == 0) {
            const QString name = answer.value("file_name").toString();
            handedOut << name;
            const QByteArray bytes = bytesOfAndDestroy(answer.value("resource_id").toString());
            EXPECT_EQ(bytes, entries.at(name == "eicar.com" ? 0 : 1).data) << name.toStdString();
            answer = next(fileId, "damaged");
        }
        EXPECT_EQ(handedOut, c.whole) << answer.value("error_info").toString().toStdString();
        EXPECT_EQ(answer.value("result").toInt(), c.last) << answer.value("error_info").toString().toStdString();
        EXPECT_EQ(answer.value("resource_id").toString(), "");
        EXPECT_EQ(stop(fileId, "damaged").value("result").toInt(), 0);
        EXPECT_EQ(filesBelow(resourceRoot), before);
    }
}

TEST_F(EkmEnginesIT, StoredFilesCompressIntoAnEncryptedZipThatOpensAgain)
{
    const QByteArray first = randomBytes(100000, 11);
    const QByteArray second = "second file\n";
    QVariantMap fileList{
        {"docs/first.bin", QVariantMap{{"file_id", storeBytes("first.bin", first)},
                                       {"file_name", "docs%2Ffirst%20copy.bin"},
                                       {"extra_info", "{}"}}},
        {"second.txt", QVariantMap{{"file_id", storeBytes("second.txt", second)},
                                   {"file_name", "second.txt"},
                                   {"extra_info", ""}}},
        {"z-link", QVariantMap{{"file_id", ""},
                               {"file_name", "z-link"},
                               {"extra_info", "{\"symlink\":true,\"target\":\"second.txt\"}"}}},
    };
    const QString secret = "pass phrase";
    const QVariantMap built = compress(fileList, QString(), &secret);
    ASSERT_EQ(built.value("result").toInt(), 0) << built.value("error_info").toString().toStdString();
    EXPECT_EQ(built.value("error_info").toString(), "");
    EXPECT_TRUE(built.contains("duration"));
    QString archiveId;
    const QByteArray archive = takeResource(built.value("resource_id").toString(), &archiveId);
    EXPECT_EQ(built.value("signature").toString(), sha256(archive));

    EXPECT_EQ(open(archiveId, "rebuilt", {"not it"}).value("result").toInt(), 6);
    const QVariantMap opened = open(archiveId, "rebuilt", {"not it", secret});
    ASSERT_EQ(opened.value("result").toInt(), 0);
    EXPECT_EQ(password(archiveId, "rebuilt").value("password").toString(), secret);
    struct Expected
    {
        const char* name;
        QByteArray data;
        int result;
    };
    for (const Expected& e : {Expected{"docs/first copy.bin", first, 0}, Expected{"second.txt", second, 0},
                              Expected{"z-link", "second.txt", 10}}) {
        SCOPED_TRACE(e.name);
        const QVariantMap answer = next(archiveId, "rebuilt");
        EXPECT_EQ(answer.value("result").toInt(), e.result);
        EXPECT_EQ(answer.value("file_name").toString(), e.name);
        EXPECT_EQ(takeResource(answer.value("resource_id").toString()), e.data);
    }
    EXPECT_EQ(next(archiveId, "rebuilt").value("result").toInt(), 4);
    EXPECT_EQ(stop(archiveId, "rebuilt").value("result").toInt(), 0);
}

TEST_F(EkmEnginesIT, EveryWrittenFormatOpensAgain)
{
    const QByteArray content = randomBytes(20000, 12);
    const QString fileId = storeBytes("content.bin", content);
    for (const char* format : {"zip", "7z", "tar", ""}) {
        SCOPED_TRACE(format);
        const QVariantMap built =
            compress({{"k", QVariantMap{{"file_id", fileId}, {"file_name", "inner%2Fcontent.bin"}}}}, format);
        ASSERT_EQ(built.value("result").toInt(), 0) << built.value("error_info").toString().toStdString();
        QString archiveId;
        takeResource(built.value("resource_id").toString(), &archiveId);
        ASSERT_EQ(open(archiveId, "again").value("result").toInt(), 0);
        const QVariantMap entry = next(archiveId, "again");
        EXPECT_EQ(entry.value("file_name").toString(), "inner/content.bin");
        EXPECT_EQ(takeResource(entry.value("resource_id").toString()), content);
        EXPECT_EQ(stop(archiveId, "again").value("result").toInt(), 0);
    }
}

TEST_F(EkmEnginesIT, CompressionFailuresLeaveNoResource)
{
    const QVariantMap one{{"a", QVariantMap{{"file_id", storeBytes("a", "a")}, {"file_name", "a"}}}};
    const QVariantMap missing{{"a", QVariantMap{{"file_id", "00000000000000000000000000000000"}, {"file_name", "a"}}}};
    const QString secret = "x";
    struct Case
    {
        const char* name;
        QVariantMap fileList;
        QString format;
        const QString* password;
        int result;
    };
    const QList<Case> cases{
        {"a format it does not write", one, "rar", nullptr, 3},
        {"a password for a format it does not encrypt", one, "7z", &secret, 3},
        {"an unknown stored file", missing, "zip", nullptr, 8},
    };
    const QStringList before = filesBelow(resourceRoot);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QVariantMap answer = compress(c.fileList, c.format, c.password);
        EXPECT_EQ(answer.value("result").toInt(), c.result);
        EXPECT_EQ(answer.value("resource_id").toString(), "");
        EXPECT_FALSE(parseObject(answer.value("error_info").toString()).value("err_details").toString().isEmpty());
    }
    EXPECT_EQ(filesBelow(resourceRoot), before);
}

TEST_F(EkmEnginesIT, ContentPastTheScanLimitsIsNeverAnsweredClean)
{
    setUpModule({{"max_file_size", 4000}, {"max_recursion", 3}, {"max_files", 4}});
    const auto zipOf = [&](const QList<Entry>& entries) { return writtenArchive(path("made.zip"), entries); };
    QByteArray nested = zipOf({{"deepest.txt", "Nothing to see here.\n", {}}});
    for (int depth = 0; depth < 5; ++depth)
        nested = zipOf({{"inner.zip", nested, {}}});
    QList<Entry> members;
    for (int i = 0; i < 8; ++i)
        members << Entry{QStringLiteral("member%1.txt").arg(i), "Nothing to see here.\n", {}};
    struct Case
    {
        const char* name;
        QByteArray bytes;
        const char* limit;
    };
    const QList<Case> cases{
        {"a file over the size limit", randomBytes(8000, 21), "\"max_file_size\" (4000)"},
        {"a zip nested past the depth limit", nested, "\"max_recursion\" (3)"},
        {"an archive past the member limit", zipOf(members), "\"max_files\" (4)"},
    };
    for (const bool uploaded : {true, false}) {
        const auto store = [&](const QByteArray& bytes) {
            return uploaded ? upload(bytes) : storeBytes("sample", bytes);
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (uploaded ? ", uploaded" : ", a local file"));
            const QVariantMap result = scan(store(c.bytes));
            EXPECT_EQ(result.value("scan_result").toInt(), 3);
            EXPECT_EQ(result.value("description").toString(),
                      QStringLiteral("Not scanned whole: the limit %1 was hit").arg(c.limit));
        }
        // Within the limits the same kind of content is scanned as before.
        EXPECT_EQ(scan(store(zipOf(members.mid(0, 2)))).value("scan_result").toInt(), 0);
        EXPECT_EQ(scan(store(eicar())).value("scan_result").toInt(), 1);
    }
}

TEST_F(EkmEnginesIT, ARuleLowerLimitStopsTheContainerScanWhereTheEngineOwnWouldNot)
{
    setUpModule({});
    const auto zipOf = [&](const QList<Entry>& entries) { return writtenArchive(path("made.zip"), entries); };
    // The text lies at nesting level 1: in the zip inside the file's zip.
    const QByteArray nested = zipOf({{"inner.zip", zipOf({{"deepest.txt", "Nothing to see here.\n", {}}}), {}}});
    QList<Entry> members;
    for (int i = 0; i < 3; ++i)
        members << Entry{QStringLiteral("member%1.txt").arg(i), "Nothing to see here.\n", {}};
    const QByteArray three = zipOf(members);
    const QByteArray large = zipOf({{"large.bin", QByteArray(2 << 20, 'a'), {}}});
    // Members stored as they are: their sizes are true, and count.
    const QByteArray largeTar = writtenArchive(path("made.tar"), {{"large.bin", QByteArray(2 << 20, 'a'), {}}},
                                               nullptr, "ustar");
    const QByteArray largeCpio = writtenArchive(path("made.cpio"), {{"large.bin", QByteArray(2 << 20, 'a'), {}}},
                                                nullptr, "cpio");
    // Far more members than libclamav hands over in the rule's 6 ms.
    QList<Entry> many;
    for (int i = 0; i < 3000; ++i)
        many << Entry{QStringLiteral("many/%1.txt").arg(i), QByteArray::number(i) + " is nothing to see.\n", {}};
    const QByteArray slow = zipOf(many);
    // An old binary cpio header, as random bytes begin with about once in
    // 65,536 files, declaring a member of 2 GiB that the file cannot hold.
    QByteArray cpio;
    for (const quint16 word : {0x71c7, 0, 0, 0100644, 0, 0, 1, 0, 0, 0, 2, 0x7fff, 0xffff})
        cpio += char(word & 0xff), cpio += char(word >> 8);
    cpio += QByteArray("a\0", 2) + randomBytes(1000, 7);
    // A zip member's header inside random bytes, as about one 4 MiB file of
    // a thousand holds by chance, declaring gigabytes in more bytes of its
    // container than the file holds.
    QByteArray embeddedZip = randomBytes(1000, 8) + QByteArray("PK\3\4", 4);
    const auto little = [&](quint32 value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            embeddedZip += char((value >> (8 * i)) & 0xff);
    };
    // Version 2.0, no flags, deflated, a time, a date and a CRC, then the
    // sizes in the container and unpacked, a name of one byte and no extra.
    for (const auto& [value, bytes] : {std::pair<quint32, int>{20, 2}, {0, 2}, {8, 2}, {0x6000, 2}, {0x5a21, 2},
                                       {0x12345678, 4}, {267631687, 4}, {3374533321u, 4}, {1, 2}, {0, 2}})
        little(value, bytes);
    embeddedZip += 'a' + randomBytes(1000, 9);
    using Limits = tesk::core::ContainerScanLimits;
    struct Case
    {
        const char* name;
        QByteArray bytes;
        Limits limits;
        const char* limit; // null: scanned whole and clean
    };
    const QList<Case> cases{
        {"a nested zip past the rule's depth", nested, Limits{0, {}, {}, {}}, "\"max_recursion_level\" (0)"},
        {"a nested zip within the rule's depth", nested, Limits{1, {}, {}, {}}, nullptr},
        {"members past the rule's count", three, Limits{{}, 2, {}, {}}, "\"max_number_files\" (2)"},
        {"members within the rule's count", three, Limits{{}, 3, {}, {}}, nullptr},
        {"members past the rule's size", large, Limits{{}, {}, quint64(1) << 20, {}}, "\"max_size_files\" (1)"},
        {"members within the rule's size", large, Limits{{}, {}, quint64(3) << 20, {}}, nullptr},
        {"a tar member past the rule's size", largeTar, Limits{{}, {}, quint64(1) << 20, {}}, "\"max_size_files\" (1)"},
        {"a tar member within the rule's size", largeTar, Limits{{}, {}, quint64(3) << 20, {}}, nullptr},
        {"a cpio member past the rule's size", largeCpio, Limits{{}, {}, quint64(1) << 20, {}}, "\"max_size_files\" (1)"},
        // Minutes, as the rule states them.
        {"members past the rule's time", slow, Limits{{}, {}, {}, 6}, "\"timeout\" (0.0001)"},
        {"members within the rule's time", slow, Limits{{}, {}, {}, 600000}, nullptr},
        // A stored member is no larger than the bytes that hold it.
        {"a stored member declaring more than the file holds", cpio, Limits{{}, {}, quint64(200) << 20, {}}, nullptr},
        // So is one that claims more bytes in it than it holds.
        {"a member in more bytes than the file holds", embeddedZip, Limits{{}, {}, quint64(200) << 20, {}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString fileId = storeBytes("sample", c.bytes);
        // The engine's own limits let all of it through.
        EXPECT_EQ(scan(fileId).value("scan_result").toInt(), 0);
        const QVariantMap result = scan(fileId, c.limits);
        EXPECT_EQ(result.value("scan_result").toInt(), c.limit ? 3 : 0);
        if (c.limit) {
            EXPECT_EQ(result.value("description").toString(),
                      QStringLiteral("Not scanned whole: the limit %1 was hit").arg(QLatin1String(c.limit)));
        }
    }
    // A threat within the rule's limits is still found.
    const QByteArray eicarZip = zipOf({{"eicar.txt", eicar(), {}}});
    EXPECT_EQ(scan(storeBytes("sample", eicarZip), Limits{0, 1, quint64(1) << 20, {}}).value("scan_result").toInt(), 1);
}

// The scan bench's bomb, one member of 1 GiB of zeros in a zip, under a rule
// of the option form's limits: the member is never unpacked into memory, and
// its scan ends with a limit named. With its sizes understated, as a zip
// that lies about them would, it is inflated (into the temporary folder) no
// further than the engine's own "max_file_size" before the rule's size
// stops it. The peak RSS of this process, which holds the module, is
// recorded for each.
TEST_F(EkmEnginesIT, AZerosBombEndsAtALimitWithoutFillingMemory)
{
    setUpModule({});
    const QString made = path("zeros.zip");
    {
        struct archive* a = archive_write_new();
        ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
        ASSERT_EQ(archive_write_set_options(a, "zip:compression-level=1"), ARCHIVE_OK);
        ASSERT_EQ(archive_write_open_filename(a, QFile::encodeName(made).constData()), ARCHIVE_OK);
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, "zeros.bin");
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, qint64(1) << 30);
        ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
        archive_entry_free(entry);
        const QByteArray block(4 << 20, '\0');
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(archive_write_data(a, block.constData(), size_t(block.size())), block.size());
        ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
        archive_write_free(a);
    }
    QFile file(made);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray honest = file.readAll();
    // 1 MiB, in the local header, the descriptor after the data and the
    // central directory.
    QByteArray lying = honest;
    const QByteArray understated = littleEndian(1 << 20, 4);
    lying.replace(22, 4, understated);
    lying.replace(lying.indexOf("PK\x07\x08") + 12, 4, understated);
    lying.replace(lying.indexOf("PK\x01\x02") + 24, 4, understated);
    using Limits = tesk::core::ContainerScanLimits;
    const Limits rule{5, 200, quint64(200) << 20, quint64(3) * 60000};
    const QString ruleSize = QStringLiteral("Not scanned whole: the limit \"max_size_files\" (200) was hit");
    struct Case
    {
        const char* name;
        QByteArray bytes;
        Limits limits;
        QString description;
    };
    const QList<Case> cases{
        {"the sizes told", honest, rule, ruleSize},
        {"the sizes understated", lying, rule, ruleSize},
        // What libclamav cut short at the engine's own bound is never clean.
        {"the sizes understated, under a rule of no size", lying, Limits{5, 200, {}, {}},
         QStringLiteral("Not scanned whole: the limit \"max_file_size\" (%1) was hit").arg(quint64(256) << 20)},
    };
    for (const auto& [name, bytes, limits, description] : cases) {
        SCOPED_TRACE(name);
        const QString fileId = storeBytes("zeros.zip", bytes);
        ASSERT_TRUE(testsupport::resetPeakMemory());
        const qint64 before = testsupport::memoryKib("VmRSS");
        const QVariantMap result = scan(fileId, limits);
        const qint64 peak = testsupport::memoryKib("VmHWM");
        RecordProperty(std::string("peak_rss_kib ") + name, int(peak));
        std::printf("%s: RSS %lld KiB before the scan, %lld KiB at its peak, %lld ms\n", name,
                    static_cast<long long>(before), static_cast<long long>(peak),
                    static_cast<long long>(result.value("duration").toLongLong()));
        EXPECT_EQ(result.value("scan_result").toInt(), 3);
        EXPECT_EQ(result.value("description").toString(), description);
        if (testsupport::RSS_IS_THE_PROGRAMS) {
            EXPECT_LT(peak, qint64(256) << 10);
        }
    }
}

TEST_F(EkmEnginesIT, ScanIsRefusedWhenTheTemporaryFolderHasNoRoomForTheSizeLimit)
{
    const QString temporary = path("scan-temporary");
    setUpModule({{"temporary_directory", temporary}, {"max_file_size", quint64(1) << 60}});
    EXPECT_EQ(QFileInfo(temporary).permissions().toInt() & 0x0077, 0) << "the folder is the module's own";
    const Answer answer = ask([&](const Container& container, QString& error) {
        return kernel.scanFile(container, storeBytes("sample", "text"), signatureEngine, minute, QString(), error);
    });
    ASSERT_EQ(answer.count, 1);
    EXPECT_TRUE(answer.failed);
    EXPECT_TRUE(answer.error.startsWith(QStringLiteral("Cannot scan: temporary folder \"%1\" has ").arg(temporary)))
        << answer.error.toStdString();
    EXPECT_TRUE(answer.error.endsWith("less than \"max_file_size\" 1152921504606846976")) << answer.error.toStdString();
}

// The folder's free space is read through the folder the engine opened;
// once the folder is removed, libclamav could put nothing there.
TEST_F(EkmEnginesIT, ScanIsRefusedWhenTheTemporaryFolderIsRemoved)
{
    const QString temporary = path("scan-temporary");
    setUpModule({{"temporary_directory", temporary}});
    const auto scan = [&] {
        return ask([&](const Container& container, QString& error) {
            return kernel.scanFile(container, storeBytes("sample", "text"), signatureEngine, minute, QString(), error);
        });
    };
    ASSERT_FALSE(scan().failed) << "the folder is there";
    ASSERT_TRUE(QDir(temporary).removeRecursively());
    const Answer answer = scan();
    ASSERT_EQ(answer.count, 1);
    EXPECT_TRUE(answer.failed);
    EXPECT_EQ(answer.error, QStringLiteral("Cannot scan: could not read the free space of temporary folder \"%1\": %2")
                                .arg(temporary, QString::fromLocal8Bit(std::strerror(ENOENT))));
}

TEST_F(EkmEnginesIT, SignatureFolderKeepsOtherFilesAndIsNoLink)
{
    // A file of someone else's beside the set stays, and is not loaded.
    const QString folder = path("engines/sigav_1_linux");
    const QString foreign = folder + "/foreign.ndb";
    QFile file(foreign);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("Foreign.Signature:0:*:" + QByteArray("Nothing to see here.").toHex() + "\n");
    file.close();
    setUpModule();
    EXPECT_TRUE(QFile::exists(foreign));
    EXPECT_EQ(scan(storeBytes("sample", "Nothing to see here.\n")).value("scan_result").toInt(), 0);

    // A folder that is a link is refused, and the engine left out.
    const QString elsewhere = path("elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_TRUE(QFile::link(elsewhere, folder));
    setUpModule();
    QVariantMap all;
    ASSERT_TRUE(kernel.fetchEngineStatus(QString(), all));
    EXPECT_FALSE(all.contains(signatureEngine));
    EXPECT_TRUE(QDir(elsewhere).isEmpty());
    const QList<QString> lines = waitForLines(7106, 1);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().contains(QStringLiteral("Cannot use signature folder \"%1\": it is a symbolic link").arg(folder)))
        << lines.last().toStdString();
}

TEST_F(EkmEnginesIT, FurtherSignatureFilesAreLoadedBesideTheSet)
{
    const QByteArray bodyMatch = "A file with a further body signature.\n";
    const QByteArray hashMatch = "A file on the further hash list.\n";
    const QString ndb = writeFile("further.ndb", "Further.Body:0:*:" + QByteArray("further body signature").toHex() + "\n");
    const QString hsb = writeFile("further.hsb", sha256(hashMatch).toLatin1() + ":*:Further.Hash:73\n");
    const int ownCount = engineStatus(signatureEngine).value("sign_count").toInt();
    setUpModule({{"signature_files", QStringList{ndb, hsb}}});
    EXPECT_EQ(engineStatus(signatureEngine).value("sign_count").toInt(), ownCount + 2);
    const struct
    {
        const char* name;
        QByteArray bytes;
        int verdict;
        const char* threat;
    } cases[] = {
        {"the further body signature", bodyMatch, 1, "Further.Body"},
        {"the further hash", hashMatch, 1, "Further.Hash"},
        {"the set's own signature", eicar(), 1, "Quillon.Test.EICAR"},
        {"a clean text", "Nothing to see here.\n", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QVariantMap result = scan(storeBytes("sample", c.bytes));
        EXPECT_EQ(result.value("scan_result").toInt(), c.verdict);
        EXPECT_EQ(result.value("description").toString(), c.threat);
    }

    // A file that cannot be loaded leaves the engine out rather than scanning with less.
    setUpModule({{"signature_files", QStringList{path("missing.ndb")}}});
    QVariantMap all;
    ASSERT_TRUE(kernel.fetchEngineStatus(QString(), all));
    EXPECT_FALSE(all.contains(signatureEngine));
}

// Behind every compression filter this libarchive offers, unpacking is held
// to the deadline block by block, also where libarchive skips over data in
// one call: a folder that carries gigabytes of zeros (a zip's, and the dump
// folder of a tar) ends at the time-out of the "next" that reads past it,
// answered by the work itself, and the one worker is free at once.
TEST_F(EkmEnginesIT, BehindEveryCompressionFilterReadingEndsAtItsTimeOutAndFreesItsWorker)
{
    setUpModule({{"parallel_counts", 1}});
    constexpr qint64 piece = 64 << 20;
    // Each unpacks for well over a second here, alone.
    const QList<Bomb> bombs{
        {"gzip", "zip", piece, 16, true},     {"bzip2", "zip", piece, 16, true}, {"xz", "zip", piece, 16, true},
        {"lzma", "zip", piece * 4, 1, false}, {"zstd", "zip", piece, 640, true}, {"lz4", "zip", piece, 64, true},
        {"compress", "zip", piece * 4, 1, false}, {"gzip", "tar", piece, 16, true}, {"bzip2", "tar", piece, 16, true},
        {"xz", "tar", piece, 16, true},
    };
    constexpr quint32 timeout = 100;
    const QString textId = storeBytes("plain.txt", "just words\n");
    for (const Bomb& bomb : bombs) {
        const std::string row = std::string(bomb.format) + " behind " + bomb.filter;
        SCOPED_TRACE(row);
        const QString bombId = storeBytes("bomb", bombOf(bomb));
        ASSERT_EQ(open(bombId, "bomb").value("result").toInt(), 0);
        const QVariantMap folder = next(bombId, "bomb");
        ASSERT_EQ(folder.value("result").toInt(), 0);
        EXPECT_TRUE(folder.value("is_dir").toBool());
        // The work itself answers its time-out (result 5); the booking's
        // watch would only answer later, with an error.
        QElapsedTimer clock;
        clock.start();
        const QVariantMap skipped = next(bombId, "bomb", timeout);
        const qint64 late = clock.elapsed() - qint64(timeout);
        EXPECT_EQ(skipped.value("result").toInt(), 5) << skipped.value("file_name").toString().toStdString();
        RecordProperty(row + ", ms past the time-out", QString::number(late).toStdString());
        // The one worker is free at once: a request with a short time-out of
        // its own is answered by the work, not by its watch.
        const Answer detected = ask([&](const Container& container, QString& error) {
            return kernel.detectFileType(container, textId, "filetype_1_linux", 5000, QString(), QString(), error);
        });
        ASSERT_EQ(detected.count, 1);
        EXPECT_FALSE(detected.failed) << detected.error.toStdString();
        EXPECT_EQ(stop(bombId, "bomb").value("result").toInt(), 0);
    }
}

TEST_F(EkmEnginesIT, BytesOnePassUnpacksAreCapped)
{
    setUpModule({{"archive_max_pass_size", 50 << 20}});
    const QString bombId = storeBytes("bomb.tar.bz2", tarBz2Bomb());
    ASSERT_EQ(open(bombId, "bomb").value("result").toInt(), 0);
    ASSERT_EQ(next(bombId, "bomb").value("result").toInt(), 0);
    const QVariantMap skipped = next(bombId, "bomb");
    EXPECT_EQ(skipped.value("result").toInt(), 14);
    EXPECT_EQ(parseObject(skipped.value("error_info").toString()).value("err_details").toString(),
              "The archive unpacks to more than 52428800 bytes in one pass");
    EXPECT_EQ(stop(bombId, "bomb").value("result").toInt(), 0);
}

TEST_F(EkmEnginesIT, OpeningAZipReadsItsHeadersWithoutUnpackingItsData)
{
    // The pass may unpack 1 MiB; the zip declares 8 MiB of zeros.
    setUpModule({{"archive_max_pass_size", 1 << 20}});
    const QString fileId = storeArchive("zeros.zip", {{"zeros.bin", QByteArray(8 << 20, '\0'), {}}});
    for (const quint64 maxSize : {quint64(1 << 20), noLimit}) {
        SCOPED_TRACE(maxSize);
        const QVariantMap opened = open(fileId, "zeros", {}, maxSize);
        EXPECT_EQ(opened.value("result").toInt(), 0);
        EXPECT_EQ(stop(fileId, "zeros").value("result").toInt(), 0);
    }
}

TEST_F(EkmEnginesIT, DamagedZipDataFailsAtTheEntryThatHoldsIt)
{
    const QByteArray text = QByteArray("the same line of words, over and over again\n").repeated(2000);
    writeArchive(path("whole.zip"), {{"first.txt", text, {}}, {"second.txt", text, {}}});
    QFile whole(path("whole.zip"));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    QByteArray zip = whole.readAll();
    // Into the middle of the second entry's deflated data.
    damageEntryData(zip, 1, 8, 16);
    const QString fileId = storeBytes("damaged.zip", zip);

    const QVariantMap opened = open(fileId, "damaged");
    ASSERT_EQ(opened.value("result").toInt(), 0);
    const QVariantMap first = next(fileId, "damaged");
    ASSERT_EQ(first.value("result").toInt(), 0);
    EXPECT_EQ(takeResource(first.value("resource_id").toString()), text);
    const QStringList before = filesBelow(resourceRoot);
    const QVariantMap damaged = next(fileId, "damaged");
    // After an entry handed out whole.
    EXPECT_EQ(damaged.value("result").toInt(), 7);
    EXPECT_EQ(damaged.value("file_name").toString(), "second.txt");
    EXPECT_EQ(damaged.value("resource_id").toString(), "");
    EXPECT_EQ(filesBelow(resourceRoot), before);
    EXPECT_EQ(stop(fileId, "damaged").value("result").toInt(), 0);
}

// Small entries are extracted in runs, ahead of the "next" calls that take
// them: each call still gets its own entry in order, a larger entry comes
// from its own call, and "stop" discards what no call took.
TEST_F(EkmEnginesIT, SmallEntriesExtractedAheadAnswerInOrderAndStopDiscardsTheRest)
{
    QList<Entry> entries;
    for (int i = 0; i < 70; ++i)
        entries.append({QStringLiteral("small/%1.txt").arg(i), randomBytes(100 + i, quint32(20 + i)), {}});
    entries.append({"folder", {}, {}, false, true});
    entries.append({"link", {}, "small/1.txt"});
    entries.append({"large.bin", randomBytes(200000, 11), {}});
    entries.append({"after.txt", "after the large one\n", {}});
    const QString fileId = storeArchive("runs.zip", entries);
    const QStringList before = filesBelow(resourceRoot);

    ASSERT_EQ(open(fileId, "runs").value("result").toInt(), 0);
    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.name.toStdString());
        const QVariantMap answer = next(fileId, "runs");
        // A zip names a folder with a closing slash.
        EXPECT_EQ(answer.value("file_name").toString(), entry.directory ? entry.name + '/' : entry.name);
        EXPECT_EQ(answer.value("is_dir").toBool(), entry.directory);
        if (entry.directory)
            continue;
        EXPECT_EQ(answer.value("result").toInt(), entry.target.isEmpty() ? 0 : 10);
        const QByteArray bytes = entry.target.isEmpty() ? entry.data : entry.target.toUtf8();
        EXPECT_EQ(answer.value("file_size").toULongLong(), quint64(bytes.size()));
        EXPECT_EQ(bytesOfAndDestroy(answer.value("resource_id").toString()), bytes);
    }
    EXPECT_EQ(next(fileId, "runs").value("result").toInt(), 4);
    EXPECT_EQ(stop(fileId, "runs").value("result").toInt(), 0);
    EXPECT_EQ(filesBelow(resourceRoot), before);

    ASSERT_EQ(open(fileId, "stopped").value("result").toInt(), 0);
    for (int i = 0; i < 2; ++i) {
        const QVariantMap answer = next(fileId, "stopped");
        ASSERT_EQ(answer.value("file_name").toString(), entries.at(i).name);
        bytesOfAndDestroy(answer.value("resource_id").toString());
    }
    EXPECT_EQ(stop(fileId, "stopped").value("result").toInt(), 0);
    EXPECT_EQ(filesBelow(resourceRoot), before);
}

// What bounds or fails an entry does so at that entry when it comes in a
// run of small ones: max_size at the entry that crosses it, damaged data at
// the entry that holds it, and neither leaves a resource.
TEST_F(EkmEnginesIT, LimitsAndDamageInARunOfSmallEntriesFailAtTheirOwnEntry)
{
    const QByteArray text = QByteArray("a line of words, over and over again\n").repeated(50);
    writeArchive(path("small.zip"), {{"one.txt", text, {}}, {"two.txt", text, {}}, {"three.txt", text, {}},
                                     {"four.txt", text, {}}, {"five.txt", text, {}}});
    QFile whole(path("small.zip"));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray zip = whole.readAll();
    const QStringList before = filesBelow(resourceRoot);
    const auto take = [&](const QString& fileId, const QString& name, const char* entry) {
        const QVariantMap answer = next(fileId, name);
        EXPECT_EQ(answer.value("result").toInt(), 0) << entry;
        EXPECT_EQ(answer.value("file_name").toString(), entry);
        EXPECT_EQ(bytesOfAndDestroy(answer.value("resource_id").toString()), text);
    };

    // Room for three entries and part of the fourth.
    const QString boundedId = storeBytes("bounded.zip", zip);
    ASSERT_EQ(open(boundedId, "bounded", {}, quint64(text.size()) * 3 + 10).value("result").toInt(), 0);
    for (const char* entry : {"one.txt", "two.txt", "three.txt"})
        take(boundedId, "bounded", entry);
    // The entry fails without a resource; what was extracted ahead goes with the stop.
    const auto failsAt = [&](const QString& fileId, const QString& name, int result, const char* entry) {
        const QVariantMap failed = next(fileId, name);
        EXPECT_EQ(failed.value("result").toInt(), result);
        EXPECT_EQ(failed.value("file_name").toString(), entry);
        EXPECT_EQ(failed.value("resource_id").toString(), "");
        EXPECT_EQ(stop(fileId, name).value("result").toInt(), 0);
        EXPECT_EQ(filesBelow(resourceRoot), before);
    };
    failsAt(boundedId, "bounded", 14, "four.txt");

    QByteArray damaged = zip;
    damageEntryData(damaged, 2, 2, 8);
    const QString damagedId = storeBytes("damaged-small.zip", damaged);
    ASSERT_EQ(open(damagedId, "damaged").value("result").toInt(), 0);
    take(damagedId, "damaged", "one.txt");
    take(damagedId, "damaged", "two.txt");
    failsAt(damagedId, "damaged", 7, "three.txt");
}

// Many small entries come in several runs, later ones extracted in the
// background while the caller takes the earlier ones: still every entry in
// order with its own bytes, max_size and damage fail at their own entry, and
// a stop in the middle of it all leaves no resource behind.
// Many small entries come in several runs, later ones extracted in the
// background, beside empty resources made for them, while the caller takes
// the earlier ones: still every entry in order with its own bytes, max_size
// and damage fail at their own entry, and a stop in the middle of it all
// leaves no resource behind. With the default workers, and with one for the
// runs, the resources made beside them and the requests alike.
TEST_F(EkmEnginesIT, BackgroundRunsOfSmallEntriesKeepOrderBoundsAndStop)
{
    const auto check = [&] {
        QList<Entry> entries;
        for (int i = 0; i < 300; ++i)
            entries.append({QStringLiteral("many/%1.txt").arg(i), randomBytes(64 + i % 50, quint32(900 + i)), {}});
        writeArchive(path("many.zip"), entries);
        QFile whole(path("many.zip"));
        ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
        const QByteArray zip = whole.readAll();
        const QStringList before = filesBelow(resourceRoot);
        quint64 total = 0;
        for (const Entry& entry : entries)
            total += quint64(entry.data.size());
        const auto takeUpTo = [&](const QString& fileId, const QString& name, int end) {
            for (int i = 0; i < end; ++i) {
                const QVariantMap answer = next(fileId, name);
                ASSERT_EQ(answer.value("result").toInt(), 0) << i;
                ASSERT_EQ(answer.value("file_name").toString(), entries.at(i).name);
                ASSERT_EQ(bytesOfAndDestroy(answer.value("resource_id").toString()), entries.at(i).data) << i;
            }
        };
        const auto failsAt = [&](const QString& fileId, const QString& name, int index, int result) {
            const QVariantMap failed = next(fileId, name);
            EXPECT_EQ(failed.value("result").toInt(), result);
            EXPECT_EQ(failed.value("file_name").toString(), entries.at(index).name);
            EXPECT_EQ(failed.value("resource_id").toString(), "");
            EXPECT_EQ(stop(fileId, name).value("result").toInt(), 0);
            EXPECT_EQ(filesBelow(resourceRoot), before);
        };

        const QString fileId = storeBytes("many.zip", zip);
        ASSERT_EQ(open(fileId, "all").value("result").toInt(), 0);
        takeUpTo(fileId, "all", int(entries.size()));
        EXPECT_EQ(next(fileId, "all").value("result").toInt(), 4);
        EXPECT_EQ(stop(fileId, "all").value("result").toInt(), 0);
        EXPECT_EQ(filesBelow(resourceRoot), before);

        // Stopped while a later run may be under way, and at every point of it.
        for (const int taken : {1, 40, 97, 170}) {
            const QString name = QStringLiteral("stopped-%1").arg(taken);
            ASSERT_EQ(open(fileId, name).value("result").toInt(), 0);
            takeUpTo(fileId, name, taken);
            EXPECT_EQ(stop(fileId, name).value("result").toInt(), 0);
            EXPECT_EQ(filesBelow(resourceRoot), before) << taken;
        }

        // Room for the first 230 entries and part of the next.
        const int fitting = 230;
        quint64 room = 5;
        for (int i = 0; i < fitting; ++i)
            room += quint64(entries.at(i).data.size());
        ASSERT_LT(room, total);
        ASSERT_EQ(open(fileId, "bounded", {}, room).value("result").toInt(), 0);
        takeUpTo(fileId, "bounded", fitting);
        failsAt(fileId, "bounded", fitting, 14);

        QByteArray damaged = zip;
        damageEntryData(damaged, 150, 2, 8);
        const QString damagedId = storeBytes("many-damaged.zip", damaged);
        ASSERT_EQ(open(damagedId, "damaged").value("result").toInt(), 0);
        takeUpTo(damagedId, "damaged", 150);
        failsAt(damagedId, "damaged", 150, 7);
    };
    check();
    setUpModule({{"parallel_counts", 1}});
    check();
}

TEST_F(EkmEnginesIT, TeardownStopsArchiveWorkWithinItsGracePeriod)
{
    const QString bombId = storeBytes("bomb.tar.bz2", tarBz2Bomb());
    ASSERT_EQ(open(bombId, "bomb").value("result").toInt(), 0);
    ASSERT_EQ(next(bombId, "bomb").value("result").toInt(), 0);
    Received received;
    ASSERT_EQ(bookRaw(2081,
                      {{"file_id", bombId}, {"engine_id", archiveEngine}, {"timeout", 600000}, {"type", "next"},
                       {"name", "bomb"}},
                      received),
              0);
    manager->deinit();
    const QList<QVariantMap> answers = received.maps();
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].value("error").toString(), "The engine kernel was shut down");
    // The work heard the stop: nothing was left running.
    EXPECT_TRUE(log.linesWithId(7107).isEmpty());
}

TEST_F(EkmEnginesIT, ArchiveSessionsAreCappedAndExpireWhenIdle)
{
    setUpModule({{"archive_max_sessions", 2}});
    const QString fileId = storeArchive("one.zip", {{"a.txt", "a", {}}});
    ASSERT_EQ(open(fileId, "first").value("result").toInt(), 0);
    ASSERT_EQ(open(fileId, "second").value("result").toInt(), 0);
    EXPECT_EQ(refusal("open", fileId, "third"), "Cannot open archive \"third\": 2 archives are open already");
    EXPECT_EQ(stop(fileId, "first").value("result").toInt(), 0);
    EXPECT_EQ(open(fileId, "third").value("result").toInt(), 0);

    setUpModule({{"archive_session_idle_timeout", 50}});
    const QString again = storeArchive("one.zip", {{"a.txt", "a", {}}});
    ASSERT_EQ(open(again, "idle").value("result").toInt(), 0);
    // Its work had ended before its answer came; once it has been left
    // alone past the idle time-out, a later booking closes it.
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < 100)
        QThread::msleep(10);
    EXPECT_EQ(refusal("password", again, "idle"), "Cannot find open archive \"idle\"");
}

} // namespace
