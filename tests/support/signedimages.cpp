#include "signedimages.h"

#include "x509extension.h"

#include "common/sign/opensslholders.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStringList>
#include <QtCore/QtEndian>

#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <stdexcept>

namespace testsupport {

namespace {

using namespace tesk::openssl;

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(what);
}

template<typename T>
void put(QByteArray& bytes, int offset, T value)
{
    qToLittleEndian(value, bytes.data() + offset);
}

QByteArray memoryOf(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

EvpPkeyHolder readKey(const QByteArray& pem)
{
    const BioHolder bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    EvpPkeyHolder key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "key PEM");
    return key;
}

X509Holder readCertificate(const QByteArray& pem)
{
    const BioHolder bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    X509Holder certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(certificate != nullptr, "certificate PEM");
    return certificate;
}

// The common name as a UTF-8 string of any length (the length-checked
// entry functions refuse names over 64 characters).
void setName(X509_NAME* name, const QByteArray& commonName)
{
    X509_NAME_add_entry_by_NID(name, NID_organizationName, V_ASN1_UTF8STRING,
                               reinterpret_cast<const unsigned char*>("Quillon Tests"), -1, -1, 0);
    X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                               reinterpret_cast<const unsigned char*>(commonName.constData()), int(commonName.size()),
                               -1, 0);
}

// Self-signed when there is no issuer; an authority when asked.
CodeSigner makeSigner(const QByteArray& commonName, long serial, const CodeSigner* issuer, bool authority,
                      const CertificateUsage& usage = {})
{
    const EvpPkeyHolder key(EVP_RSA_gen(2048));
    check(key != nullptr, "key generation");
    const X509Holder certificate(X509_new());
    X509* const cert = certificate.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key.get());
    setName(X509_get_subject_name(cert), commonName);

    X509Holder issuerCertificate;
    EvpPkeyHolder issuerKey;
    if (issuer) {
        issuerCertificate = readCertificate(issuer->certificatePem);
        issuerKey = readKey(issuer->keyPem);
    }
    X509* const signerCert = issuer ? issuerCertificate.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signerCert));
    addX509Extension(cert, signerCert, NID_subject_key_identifier, "hash");
    if (authority) {
        addX509Extension(cert, signerCert, NID_basic_constraints, "critical,CA:TRUE");
        addX509Extension(cert, signerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        if (issuer)
            addX509Extension(cert, signerCert, NID_authority_key_identifier, "keyid");
        addX509Extension(cert, signerCert, NID_basic_constraints, "critical,CA:FALSE");
        if (usage.keyUsage)
            addX509Extension(cert, signerCert, NID_key_usage, usage.keyUsage);
        if (usage.extendedKeyUsage)
            addX509Extension(cert, signerCert, NID_ext_key_usage, usage.extendedKeyUsage);
    }
    check(X509_sign(cert, issuer ? issuerKey.get() : key.get(), EVP_sha256()) > 0, "certificate signature");

    const BioHolder certificatePem(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(certificatePem.get(), cert) == 1, "certificate PEM");
    const BioHolder keyPem(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    return {memoryOf(certificatePem.get()), memoryOf(keyPem.get())};
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    check(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size(), "test file");
}

} // namespace

QByteArray makePeImage(PeFormat format, quint16 machine)
{
    const bool plus = format == PeFormat::Pe32Plus;
    const int optionalSize = plus ? 0xF0 : 0xE0;
    QByteArray image(0x400, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    put<quint32>(image, 0x3C, PE_HEADER_OFFSET);
    image.replace(PE_HEADER_OFFSET, 4, QByteArray("PE\0\0", 4));
    const int coff = PE_HEADER_OFFSET + 4;
    put<quint16>(image, coff, machine);
    put<quint16>(image, coff + 2, 1); // sections
    put<quint16>(image, coff + 16, quint16(optionalSize));
    put<quint16>(image, coff + 18, plus ? 0x0022 : 0x0102); // executable, large-address or 32-bit

    const int opt = OPTIONAL_HEADER_OFFSET;
    put<quint16>(image, opt, plus ? 0x20B : 0x10B);
    image[opt + 2] = 14; // linker version
    put<quint32>(image, opt + 4, 0x200);     // size of code
    put<quint32>(image, opt + 16, 0x1000);   // entry point
    put<quint32>(image, opt + 20, 0x1000);   // base of code
    if (plus)
        put<quint64>(image, opt + 24, 0x140000000ULL);
    else
        put<quint32>(image, opt + 28, 0x400000);
    put<quint32>(image, opt + 32, 0x1000); // section alignment
    put<quint32>(image, opt + 36, 0x200);  // file alignment
    put<quint16>(image, opt + 40, 6);      // operating system version
    put<quint16>(image, opt + 48, 6);      // subsystem version
    put<quint32>(image, opt + 56, 0x2000); // size of image
    put<quint32>(image, opt + 60, 0x200);  // size of headers
    put<quint16>(image, opt + 68, 3);      // console subsystem
    if (plus) {
        put<quint64>(image, opt + 72, 0x100000);
        put<quint64>(image, opt + 80, 0x1000);
        put<quint64>(image, opt + 88, 0x100000);
        put<quint64>(image, opt + 96, 0x1000);
        put<quint32>(image, opt + 108, 16);
    } else {
        put<quint32>(image, opt + 72, 0x100000);
        put<quint32>(image, opt + 76, 0x1000);
        put<quint32>(image, opt + 80, 0x100000);
        put<quint32>(image, opt + 84, 0x1000);
        put<quint32>(image, opt + 92, 16);
    }

    const int section = opt + optionalSize;
    image.replace(section, 5, ".text");
    put<quint32>(image, section + 8, 0x200);       // virtual size
    put<quint32>(image, section + 12, 0x1000);     // virtual address
    put<quint32>(image, section + 16, 0x200);      // size of raw data
    put<quint32>(image, section + 20, SECTION_OFFSET);
    put<quint32>(image, section + 36, 0x60000020); // code, execute, read

    image[SECTION_OFFSET] = char(0xC3); // ret
    for (int i = SECTION_OFFSET + 1; i < image.size(); ++i)
        image[i] = char(i * 7);
    return image;
}

QByteArray withCertificate(QByteArray image, PeFormat format, const QByteArray& blob, qint64 dwLength)
{
    QByteArray entry(8, '\0');
    put<quint32>(entry, 0, quint32(dwLength < 0 ? 8 + blob.size() : dwLength));
    put<quint16>(entry, 4, 0x0200); // revision 2
    put<quint16>(entry, 6, 0x0002); // PKCS#7 SignedData
    entry += blob;
    while (entry.size() % 8)
        entry += '\0';
    const int entryOffset = certificateEntryOffset(format);
    put<quint32>(image, entryOffset, quint32(image.size()));
    put<quint32>(image, entryOffset + 4, quint32(entry.size()));
    return image + entry;
}

CodeSigningPki::CodeSigningPki()
    : m_authority(makeSigner("Quillon Test Code CA", 1, nullptr, true))
{
}

CodeSigner CodeSigningPki::selfSigned(const QByteArray& commonName, long serial) const
{
    return makeSigner(commonName, serial, nullptr, false);
}

CodeSigner CodeSigningPki::issued(const QByteArray& commonName, long serial, const CertificateUsage& usage) const
{
    return makeSigner(commonName, serial, &m_authority, false, usage);
}

QByteArray signedData(const CodeSigner& signer, const QByteArray& data)
{
    const X509Holder certificate = readCertificate(signer.certificatePem);
    const EvpPkeyHolder key = readKey(signer.keyPem);
    const BioHolder content(BIO_new_mem_buf(data.constData(), int(data.size())));
    const Pkcs7Holder pkcs7(PKCS7_sign(certificate.get(), key.get(), nullptr, content.get(), PKCS7_BINARY));
    check(pkcs7 != nullptr, "PKCS#7 signature");
    const BioHolder der(BIO_new(BIO_s_mem()));
    check(i2d_PKCS7_bio(der.get(), pkcs7.get()) == 1, "PKCS#7 DER");
    return memoryOf(der.get());
}

QString signImage(const QString& in, const QString& out, const CodeSigner& signer, const char* digest, bool nest,
                  const QString& folder)
{
    const QDir dir(folder);
    const QString certificate = dir.filePath(QStringLiteral("signer.pem"));
    const QString key = dir.filePath(QStringLiteral("signer.key"));
    writeFile(certificate, signer.certificatePem);
    writeFile(key, signer.keyPem);
    QFile::remove(out);
    QStringList arguments{QStringLiteral("sign")};
    if (nest)
        arguments << QStringLiteral("-nest");
    arguments << QStringLiteral("-certs") << certificate << QStringLiteral("-key") << key << QStringLiteral("-h")
              << QString::fromLatin1(digest) << QStringLiteral("-in") << in << QStringLiteral("-out") << out;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("osslsigncode"), arguments);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return QStringLiteral("osslsigncode did not finish: ") + process.errorString();
    }
    const QString output = QString::fromLocal8Bit(process.readAll());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 || !QFile::exists(out))
        return output.isEmpty() ? QStringLiteral("osslsigncode failed") : output;
    return {};
}

} // namespace testsupport
