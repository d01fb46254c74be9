/*
 * Turns text, devices and files into hexadecimal digests, and checks and compares digests.
 * hashFile and the QFile overload both end in the read loop of the general hashDevice, so they
 * share its chunking and its exceptions, while hashString digests its bytes in one call.
 */
#include "common/foundation/util/hashutils.h"

#include "common/foundation/exception.h"

#include <QtCore/QFile>
#include <QtCore/QIODevice>
#include <QtCore/QList>
#include <QtCore/QRegularExpression>

#include <openssl/crypto.h>

namespace tesk {

namespace {

const QList<QRegularExpression> HASH_REGEXES{
    QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")),
    QRegularExpression(QStringLiteral("^[0-9a-f]{40}$")),
    QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")),
};

// Large enough to keep the read calls few on multi-gigabyte files, small
// enough to stay off the heap allocator's slow path.
constexpr qint64 HASH_CHUNK_SIZE = 256 * 1024;

} // namespace

QString hashString(const QString& text, QCryptographicHash::Algorithm algorithm)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), algorithm).toHex());
}

QString hashDevice(QIODevice* device, const QString& name, QCryptographicHash::Algorithm algorithm)
{
    if (!device->open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("File could not be open:") + name, 0);

    QCryptographicHash hash(algorithm);
    QByteArray chunk(HASH_CHUNK_SIZE, Qt::Uninitialized);
    for (;;) {
        const qint64 read = device->read(chunk.data(), chunk.size());
        // An error must not pass for the end of the data, or the digest of a part would be
        // returned as that of the whole.
        if (read < 0)
            throw Exception(QStringLiteral("Hash could not be calculated for file:") + name, 0);
        if (read == 0)
            break;
        // Only the bytes just read count: 300 KiB arrive from a plain file as 262144 and then
        // 45056, and the rest of the chunk is stale.
        hash.addData(QByteArrayView(chunk.constData(), read));
    }
    device->close();
    return QString::fromLatin1(hash.result().toHex());
}

QString hashDevice(QFile* file, QCryptographicHash::Algorithm algorithm)
{
    return hashDevice(file, file->fileName(), algorithm);
}

QString hashFile(const QString& path, QCryptographicHash::Algorithm algorithm)
{
    QFile file(path);
    // If this throws, the destructor of the local QFile still closes the file.
    return hashDevice(&file, path, algorithm);
}

bool isValidHash(const QString& text)
{
    const QString lowered = text.toLower();
    for (const QRegularExpression& pattern : HASH_REGEXES) {
        if (pattern.match(lowered).hasMatch())
            return true;
    }
    return false;
}

bool equalInConstantTime(const QByteArray& a, const QByteArray& b)
{
    // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both arrays.
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

} // namespace tesk
