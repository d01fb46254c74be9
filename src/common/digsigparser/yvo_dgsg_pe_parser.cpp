/*
 * Finds the certificate table of a PE image and computes the digest an Authenticode signature
 * signs. Both methods open the file themselves and start with readLayout(), which follows the
 * offsets from the DOS header to the certificate directory entry. _getCertData() returns the
 * content of the first table entry; _imageDigest() hashes what precedes the table, leaving out the
 * fields that signing itself changes. They share no state, so a file that changes between the
 * calls is read as it is then.
 */
#include "common/digsigparser/yvo_dgsg_pe_parser.h"

#include "common/sign/opensslholders.h"

#include <QtCore/QFile>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <vector>

namespace {

constexpr std::streamoff PE_OFFSET_FIELD = 0x3C;
// The bytes "PE" and two zeros, read as a little-endian number.
constexpr quint32 PE_SIGNATURE = 0x4550;
constexpr std::streamoff COFF_HEADER_SIZE = 20;
constexpr quint16 PE32_MAGIC = 0x10B;
constexpr quint16 PE32_PLUS_MAGIC = 0x20B;
// Offsets in the optional header.
constexpr std::streamoff CHECKSUM_OFFSET = 64;
// The directory count is followed by entries of 8 bytes each, so the entry with index 4 lies 4 + 4
// * 8 = 36 bytes behind the count: 92 + 36 = 128 and 108 + 36 = 144.
constexpr std::streamoff PE32_RVA_COUNT_OFFSET = 92;
constexpr std::streamoff PE32_PLUS_RVA_COUNT_OFFSET = 108;
constexpr std::streamoff PE32_CERT_ENTRY_OFFSET = 128;
constexpr std::streamoff PE32_PLUS_CERT_ENTRY_OFFSET = 144;
constexpr quint32 CERTIFICATE_TABLE_DIRECTORY = 4;
// dwLength, wRevision and wCertificateType of a WIN_CERTIFICATE.
constexpr quint32 WIN_CERTIFICATE_HEADER_SIZE = 8;

// Puts the bytes together lowest first, so the result does not depend on the host's byte order: 0B
// 02 gives 0x020B. On a short read value is left as it was.
template<typename T>
bool readLittleEndian(std::istream& in, T& value)
{
    std::array<unsigned char, sizeof(T)> bytes{};
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    if (in.fail() || in.bad())
        return false;
    value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value = T(value | (T(bytes[i]) << (8 * i)));
    return true;
}

// Leaves the stream just behind the value; readLayout() and _getCertData() rely on that to go on
// with the next field.
bool readAt(std::istream& in, std::streamoff offset, quint32& value)
{
    in.seekg(offset, std::ios::beg);
    return readLittleEndian(in, value);
}

// Where the headers place the fields the signature concerns.
struct PeLayout
{
    std::streamoff checksumField = 0;
    std::streamoff certificateEntry = 0;
    quint32 tableOffset = 0;
    quint32 tableSize = 0;
};

// 0, or -2 (no PE signature) or -3 (headers end early, an unknown optional
// header, or no certificate table).
qint16 readLayout(std::istream& in, PeLayout& layout)
{
    quint32 peOffset = 0;
    quint32 signature = 0;
    if (!readAt(in, PE_OFFSET_FIELD, peOffset) || !readAt(in, peOffset, signature) || signature != PE_SIGNATURE)
        return yvodgsg::NOT_PE;
    quint16 machine = 0;
    if (!readLittleEndian(in, machine))
        return yvodgsg::MALFORMED;
    // The optional header's magic, not the machine, tells PE32 from PE32+.
    const std::streamoff optionalHeader = std::streamoff(peOffset) + 4 + COFF_HEADER_SIZE;
    in.seekg(optionalHeader, std::ios::beg);
    quint16 magic = 0;
    if (!readLittleEndian(in, magic) || (magic != PE32_MAGIC && magic != PE32_PLUS_MAGIC))
        return yvodgsg::MALFORMED;
    const bool plus = magic == PE32_PLUS_MAGIC;
    quint32 directories = 0;
    // A count of 4 covers only the indexes 0 to 3, so the certificate entry exists from a count of
    // 5 on.
    if (!readAt(in, optionalHeader + (plus ? PE32_PLUS_RVA_COUNT_OFFSET : PE32_RVA_COUNT_OFFSET), directories)
        || directories <= CERTIFICATE_TABLE_DIRECTORY)
        return yvodgsg::MALFORMED;
    layout.checksumField = optionalHeader + CHECKSUM_OFFSET;
    layout.certificateEntry = optionalHeader + (plus ? PE32_PLUS_CERT_ENTRY_OFFSET : PE32_CERT_ENTRY_OFFSET);
    // Unlike the other directories, this one holds a file offset and not a virtual address, so it
    // can be used for seeking as it is.
    if (!readAt(in, layout.certificateEntry, layout.tableOffset) || !readLittleEndian(in, layout.tableSize))
        return yvodgsg::MALFORMED;
    // An empty entry: the image is not signed.
    if (layout.tableOffset == 0 || layout.tableSize == 0)
        return yvodgsg::MALFORMED;
    return yvodgsg::SUCCESS;
}

// Leaves the stream at its end with its error flags cleared, so callers have to seek before they
// read again.
std::streamoff streamSize(std::istream& in)
{
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.clear();
    return size;
}

} // namespace

YvoDgsgPeParser::YvoDgsgPeParser() = default;

YvoDgsgPeParser::~YvoDgsgPeParser() = default;

int YvoDgsgPeParser::_getCertData(const QString& path, const unsigned long long& fileSize, QByteArray& blob)
{
    std::ifstream in(QFile::encodeName(path).toStdString(), std::ios::binary);
    if (!in.is_open())
        return yvodgsg::CANNOT_OPEN;
    PeLayout layout;
    const qint16 walked = readLayout(in, layout);
    if (walked != yvodgsg::SUCCESS)
        return walked;

    quint32 entryLength = 0;
    if (!readAt(in, layout.tableOffset, entryLength))
        return yvodgsg::MALFORMED;
    // The subtraction is unsigned and may wrap: an entry length of 4 gives 0xFFFFFFFC, which
    // becomes -4 and is rejected below. Lengths too large for a qint32 turn negative and are
    // rejected too.
    const auto length = static_cast<qint32>(entryLength - WIN_CERTIFICATE_HEADER_SIZE);
    if (length <= 0)
        return yvodgsg::MALFORMED;
    // wRevision and wCertificateType are not examined.
    in.seekg(4, std::ios::cur);
    // Now 8 bytes into the entry, at the first byte of the blob.
    const std::streamoff position = in.tellg();
    if (position < 0)
        return yvodgsg::MALFORMED;
    const auto end = static_cast<unsigned long long>(position) + static_cast<unsigned long long>(length);
    // A size larger than the file must not make us allocate what no read
    // can fill.
    if (end > fileSize || std::streamoff(end) > streamSize(in))
        return yvodgsg::MALFORMED;
    // Needed because streamSize() has moved the stream to the end.
    in.seekg(position, std::ios::beg);
    blob.resize(length);
    in.read(blob.data(), length);
    if (in.gcount() != length) {
        blob.clear();
        return yvodgsg::MALFORMED;
    }
    return length;
}

bool YvoDgsgPeParser::_imageDigest(const QString& path, const EVP_MD* md, QByteArray& digest, QString& error)
{
    std::ifstream in(QFile::encodeName(path).toStdString(), std::ios::binary);
    if (!in.is_open()) {
        error = QStringLiteral("the file cannot be opened");
        return false;
    }
    PeLayout layout;
    if (readLayout(in, layout) != yvodgsg::SUCCESS) {
        error = QStringLiteral("the image's headers cannot be read");
        return false;
    }
    // Added in the wide type, as the sum of two 32-bit fields could wrap. Bytes behind the table
    // would not be hashed, so the table has to reach exactly to the end of the file.
    const std::streamoff tableEnd = std::streamoff(layout.tableOffset) + layout.tableSize;
    if (tableEnd != streamSize(in)) {
        error = QStringLiteral("the certificate table does not end the file");
        return false;
    }
    const std::streamoff tableOffset = layout.tableOffset;
    // Keeps the last range below from having a negative length.
    if (layout.certificateEntry + 8 > tableOffset) {
        error = QStringLiteral("the certificate table overlaps the headers");
        return false;
    }

    const tesk::openssl::EvpMdCtxHolder context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) {
        error = QStringLiteral("the digest cannot be started");
        return false;
    }
    // The gaps are the 4-byte checksum and the 8-byte certificate entry. For a PE32+ image with
    // its PE signature at 128, the optional header starts at 152, the checksum at 216 and the
    // entry at 296, so the ranges are 0 to 216, 220 to 296, and 304 to the table.
    const std::pair<std::streamoff, std::streamoff> ranges[] = {
        {0, layout.checksumField},
        {layout.checksumField + 4, layout.certificateEntry},
        {layout.certificateEntry + 8, tableOffset},
    };
    std::vector<char> buffer(64 * 1024);
    for (const auto& [from, to] : ranges) {
        in.seekg(from, std::ios::beg);
        for (std::streamoff left = to - from; left > 0;) {
            const std::streamsize chunk = std::min<std::streamoff>(left, std::streamoff(buffer.size()));
            in.read(buffer.data(), chunk);
            // A short read means the file ended before the range did; it fails instead of giving
            // the digest of fewer bytes.
            if (in.gcount() != chunk || EVP_DigestUpdate(context.get(), buffer.data(), std::size_t(chunk)) != 1) {
                error = QStringLiteral("the file cannot be read");
                return false;
            }
            left -= chunk;
        }
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), out, &size) != 1) {
        error = QStringLiteral("the digest cannot be finished");
        return false;
    }
    digest = QByteArray(reinterpret_cast<const char*>(out), int(size));
    return true;
}
