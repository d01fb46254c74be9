#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

// Executable images and code-signing keys made at test time: a minimal PE32
// or PE32+ image, certificates of a test authority, signatures made by the
// osslsigncode command.
namespace testsupport {

enum class PeFormat { Pe32, Pe32Plus };

inline constexpr quint16 MACHINE_I386 = 0x014C;
inline constexpr quint16 MACHINE_AMD64 = 0x8664;
inline constexpr quint16 MACHINE_ARMNT = 0x01C4;

// Offsets in the images makePeImage() writes.
inline constexpr int PE_HEADER_OFFSET = 0x40;
inline constexpr int OPTIONAL_HEADER_OFFSET = PE_HEADER_OFFSET + 4 + 20;
// The certificate table's directory entry.
inline int certificateEntryOffset(PeFormat format)
{
    return OPTIONAL_HEADER_OFFSET + (format == PeFormat::Pe32 ? 128 : 144);
}
// The image's one section: 512 bytes of code and filler.
inline constexpr int SECTION_OFFSET = 0x200;

// A valid image with headers and one section, 1,024 bytes, unsigned.
QByteArray makePeImage(PeFormat format, quint16 machine);
// The image with a certificate table of one WIN_CERTIFICATE entry that holds
// the blob (dwLength = 8 + its size, unless given), appended at the end.
QByteArray withCertificate(QByteArray image, PeFormat format, const QByteArray& blob, qint64 dwLength = -1);

struct CodeSigner
{
    QByteArray certificatePem;
    QByteArray keyPem;
};

// The usage extensions of a signer's certificate, in OpenSSL's
// configuration syntax; a null one is left out.
struct CertificateUsage
{
    const char* keyUsage = "critical,digitalSignature";
    const char* extendedKeyUsage = "codeSigning";
};

// A test certificate authority ("Quillon Test Code CA") and the signers it
// or nobody issues; RSA keys of 2,048 bits, X.509 version 3.
class CodeSigningPki
{
public:
    CodeSigningPki();
    QByteArray authorityPem() const { return m_authority.certificatePem; }
    // Self-signed, with the common name (any length) and serial.
    CodeSigner selfSigned(const QByteArray& commonName, long serial) const;
    // Issued by the authority, for code signing unless the usage says otherwise.
    CodeSigner issued(const QByteArray& commonName, long serial, const CertificateUsage& usage = {}) const;

private:
    CodeSigner m_authority;
};

// A DER PKCS#7 SignedData over data with SHA-256, carrying the signer's
// certificate.
QByteArray signedData(const CodeSigner& signer, const QByteArray& data);

// Signs the image file in with osslsigncode into out with the digest
// ("sha1", "sha256"); nest adds the signature to the existing one. The
// signer's files are written into folder. Empty on success, else what the
// command said.
QString signImage(const QString& in, const QString& out, const CodeSigner& signer, const char* digest, bool nest,
                  const QString& folder);

} // namespace testsupport
