#include "common/foundation/util/totpgenerator.h"

#include "common/foundation/exception.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

namespace tesk {

namespace Internal {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int TOTP_DIGITS = 6;
constexpr qint64 TOTP_STEP_SECONDS = 30;
constexpr std::size_t SHA256_BLOCK_SIZE = 64;

Bytes genSHA256(const Bytes& data)
{
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw Exception(QStringLiteral("SHA-256 digest failed"), 0);
    digest.resize(length);
    return digest;
}

// HMAC (RFC 2104) over any hash, truncated to a decimal code (RFC 4226).
std::string genHotp(Bytes key, const Bytes& message, int digits, const std::function<Bytes(const Bytes&)>& hash,
                    std::size_t blockSize)
{
    if (key.size() > blockSize)
        key = hash(key);
    key.resize(blockSize, 0);

    Bytes inner;
    inner.reserve(blockSize + message.size());
    for (const std::uint8_t byte : key)
        inner.push_back(byte ^ 0x36);
    inner.insert(inner.end(), message.cbegin(), message.cend());
    const Bytes innerDigest = hash(inner);

    Bytes outer;
    outer.reserve(blockSize + innerDigest.size());
    for (const std::uint8_t byte : key)
        outer.push_back(byte ^ 0x5c);
    outer.insert(outer.end(), innerDigest.cbegin(), innerDigest.cend());
    const Bytes hmac = hash(outer);

    const std::size_t offset = hmac.back() & 0x0f;
    const std::uint32_t truncated = ((std::uint32_t(hmac[offset]) << 24) | (std::uint32_t(hmac[offset + 1]) << 16)
                                     | (std::uint32_t(hmac[offset + 2]) << 8) | std::uint32_t(hmac[offset + 3]))
                                    & 0x7fffffff;
    std::uint32_t modulus = 1;
    for (int i = 0; i < digits; ++i)
        modulus *= 10;
    std::string code = std::to_string(truncated % modulus);
    code.insert(0, digits - code.size(), '0');
    return code;
}

Bytes decodeBase32(const std::string& text)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    Bytes bytes;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char character : text) {
        if (character == ' ')
            continue;
        const char upper = (character >= 'a' && character <= 'z') ? char(character - 'a' + 'A') : character;
        const char* const found = std::char_traits<char>::find(alphabet, 32, upper);
        if (!found)
            throw std::domain_error("Invalid Base32 string");
        buffer = (buffer << 5) | std::uint32_t(found - alphabet);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(std::uint8_t(buffer >> bits));
            buffer &= (1u << bits) - 1;
        }
    }
    return bytes;
}

Bytes counterBytes(qint64 unixSeconds)
{
    // Floor division: the step of a time before the epoch is negative too.
    qint64 step = unixSeconds / TOTP_STEP_SECONDS;
    if (unixSeconds % TOTP_STEP_SECONDS < 0)
        --step;
    const auto counter = static_cast<std::uint64_t>(step);
    Bytes bytes(8);
    for (int i = 7; i >= 0; --i)
        bytes[std::size_t(i)] = std::uint8_t(counter >> (8 * (7 - i)));
    return bytes;
}

std::string readSharedKey(const QString& keyFilePath)
{
    QFile file(keyFilePath);
    const auto failure = [&] {
        return Exception(
            QStringLiteral("Could not read the one-time code key file %1: %2").arg(keyFilePath, file.errorString()), 0);
    };
    if (!file.open(QIODevice::ReadOnly))
        throw failure();
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw failure();
    const QByteArray key = content.trimmed();
    // An empty key would make every code computable by anyone.
    if (key.isEmpty())
        throw Exception(QStringLiteral("The one-time code key file %1 holds no key").arg(keyFilePath), 0);
    return key.toStdString();
}

} // namespace
} // namespace Internal

std::string TotpGenerator::generateTotp(const QString& keyFilePath)
{
    return generateTotpAt(keyFilePath, QDateTime::currentSecsSinceEpoch());
}

std::string TotpGenerator::generateTotpAt(const QString& keyFilePath, qint64 unixSeconds)
{
    return generateTotp(Internal::readSharedKey(keyFilePath), unixSeconds);
}

std::string TotpGenerator::generateTotp(const std::string& base32Key, qint64 unixSeconds)
{
    return Internal::genHotp(Internal::decodeBase32(base32Key), Internal::counterBytes(unixSeconds),
                             Internal::TOTP_DIGITS, Internal::genSHA256, Internal::SHA256_BLOCK_SIZE);
}

} // namespace tesk
