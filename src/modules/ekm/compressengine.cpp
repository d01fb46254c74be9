/*
 * Packs stored files and symbolic links into one new archive in the resource store. compress()
 * picks the format, creates the resource and drives a libarchive writer, whose output comes back
 * through Target::write() to be appended to the store and hashed. writeEntry() adds one entry and
 * copyFile() its bytes. Target carries the state both sides share: libarchive reports a failed
 * callback as a mere code, and check() looks into Target for the cause and throws it as a Failure.
 * compress() catches that, discards the half-written resource and answers with the error.
 */
#include "compressengine.h"

#include "filetypeengine.h"
#include "resourcestore.h"

#include "common/extension/ekmwire.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tesk::ekm {

namespace {

constexpr size_t copyBlockSize = 256 * 1024;

using FormatSetter = int (*)(struct archive*);

// The formats the engine writes, by file-type id.
const QList<std::pair<QString, FormatSetter>>& writtenFormats()
{
    // statusMap() and compress() both read this table, so a row added here is announced and
    // accepted at once.
    static const QList<std::pair<QString, FormatSetter>> formats{
        {QStringLiteral("zip"), archive_write_set_format_zip},
        {QStringLiteral("7z"), archive_write_set_format_7zip},
        {QStringLiteral("tar"), archive_write_set_format_pax_restricted},
    };
    return formats;
}

// Also the format used when a request names none. The encryption option set in compress() is
// addressed to the zip writer, so the two must change together.
const QString encryptedFormat = QStringLiteral("zip");

// Where the writer's bytes go: the new resource, hashed on the way.
struct Target
{
    Target(ResourceStore& s, const WorkLimit& l)
        : store(s)
        , limit(l)
    {
    }

    ResourceStore& store;
    const WorkLimit& limit;
    QString resourceId;
    QCryptographicHash sha256{QCryptographicHash::Sha256};
    // Tells check() that a failed call was stopped by the limit, which libarchive's return code
    // does not show.
    bool timedOut = false;
    QString error;

    // libarchive calls this whenever it has output ready, which may be during a header, during
    // data or at the close.
    static la_ssize_t write(struct archive* a, void* self, const void* buffer, size_t length)
    {
        auto* target = static_cast<Target*>(self);
        if (target->limit.expired()) {
            target->timedOut = true;
            archive_set_error(a, ETIMEDOUT, "timed out");
            return -1;
        }
        // Wraps libarchive's buffer without copying; the bytes are valid only until this callback
        // returns.
        const QByteArray bytes = QByteArray::fromRawData(static_cast<const char*>(buffer), qsizetype(length));
        // An exception must not pass through libarchive's C code, so the store's error is kept in
        // the target and becomes a return value of -1.
        try {
            target->store.append(target->resourceId, bytes);
        } catch (const StoreError& e) {
            target->error = e.text;
            archive_set_error(a, EIO, "%s", qPrintable(e.text));
            return -1;
        }
        // Hashed after the append succeeded, so the digest covers just the bytes the store took,
        // in their order.
        target->sha256.addData(bytes);
        return la_ssize_t(length);
    }
};

struct WriterDeleter
{
    void operator()(struct archive* a) const { archive_write_free(a); }
};

struct EntryDeleter
{
    void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// The failure that ends a compression: the result and the text.
struct Failure
{
    int result;
    QString text;
};

// The store's own text comes first: libarchive's copy of it went through the local 8-bit encoding
// and may have lost characters.
QString writerError(struct archive* a, const Target& target)
{
    if (!target.error.isEmpty())
        return target.error;
    const char* text = archive_error_string(a);
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("out of memory");
}

// libarchive's codes fall with severity: OK is 0, WARN -20, FAILED -25, FATAL -30. A warning
// therefore passes and the archive goes on, while -25 and below end it.
void check(int code, struct archive* a, const Target& target)
{
    if (code < ARCHIVE_WARN)
        throw Failure{target.timedOut ? extract::Timeout : extract::Error, writerError(a, target)};
}

// Copies the stored file's bytes into the entry just written.
void copyFile(int fd, struct archive* a, const Target& target)
{
    std::vector<char> block(copyBlockSize);
    for (;;) {
        // Checked here as well as in Target::write(), because a writer can take in many blocks
        // before it puts any out.
        if (target.limit.expired())
            throw Failure{extract::Timeout, QStringLiteral("timed out")};
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Failure{extract::Error, QStringLiteral("Could not read stored file: %1").arg(systemError(errno))};
        if (n == 0)
            return;
        // A result of zero or more is a byte count, not a code, so a negative one is passed to
        // check() as fatal and always throws.
        if (archive_write_data(a, block.data(), size_t(n)) < 0)
            check(ARCHIVE_FATAL, a, target);
    }
}

void writeEntry(struct archive* a, const QString& key, const QVariantMap& item, ResourceStore& store,
                const Target& target)
{
    // Names arrive percent-encoded: "a%20b.txt" is stored as "a b.txt". An entry without a name
    // takes its key in the file list.
    QString name = QString::fromUtf8(QByteArray::fromPercentEncoding(item.value(key::fileName()).toString().toLatin1()));
    if (name.isEmpty())
        name = key;
    const QVariant extra = item.value(key::extraInfo());
    // Accepts a map or the same as JSON text. Text that does not parse gives an empty map, and the
    // entry is then treated as an ordinary file.
    const QVariantMap extraInfo = extra.typeId() == QMetaType::QVariantMap
        ? extra.toMap()
        : QJsonDocument::fromJson(extra.toString().toUtf8()).object().toVariantMap();
    std::unique_ptr<struct archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname_utf8(entry.get(), name.toUtf8().constData());
    // A link is a header alone: its target goes into the entry, no stored file is opened and no
    // data follows.
    if (extraInfo.value(key::symlink()).toBool()) {
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_perm(entry.get(), 0777);
        archive_entry_set_symlink_utf8(entry.get(), extraInfo.value(key::target()).toString().toUtf8().constData());
        archive_entry_set_size(entry.get(), 0);
        check(archive_write_header(a, entry.get()), a, target);
        return;
    }
    int fd = -1;
    try {
        fd = store.open(item.value(key::fileId()).toString()).release();
    } catch (const StoreError& e) {
        throw Failure{extract::Error, e.text};
    }
    // Takes over the descriptor released above. Nothing that can throw may come between the two,
    // or it would stay open.
    const Descriptor file(fd);
    struct stat info{};
    if (::fstat(file.get(), &info) != 0)
        throw Failure{extract::Error, QStringLiteral("Could not read stored file \"%1\": %2").arg(name, systemError(errno))};
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    // The header is written before the data, so the size must be known by now; it is taken from
    // the open descriptor, the same one the bytes are read from.
    archive_entry_set_size(entry.get(), info.st_size);
    archive_entry_set_mtime(entry.get(), info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    check(archive_write_header(a, entry.get()), a, target);
    copyFile(file.get(), a, target);
}

} // namespace

CompressEngine::CompressEngine(ResourceStore& store)
    : m_store(store)
{
}

QString CompressEngine::engineId()
{
    return QStringLiteral("compress_1_linux");
}

QVariantMap CompressEngine::statusMap()
{
    QStringList to;
    for (const auto& format : writtenFormats())
        to << format.first;
    QJsonObject support;
    support.insert(status::from(), QJsonArray::fromStringList(readableArchiveTypes()));
    support.insert(status::to(), QJsonArray::fromStringList(to));
    QJsonObject features;
    features.insert(status::compressionSupport(), support);
    // The library does the whole work, so its version stands for the engine and for the database
    // alike.
    const QString version = archiveLibraryVersion();
    return {
        {status::engineType(), 11},
        {status::engineName(), QStringLiteral("Archive compressor")},
        {status::engineVersion(), version},
        {status::databaseVersion(), version},
        {status::definitionTime(), quint64(0)},
        {status::engineFeatures(), QString::fromUtf8(QJsonDocument(features).toJson(QJsonDocument::Compact))},
        {status::encryptedSupportedTypes(), QStringList{encryptedFormat}},
        {status::engineInterfaceVersion(), engineInterfaceVersion},
        {status::active(), true},
    };
}

QVariantMap CompressEngine::compress(const QVariantMap& input, const WorkLimit& limit)
{
    QElapsedTimer clock;
    clock.start();
    // Failures carry the same two keys as a success, but empty.
    const QVariantMap failed{{key::resourceId(), QString()}, {key::signature(), QString()}};
    QString format = input.value(key::format()).toString().toLower();
    if (format.isEmpty())
        format = encryptedFormat;
    FormatSetter setter = nullptr;
    for (const auto& written : writtenFormats()) {
        if (written.first == format)
            setter = written.second;
    }
    if (!setter)
        return taskAnswer(extract::UnsupportedArchive, QStringLiteral("Cannot write archive format \"%1\"").arg(format),
                          clock, failed);
    // The key's presence decides, not its value: a tar request with an empty password is refused
    // too, rather than written unencrypted.
    const bool encrypted = input.contains(key::password());
    if (encrypted && format != encryptedFormat)
        return taskAnswer(extract::UnsupportedArchive,
                          QStringLiteral("Cannot encrypt archive format \"%1\"").arg(format), clock, failed);

    Target target(m_store, limit);
    try {
        // Created only after the format checks, so a refused request leaves nothing behind. It has
        // a try of its own because without an id there is nothing to discard.
        target.resourceId = m_store.create();
    } catch (const StoreError& e) {
        return taskAnswer(extract::Error, e.text, clock, failed);
    }
    try {
        // Lives inside the try so that it is freed before a handler discards the resource: freeing
        // an unclosed writer closes it, which can still write through the target.
        const std::unique_ptr<struct archive, WriterDeleter> writer(archive_write_new());
        struct archive* a = writer.get();
        if (!a)
            throw Failure{extract::Error, QStringLiteral("out of memory")};
        // The format comes first, as the "zip:" option below is addressed to it, and the options
        // must be set before the first header.
        check(setter(a), a, target);
        if (encrypted) {
            check(archive_write_set_options(a, "zip:encryption=aes256"), a, target);
            check(archive_write_set_passphrase(a, input.value(key::password()).toString().toUtf8().constData()), a,
                  target);
        }
        check(archive_write_open(a, &target, nullptr, Target::write, nullptr), a, target);
        const QVariantMap files = input.value(key::fileList()).toMap();
        // The map iterates by key, so entries are written in key order, whatever order the caller
        // added them in. An empty list still gives an archive, without entries.
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            writeEntry(a, it.key(), it.value().toMap(), m_store, target);
        // Writes what ends the archive, such as a zip's central directory, again through
        // Target::write(). Closing explicitly lets a failure be seen, since the deleter ignores
        // the code; the store's resource may be closed only after it.
        check(archive_write_close(a), a, target);
        m_store.close(target.resourceId);
    } catch (const Failure& failure) {
        m_store.discard(target.resourceId);
        return taskAnswer(failure.result, failure.text, clock, failed);
    } catch (const StoreError& e) {
        m_store.discard(target.resourceId);
        return taskAnswer(extract::Error, e.text, clock, failed);
    }
    // The digest is taken after the close, so it covers the archive's end as well; the signature
    // is its 64 lower-case hex digits.
    return taskAnswer(extract::Ok, QString(), clock,
                      {{key::resourceId(), target.resourceId},
                       {key::signature(), QString::fromLatin1(target.sha256.result().toHex())}});
}

} // namespace tesk::ekm
