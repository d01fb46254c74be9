#include "archivesupport.h"

#include "filetypeengine.h"
#include "resourcestore.h"

#include "common/extension/ekmwire.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <archive.h>

#include <cerrno>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace tesk::ekm {

namespace {

constexpr size_t readBlockSize = 64 * 1024;
// The unpacked blocks kept for drainRest(): libarchive holds fewer unread.
constexpr size_t recentBlocks = 4;

using Enabler = int (*)(struct archive*);

// The libarchive calls that make a reader take each file type; a type is
// readable when all of them succeed without an external program. A stream
// filter's type is unpacked by the reader of the compressed stream, a
// format's read by the archive reader.
struct Enabling
{
    QList<Enabler> calls;
    bool filter = false;
};

const QHash<QString, Enabling>& enablers()
{
    static const QHash<QString, Enabling> table{
        {QStringLiteral("zip"), {{archive_read_support_format_zip}}},
        {QStringLiteral("7z"), {{archive_read_support_format_7zip}}},
        {QStringLiteral("rar"), {{archive_read_support_format_rar, archive_read_support_format_rar5}}},
        {QStringLiteral("tar"), {{archive_read_support_format_tar}}},
        {QStringLiteral("gz"), {{archive_read_support_filter_gzip}, true}},
        {QStringLiteral("bz2"), {{archive_read_support_filter_bzip2}, true}},
        {QStringLiteral("xz"), {{archive_read_support_filter_xz}, true}},
        {QStringLiteral("cab"), {{archive_read_support_format_cab}}},
        {QStringLiteral("iso"), {{archive_read_support_format_iso9660}}},
    };
    return table;
}

bool readable(const QList<Enabler>& calls)
{
    struct archive* probe = archive_read_new();
    bool ok = probe != nullptr;
    for (const Enabler call : calls)
        ok = ok && call(probe) == ARCHIVE_OK;
    archive_read_free(probe);
    return ok;
}

// The calls of the readable types of one kind.
QList<Enabler> readableCalls(bool filters)
{
    QList<Enabler> calls;
    for (const QString& id : readableArchiveTypes()) {
        const Enabling enabling = enablers().value(id);
        if (enabling.filter == filters)
            calls << enabling.calls;
    }
    return calls;
}

const QList<Enabler>& formatCalls()
{
    static const QList<Enabler> calls = readableCalls(false);
    return calls;
}

// Every stream filter this libarchive unpacks itself: those of the readable
// types, and the others it offers, which no file type of the table names
// but which a file may still be compressed with.
const QList<Enabler>& filterCalls()
{
    static const QList<Enabler> calls = [] {
        QList<Enabler> all = readableCalls(true);
        for (const Enabler further : {archive_read_support_filter_lzma, archive_read_support_filter_zstd,
                                      archive_read_support_filter_lz4, archive_read_support_filter_compress}) {
            if (readable({further}))
                all << further;
        }
        return all;
    }();
    return calls;
}

} // namespace

QString archiveLibraryVersion()
{
    const int number = archive_version_number();
    return QStringLiteral("%1.%2.%3").arg(number / 1000000).arg(number / 1000 % 1000).arg(number % 1000);
}

QStringList readableArchiveTypes()
{
    static const QStringList types = [] {
        QStringList ids;
        for (const QString& id : archiveTypeIds()) {
            const auto found = enablers().constFind(id);
            if (found != enablers().cend() && readable(found.value().calls))
                ids << id;
        }
        return ids;
    }();
    return types;
}

ArchiveReader::ArchiveReader(int fd, const WorkLimit* limit, quint64 maxPassBytes, la_int64_t start)
    : m_archive(archive_read_new())
    , m_fd(fd)
    , m_limit(limit)
    , m_maxPassBytes(maxPassBytes)
    , m_start(start)
    , m_buffer(readBlockSize)
{
}

ArchiveReader::~ArchiveReader()
{
    archive_read_free(m_archive);
    if (m_stream)
        archive_read_free(m_stream);
}

bool ArchiveReader::open(bool raw, const QByteArray& passphrase, bool seekable)
{
    if (!m_archive)
        return false;
    struct stat info{};
    if (::fstat(m_fd, &info) != 0) {
        archive_set_error(m_archive, errno, "%s", qPrintable(systemError(errno)));
        return false;
    }
    m_size = info.st_size;
    if (!openStream())
        return false;
    for (const Enabler call : formatCalls())
        call(m_archive);
    if (raw)
        archive_read_support_format_raw(m_archive);
    if (!passphrase.isEmpty())
        archive_read_add_passphrase(m_archive, passphrase.constData());
    if (m_stream) {
        archive_read_set_read_callback(m_archive, readStream);
    } else {
        m_offset = m_start;
        archive_read_set_read_callback(m_archive, readBlock);
        archive_read_set_skip_callback(m_archive, skipAhead);
        if (seekable)
            archive_read_set_seek_callback(m_archive, seekTo);
        m_seeking = seekable;
    }
    archive_read_set_callback_data(m_archive, this);
    return archive_read_open1(m_archive) == ARCHIVE_OK;
}

bool ArchiveReader::openStream()
{
    struct archive* stream = archive_read_new();
    if (!stream) {
        archive_set_error(m_archive, ENOMEM, "out of memory");
        return false;
    }
    for (const Enabler call : filterCalls())
        call(stream);
    archive_read_support_format_raw(stream);
    archive_read_set_read_callback(stream, readBlock);
    archive_read_set_callback_data(stream, this);
    m_offset = m_start;
    const bool opened = archive_read_open1(stream) == ARCHIVE_OK;
    if (opened && archive_filter_count(stream) > 1) {
        struct archive_entry* entry = nullptr;
        if (archive_read_next_header(stream, &entry) >= ARCHIVE_WARN) {
            m_stream = stream;
            return true;
        }
    } else if (!m_timedOut) {
        // Not compressed: the archive reader reads the file itself.
        archive_read_free(stream);
        return true;
    }
    streamFailed(m_archive, stream);
    archive_read_free(stream);
    return false;
}

void ArchiveReader::streamFailed(struct archive* a, struct archive* stream) const
{
    // The unpacking reader's own reads may have hit the limit.
    const char* text = archive_error_string(stream);
    archive_set_error(a, m_timedOut ? ETIMEDOUT : EIO, "%s",
                      m_timedOut ? "timed out" : text ? text : "Could not unpack the compressed data");
}

la_ssize_t ArchiveReader::readData(std::vector<char>& block)
{
    if (m_limit && m_limit->expired()) {
        m_timedOut = true;
        archive_set_error(m_archive, ETIMEDOUT, "timed out");
        return -1;
    }
    const la_ssize_t n = archive_read_data(m_archive, block.data(), block.size());
    if (n > 0) {
        m_passBytes += quint64(n);
        if (m_passBytes > m_maxPassBytes) {
            m_passExceeded = true;
            return -1;
        }
    }
    return n;
}

bool ArchiveReader::skipData(std::vector<char>& block)
{
    for (;;) {
        const la_ssize_t n = readData(block);
        if (n <= 0)
            return n == 0;
    }
}

bool ArchiveReader::drainRest(const std::function<bool(const char*, size_t)>& sink)
{
    if (!m_stream)
        return true;
    for (const std::vector<char>& block : m_recent) {
        if (!sink(block.data(), block.size()))
            return true;
    }
    for (;;) {
        if (limitHit(m_archive))
            return false;
        const void* data = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int read = archive_read_data_block(m_stream, &data, &size, &offset);
        if (read == ARCHIVE_EOF)
            return true;
        if (read < ARCHIVE_WARN) {
            streamFailed(m_archive, m_stream);
            return false;
        }
        m_streamBytes += size;
        if (m_streamBytes > m_maxPassBytes) {
            m_passExceeded = true;
            return false;
        }
        if (size > 0 && !sink(static_cast<const char*>(data), size))
            return true;
    }
}

QString ArchiveReader::errorText() const
{
    if (m_timedOut)
        return QStringLiteral("timed out");
    if (m_passExceeded)
        return QStringLiteral("The archive unpacks to more than %1 bytes in one pass").arg(m_maxPassBytes);
    if (!m_archive)
        return QStringLiteral("out of memory");
    // Some of libarchive's readers fail without a reason.
    const char* text = archive_error_string(m_archive);
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("Could not read the archive");
}

bool ArchiveReader::limitHit(struct archive* a)
{
    if (!m_limit || !m_limit->expired())
        return false;
    m_timedOut = true;
    archive_set_error(a, ETIMEDOUT, "timed out");
    return true;
}

la_ssize_t ArchiveReader::readBlock(struct archive* a, void* self, const void** buffer)
{
    auto* reader = static_cast<ArchiveReader*>(self);
    if (reader->limitHit(a))
        return -1;
    ssize_t n;
    do
        n = ::pread(reader->m_fd, reader->m_buffer.data(), reader->m_buffer.size(), off_t(reader->m_offset));
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        archive_set_error(a, errno, "%s", qPrintable(systemError(errno)));
        return -1;
    }
    reader->m_offset += n;
    *buffer = reader->m_buffer.data();
    return n;
}

la_ssize_t ArchiveReader::readStream(struct archive* a, void* self, const void** buffer)
{
    auto* reader = static_cast<ArchiveReader*>(self);
    for (;;) {
        if (reader->limitHit(a))
            return -1;
        const void* data = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int read = archive_read_data_block(reader->m_stream, &data, &size, &offset);
        if (read == ARCHIVE_EOF)
            return 0;
        if (read < ARCHIVE_WARN) {
            reader->streamFailed(a, reader->m_stream);
            return -1;
        }
        reader->m_streamBytes += size;
        if (reader->m_streamBytes > reader->m_maxPassBytes) {
            reader->m_passExceeded = true;
            archive_set_error(a, EFBIG, "unpacked past the cap of one pass");
            return -1;
        }
        if (size > 0) {
            const char* bytes = static_cast<const char*>(data);
            reader->m_recent.emplace_back(bytes, bytes + size);
            if (reader->m_recent.size() > recentBlocks)
                reader->m_recent.pop_front();
            *buffer = data;
            return la_ssize_t(size);
        }
    }
}

la_int64_t ArchiveReader::seekTo(struct archive*, void* self, la_int64_t offset, int whence)
{
    auto* reader = static_cast<ArchiveReader*>(self);
    const la_int64_t base = whence == SEEK_SET ? reader->m_start : whence == SEEK_CUR ? reader->m_offset : reader->m_size;
    const la_int64_t target = base + offset;
    if (target < reader->m_start)
        return ARCHIVE_FATAL;
    reader->m_offset = target;
    return target - reader->m_start;
}

la_int64_t ArchiveReader::skipAhead(struct archive*, void* self, la_int64_t request)
{
    auto* reader = static_cast<ArchiveReader*>(self);
    const la_int64_t skipped = qBound(la_int64_t(0), request, qMax(la_int64_t(0), reader->m_size - reader->m_offset));
    reader->m_offset += skipped;
    return skipped;
}

QString errorInfo(const QString& category, const QString& details)
{
    QJsonObject object;
    object.insert(key::errCategory(), category);
    object.insert(key::errDetails(), details);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QVariantMap taskAnswer(int result, const QString& errorText, const QElapsedTimer& clock, const QVariantMap& extra)
{
    QVariantMap answer = extra;
    answer.insert(key::result(), result);
    answer.insert(key::errorInfo(),
                  result == extract::Ok || errorText.isEmpty() ? QString()
                                                               : errorInfo(QStringLiteral("Archive error"), errorText));
    answer.insert(key::duration(), quint64(clock.elapsed()));
    return answer;
}

} // namespace tesk::ekm
