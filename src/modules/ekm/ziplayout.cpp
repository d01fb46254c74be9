#include "ziplayout.h"

#include "resourcestore.h"

#include <QtCore/QByteArray>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/stat.h>

namespace tesk::ekm {

namespace {

constexpr qint64 endRecordBytes = 22;
constexpr qint64 directoryRecordBytes = 46;
constexpr qint64 localHeaderBytes = 30;
// libarchive looks for the end record this far from the file's end, and
// takes the last one it finds there.
constexpr qint64 endSearchBytes = 16 * 1024;
constexpr qint64 zip64LocatorBytes = 20;
constexpr qint64 zip64EndMinBytes = 56;
constexpr qint64 zip64EndMaxBytes = 16384;
// A directory larger than this is more than any zip of the entries the
// engine extracts needs.
constexpr qint64 maxDirectoryBytes = qint64(64) << 20;
constexpr qint64 scanBlockBytes = qint64(1) << 20;
constexpr quint32 sizeInZip64 = 0xffffffffu;
constexpr quint16 zip64ExtraId = 0x0001;
constexpr quint16 descriptorFollows = 1 << 3;
// The highest "version needed to extract" zip defines (6.3).
constexpr int highestVersion = 63;

quint16 le16(const char* p)
{
    return quint16(quint8(p[0]) | quint16(quint8(p[1])) << 8);
}

quint32 le32(const char* p)
{
    return quint32(le16(p)) | quint32(le16(p + 2)) << 16;
}

quint64 le64(const char* p)
{
    return quint64(le32(p)) | quint64(le32(p + 4)) << 32;
}

bool signatureAt(const char* p, const char* signature)
{
    return std::memcmp(p, signature, 4) == 0;
}

// Stored, deflate, deflate64, bzip2, LZMA, zstd, xz, PPMd, and AES around one
// of them.
bool knownMethod(quint16 method)
{
    switch (method) {
    case 0:
    case 8:
    case 9:
    case 12:
    case 14:
    case 93:
    case 95:
    case 98:
    case 99:
        return true;
    default:
        return false;
    }
}

bool plausibleLocalHeader(const char* h)
{
    return signatureAt(h, "PK\x03\x04") && (le16(h + 4) & 0xff) <= highestVersion && knownMethod(le16(h + 8))
        && le16(h + 26) > 0;
}

// Whether the extra fields hold zip64's, and the 64-bit values it carries for
// the 32-bit fields that say so, in zip's order.
bool zip64Values(const char* extra, qint64 length, std::initializer_list<std::pair<quint32, quint64*>> fields)
{
    for (qint64 at = 0; at + 4 <= length;) {
        const quint16 id = le16(extra + at);
        const qint64 size = le16(extra + at + 2);
        if (at + 4 + size > length)
            return false;
        if (id == zip64ExtraId) {
            qint64 field = at + 4;
            for (const auto& [narrow, wide] : fields) {
                if (narrow != sizeInZip64)
                    continue;
                if (field + 8 > at + 4 + size)
                    break;
                *wide = le64(extra + field);
                field += 8;
            }
            return true;
        }
        at += 4 + size;
    }
    return false;
}

struct Span
{
    qint64 begin;
    qint64 end;
};


class Accounting
{
public:
    Accounting(int fd, const WorkLimit& limit, ZipAccount& account)
        : m_fd(fd)
        , m_limit(limit)
        , m_account(account)
    {
    }

    void run()
    {
        struct stat info{};
        if (::fstat(m_fd, &info) != 0)
            return failed(QStringLiteral("Could not read the zip's size: %1").arg(systemError(errno)));
        m_size = info.st_size;
        if (findDirectory()) {
            if (!readDirectory())
                return;
            m_account.directory = true;
        } else if (!m_account.error.isEmpty()) {
            return;
        }
        mergeCovered();
        findUnnamed();
    }

private:
    void failed(const QString& text)
    {
        if (m_account.error.isEmpty())
            m_account.error = text;
    }

    bool read(qint64 offset, qint64 length, QByteArray& bytes)
    {
        if (m_limit.expired()) {
            m_account.timedOut = true;
            failed(QStringLiteral("timed out"));
            return false;
        }
        if (!readBytesAt(m_fd, offset, length, bytes)) {
            failed(QStringLiteral("Could not read the zip: %1").arg(systemError(errno)));
            return false;
        }
        return true;
    }

    // The end record as libarchive's seeking reader takes it: the last one
    // in the file's last 16 KiB, checked, or its zip64 form before it. No
    // end record it would take: no directory, and no error.
    bool findDirectory()
    {
        const qint64 tailBytes = qMin(endSearchBytes, m_size);
        QByteArray tail;
        if (tailBytes < endRecordBytes || !read(m_size - tailBytes, tailBytes, tail) || tail.size() < tailBytes)
            return false;
        qint64 at = tailBytes - endRecordBytes;
        while (at > 0 && !signatureAt(tail.constData() + at, "PK\x05\x06"))
            --at;
        if (at <= 0)
            return false;
        const char* end = tail.constData() + at;
        const qint64 endOffset = m_size - tailBytes + at;
        bool found = false;
        const quint32 directoryBytes = le32(end + 12);
        const quint32 directoryOffset = le32(end + 16);
        if (le16(end + 4) == 0 && le16(end + 6) == 0 && le16(end + 8) == le16(end + 10)
            && qint64(directoryOffset) + qint64(directoryBytes) <= endOffset) {
            m_directoryOffset = directoryOffset;
            m_directoryStart = endOffset - directoryBytes;
            found = true;
        }
        if (at >= zip64LocatorBytes && signatureAt(end - zip64LocatorBytes, "PK\x06\x07")) {
            const char* locator = end - zip64LocatorBytes;
            QByteArray record;
            const qint64 recordOffset = qint64(qMin(le64(locator + 8), quint64(m_size)));
            if (le32(locator + 4) == 0 && le32(locator + 16) == 1
                && read(recordOffset, zip64EndMinBytes, record) && record.size() == zip64EndMinBytes) {
                const quint64 recordBytes = le64(record.constData() + 4) + 12;
                const char* r = record.constData();
                if (recordBytes >= quint64(zip64EndMinBytes) && recordBytes <= quint64(zip64EndMaxBytes)
                    && le32(r + 16) == 0 && le32(r + 20) == 0 && le64(r + 24) == le64(r + 32)) {
                    m_directoryOffset = qint64(qMin(le64(r + 48), quint64(m_size)));
                    m_directoryStart = m_directoryOffset;
                    m_covered.push_back({recordOffset, recordOffset + qint64(recordBytes)});
                    found = true;
                }
            }
        }
        if (!found)
            return false;
        m_endOffset = endOffset;
        m_covered.push_back({m_directoryStart, qMin(m_size, endOffset + endRecordBytes + le16(end + 20))});
        return true;
    }

    // The directory's records from where it starts to an end record, as
    // libarchive reads them, each entry's local header with them.
    bool readDirectory()
    {
        const qint64 length = m_endOffset - m_directoryStart;
        if (m_directoryStart < 0 || length < 0 || length > maxDirectoryBytes) {
            failed(QStringLiteral("Cannot account for the zip's central directory of %1 bytes").arg(length));
            return false;
        }
        QByteArray directory;
        if (!read(m_directoryStart, length, directory))
            return false;
        const qint64 correction = m_directoryStart - m_directoryOffset;
        const char* p = directory.constData();
        for (qint64 at = 0;;) {
            if (at == length && directory.size() == length)
                return true; // the end record follows the last record
            if (at + 4 > directory.size()) {
                failed(QStringLiteral("Could not read the zip's central directory"));
                return false;
            }
            if (signatureAt(p + at, "PK\x05\x06") || signatureAt(p + at, "PK\x06\x06"))
                return true;
            if (!signatureAt(p + at, "PK\x01\x02") || at + directoryRecordBytes > directory.size()) {
                failed(QStringLiteral("Could not read the zip's central directory at offset %1")
                           .arg(m_directoryStart + at));
                return false;
            }
            const char* record = p + at;
            const qint64 nameBytes = le16(record + 28);
            const qint64 extraBytes = le16(record + 30);
            const qint64 commentBytes = le16(record + 32);
            if (at + directoryRecordBytes + nameBytes + extraBytes > directory.size()) {
                failed(QStringLiteral("Could not read the zip's central directory at offset %1")
                           .arg(m_directoryStart + at));
                return false;
            }
            const quint32 packed = le32(record + 20);
            const quint32 unpacked = le32(record + 24);
            const quint32 local = le32(record + 42);
            quint64 packed64 = packed;
            quint64 unpacked64 = unpacked;
            quint64 local64 = local;
            zip64Values(record + directoryRecordBytes + nameBytes, extraBytes,
                        {{unpacked, &unpacked64}, {packed, &packed64}, {local, &local64}});
            if (++m_named > maxUnnamedHeaders) {
                failed(QStringLiteral("Cannot account for a zip of more than %1 entries").arg(maxUnnamedHeaders));
                return false;
            }
            if (!coverEntry(qint64(qMin(local64, quint64(m_size))) + correction, qMin(packed64, quint64(m_size))))
                return false;
            at += directoryRecordBytes + nameBytes + extraBytes + commentBytes;
        }
    }

    // The bytes of the entry whose local header the directory points at:
    // the header, the data the directory gives it and its descriptor. A
    // pointer to no local header covers only the header's bytes.
    bool coverEntry(qint64 offset, quint64 packed)
    {
        QByteArray header;
        if (!read(offset, localHeaderBytes, header))
            return false;
        if (header.size() < localHeaderBytes || !signatureAt(header.constData(), "PK\x03\x04")) {
            m_covered.push_back({offset, offset + localHeaderBytes});
            return true;
        }
        const char* h = header.constData();
        const qint64 nameBytes = le16(h + 26);
        const qint64 extraBytes = le16(h + 28);
        const qint64 data = offset + localHeaderBytes + nameBytes + extraBytes;
        // A reader of local headers takes the length the local header gives.
        if (!(le16(h + 6) & descriptorFollows) && le32(h + 18) != sizeInZip64)
            packed = qMin(packed, quint64(le32(h + 18)));
        qint64 end = qint64(qMin(quint64(m_size), quint64(data) + packed));
        if (le16(h + 6) & descriptorFollows) {
            QByteArray extra;
            if (!read(offset + localHeaderBytes + nameBytes, extraBytes, extra))
                return false;
            quint64 unused = 0;
            const bool zip64 = zip64Values(extra.constData(), extra.size(), {{sizeInZip64, &unused}});
            QByteArray signature;
            if (!read(end, 4, signature))
                return false;
            const bool marked = signature.size() == 4 && signatureAt(signature.constData(), "PK\x07\x08");
            end = qMin(m_size, end + (marked ? 4 : 0) + (zip64 ? 20 : 12));
        }
        m_covered.push_back({offset, qMax(end, data)});
        return true;
    }

    void mergeCovered()
    {
        std::sort(m_covered.begin(), m_covered.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
        std::vector<Span> merged;
        for (const Span& span : m_covered) {
            if (!merged.empty() && span.begin <= merged.back().end)
                merged.back().end = qMax(merged.back().end, span.end);
            else
                merged.push_back(span);
        }
        m_covered = std::move(merged);
    }

    bool covered(qint64 offset) const
    {
        const auto after = std::upper_bound(m_covered.begin(), m_covered.end(), offset,
                                            [](qint64 value, const Span& span) { return value < span.begin; });
        return after != m_covered.begin() && offset < std::prev(after)->end;
    }

    // Every local header signature outside the covered bytes, in blocks that
    // overlap by a header's length less one, so that each header lies whole
    // in one of them.
    void findUnnamed()
    {
        const qint64 step = scanBlockBytes - (localHeaderBytes - 1);
        // Past a header that gives its data's length, a signature inside
        // that data is the content of a stored member, not a header.
        qint64 skipUntil = 0;
        QByteArray block;
        for (qint64 start = 0; start < m_size; start += step) {
            if (!read(start, scanBlockBytes, block))
                return;
            const char* p = block.constData();
            const qint64 last = start + step >= m_size ? block.size() - 4 : step - 1;
            for (qint64 at = 0; at <= last; ++at) {
                const void* found = std::memchr(p + at, 'P', size_t(last - at + 1));
                if (!found)
                    break;
                at = static_cast<const char*>(found) - p;
                const qint64 offset = start + at;
                if (!signatureAt(p + at, "PK\x03\x04") || offset < skipUntil || covered(offset))
                    continue;
                if (at + localHeaderBytes > block.size())
                    continue;
                const char* h = p + at;
                const qint64 nameBytes = le16(h + 26);
                const qint64 extraBytes = le16(h + 28);
                if (!plausibleLocalHeader(h) || offset + localHeaderBytes + nameBytes + extraBytes > m_size)
                    continue;
                if (m_account.unnamed.size() >= maxUnnamedHeaders) {
                    failed(QStringLiteral("Cannot account for a zip of more than %1 local headers its central "
                                          "directory does not name")
                               .arg(maxUnnamedHeaders));
                    return;
                }
                m_account.unnamed.push_back(offset);
                if (!(le16(h + 6) & descriptorFollows))
                    skipUntil = offset + localHeaderBytes + nameBytes + extraBytes + qint64(le32(h + 18));
            }
        }
    }

    const int m_fd;
    const WorkLimit& m_limit;
    ZipAccount& m_account;
    qint64 m_size = 0;
    qint64 m_endOffset = 0;
    qint64 m_directoryOffset = 0;
    qint64 m_directoryStart = 0;
    quint64 m_named = 0;
    // The directory's own bytes and those of the entries it names.
    std::vector<Span> m_covered;
};

} // namespace

bool zipFollowsDirectory(ArchiveReader& reader)
{
    // A header may span blocks: the bytes of one short of it are carried.
    QByteArray carried;
    bool pastDirectory = false;
    bool found = false;
    const bool drained = reader.drainRest([&](const char* data, size_t size) {
        carried.append(data, qsizetype(size));
        const char* p = carried.constData();
        const qsizetype last = carried.size() - localHeaderBytes;
        qsizetype at = 0;
        for (; at <= last && !found; ++at) {
            const void* next = std::memchr(p + at, 'P', size_t(last - at + 1));
            if (!next) {
                at = last + 1;
                break;
            }
            at = static_cast<const char*>(next) - p;
            pastDirectory = pastDirectory || signatureAt(p + at, "PK\x01\x02");
            found = pastDirectory && plausibleLocalHeader(p + at);
        }
        carried.remove(0, qMax(qsizetype(0), qMin(at, carried.size())));
        return !found;
    });
    return drained && found;
}

ZipAccount accountZip(int fd, const WorkLimit& limit)
{
    ZipAccount account;
    Accounting(fd, limit, account).run();
    if (!account.error.isEmpty())
        account.unnamed.clear();
    return account;
}

} // namespace tesk::ekm
