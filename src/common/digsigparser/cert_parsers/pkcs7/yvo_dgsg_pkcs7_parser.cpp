/*
 * Decodes a DER PKCS#7 blob, lists its signers and decides for each one whether its signature
 * verifies for the file. parse() must come first: it fills m_pkcs7, and both reporting methods
 * give empty lists while that is null. Both walk the list from collectSignatures() and skip
 * structures for which getDetails() has no record, so entry i of one result describes the same
 * signer as entry i of the other. verifySigners() hands each remaining structure to
 * checkSignature(), which compares the file digest, verifies the signature over its content, then
 * checks the certificate chain, and stops at the first failure with its reason as text.
 */
#include "common/digsigparser/cert_parsers/pkcs7/yvo_dgsg_pkcs7_parser.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <vector>

using namespace tesk::openssl;

namespace {

// SIGNER_INFOS is the key of the whole list in the caller's map; the names from VENDOR_NAME to
// DIGEST_ENCRYPTION_ALGORITHM are the keys inside each record of that list.
const QString SIGNER_INFOS = QStringLiteral("signer_infos");
const QString VENDOR_NAME = QStringLiteral("vendor_name");
const QString ISSUER = QStringLiteral("issuer");
const QString SERIAL_NUMBER = QStringLiteral("serial_number");
const QString VERSION = QStringLiteral("version");
const QString DIGEST_ALGORITHM = QStringLiteral("digest_algorithm");
const QString DIGEST_ENCRYPTION_ALGORITHM = QStringLiteral("digest_encryption_algorithm");
const QString NOT_AVAILABLE = QStringLiteral("n/a");
const QString NOT_FOR_CODE_SIGNING = QStringLiteral("the signer's certificate was not issued for code signing");

// The unauthenticated attribute that carries a nested signature, and the
// content type of the Authenticode data a signature signs.
const char* const NESTED_SIGNATURE_OID = "1.3.6.1.4.1.311.2.4.1";
const char* const SPC_INDIRECT_DATA_OID = "1.3.6.1.4.1.311.2.1.4";

// A name's buffer holds at most this many bytes and the terminating zero.
constexpr int NAME_BUFFER_SIZE = 256;

QString dottedOid(const ASN1_OBJECT* object)
{
    char buffer[256] = {};
    // The final 1 asks for the numeric form even when OpenSSL knows a name for the object; the
    // comparisons with the dotted constants above depend on it.
    OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    return QString::fromLatin1(buffer);
}

// A missing algorithm and one OpenSSL does not know both give "n/a"; a known one gives OpenSSL's
// long name, such as "sha256".
QString algorithmName(const X509_ALGOR* algorithm)
{
    const ASN1_OBJECT* object = nullptr;
    if (algorithm)
        X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    const int nid = object ? OBJ_obj2nid(object) : NID_undef;
    if (nid == NID_undef)
        return NOT_AVAILABLE;
    const char* name = OBJ_nid2ln(nid);
    return name ? QString::fromLatin1(name) : QString();
}

QString commonName(const X509_NAME* name)
{
    // Zeroed, so that a null name or one without a common name reads as an empty string.
    char buffer[NAME_BUFFER_SIZE] = {};
    if (name)
        X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(name), NID_commonName, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

PKCS7_SIGNER_INFO* firstSignerInfo(PKCS7* pkcs7)
{
    // The type has to be tested before d.sign is read: d is a union, and only a signed structure
    // has its sign member set.
    if (!pkcs7 || !PKCS7_type_is_signed(pkcs7) || !pkcs7->d.sign)
        return nullptr;
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(pkcs7);
    return infos && sk_PKCS7_SIGNER_INFO_num(infos) > 0 ? sk_PKCS7_SIGNER_INFO_value(infos, 0) : nullptr;
}

// The certificate of the first signer; null when the structure names none
// that it carries.
X509* signerCertificate(PKCS7* pkcs7)
{
    if (!firstSignerInfo(pkcs7))
        return nullptr;
    // The call returns a new stack, but the certificates in it still belong to pkcs7. The
    // certificate returned here therefore outlives the stack and must not be freed or used after
    // pkcs7 is gone.
    const X509StackView signers(PKCS7_get0_signers(pkcs7, nullptr, 0));
    ERR_clear_error();
    return signers && sk_X509_num(signers.get()) > 0 ? sk_X509_value(signers.get(), 0) : nullptr;
}

// The record of the structure's signer; empty when it has no signer info or
// no signer certificate.
QVariantMap getDetails(PKCS7* pkcs7)
{
    PKCS7_SIGNER_INFO* info = firstSignerInfo(pkcs7);
    X509* certificate = signerCertificate(pkcs7);
    if (!info || !certificate)
        return {};
    QString serial;
    // The serial number becomes upper-case hex in whole bytes, so 10 reads "0A". It stays empty
    // when a conversion fails, and the record is still returned.
    const BignumHolder number(ASN1_INTEGER_to_BN(X509_get_serialNumber(certificate), nullptr));
    if (number) {
        const OpensslString hex(BN_bn2hex(number.get()));
        if (hex)
            serial = QString::fromLatin1(hex.get());
    }
    // X509_get_version() counts from zero, so an X.509 v3 certificate is recorded as "2". The two
    // algorithms come from the signer info, not from the certificate.
    return {{VENDOR_NAME, commonName(X509_get_subject_name(certificate))},
            {ISSUER, commonName(X509_get_issuer_name(certificate))},
            {SERIAL_NUMBER, serial},
            {VERSION, QString::number(X509_get_version(certificate))},
            {DIGEST_ALGORITHM, algorithmName(info->digest_alg)},
            {DIGEST_ENCRYPTION_ALGORITHM, algorithmName(info->digest_enc_alg)}};
}

// The primary structure and the nested signatures of its first signer
// (those of the first nested-signature attribute that decode), in the order
// they are stored. The nested ones are owned by the list.
struct Signatures
{
    // Plain pointers that own nothing: the first belongs to the caller, the others to the nested
    // list below. They are valid only while both the primary structure and this object live.
    std::vector<PKCS7*> all;
    std::vector<Pkcs7Holder> nested;
};

// Goes one level deep: signatures nested inside a nested one are not followed. For an attribute
// with two values of which only the first decodes, the result is the primary and that first one. A
// primary without signer info is still returned, alone.
Signatures collectSignatures(PKCS7* primary)
{
    Signatures signatures;
    signatures.all.push_back(primary);
    PKCS7_SIGNER_INFO* info = firstSignerInfo(primary);
    if (!info)
        return signatures;
    const int count = X509at_get_attr_count(info->unauth_attr);
    for (int i = 0; i < count; ++i) {
        X509_ATTRIBUTE* attribute = X509at_get_attr(info->unauth_attr, i);
        const ASN1_OBJECT* object = attribute ? X509_ATTRIBUTE_get0_object(attribute) : nullptr;
        if (!object || dottedOid(object) != QLatin1String(NESTED_SIGNATURE_OID))
            continue;
        const int values = X509_ATTRIBUTE_count(attribute);
        for (int v = 0; v < values; ++v) {
            // Asking for V_ASN1_SEQUENCE gives null for a value of another type, which is then
            // skipped instead of being read as DER.
            const auto* sequence =
                static_cast<const ASN1_STRING*>(X509_ATTRIBUTE_get0_data(attribute, v, V_ASN1_SEQUENCE, nullptr));
            if (!sequence)
                continue;
            const unsigned char* der = ASN1_STRING_get0_data(sequence);
            Pkcs7Holder nested(d2i_PKCS7(nullptr, &der, ASN1_STRING_length(sequence)));
            if (!nested)
                continue;
            // The raw pointer has to be taken first, because the next line gives the holder away.
            signatures.all.push_back(nested.get());
            signatures.nested.push_back(std::move(nested));
        }
        // Later attributes with the same OID are not read, even when no value of this one decoded.
        break;
    }
    // Values that did not decode leave errors in the queue, which openSslReason() could later
    // report for an unrelated failure.
    ERR_clear_error();
    return signatures;
}

// The latest OpenSSL error as text, and the queue emptied.
QString openSslReason()
{
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    return reason ? QString::fromLatin1(reason) : QStringLiteral("unknown error");
}

// The signed content of an Authenticode signature: the SpcIndirectDataContent
// without its own tag and length (which is what the signature's message
// digest covers), and the algorithm and digest of the file it names.
struct IndirectData
{
    // Points into the PKCS7 structure it was read from, so it must not be used after that
    // structure is freed; fileDigest below is a copy.
    const unsigned char* content = nullptr;
    long contentLength = 0;
    const EVP_MD* md = nullptr;
    QByteArray fileDigest;
};

// Returns the reason for a failure, or an empty string once data is filled. The caller must pass a
// signed structure, since d.sign is read unchecked; verifySigners() ensures this by skipping
// structures without a signer record.
QString readIndirectData(PKCS7* pkcs7, IndirectData& data)
{
    PKCS7* contents = pkcs7->d.sign->contents;
    if (!contents || !contents->type || dottedOid(contents->type) != QLatin1String(SPC_INDIRECT_DATA_OID))
        return QStringLiteral("the signed content is not Authenticode data");
    const ASN1_TYPE* other = contents->d.other;
    if (!other || other->type != V_ASN1_SEQUENCE || !other->value.sequence)
        return QStringLiteral("the signed content is not Authenticode data");
    const unsigned char* der = ASN1_STRING_get0_data(other->value.sequence);
    const long length = ASN1_STRING_length(other->value.sequence);

    const unsigned char* cursor = der;
    long contentLength = 0;
    int tag = 0;
    int objectClass = 0;
    // The stored sequence includes its own header, and this call moves cursor past it. For the
    // bytes 30 03 02 01 05 cursor ends two bytes in and contentLength is 3. Bit 0x80 of the result
    // signals a malformed header.
    if ((ASN1_get_object(&cursor, &contentLength, &tag, &objectClass, length) & 0x80) != 0 || tag != V_ASN1_SEQUENCE) {
        ERR_clear_error();
        return QStringLiteral("the Authenticode data cannot be decoded");
    }
    data.content = cursor;
    data.contentLength = contentLength;

    // Back to the header, which the sequence decoder needs. The second element is the digest info,
    // an algorithm and an octet string, the same shape as an X509_SIG.
    cursor = der;
    const Asn1SequenceAnyHolder fields(d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, length));
    const ASN1_TYPE* digestInfo = fields && sk_ASN1_TYPE_num(fields.get()) >= 2 ? sk_ASN1_TYPE_value(fields.get(), 1)
                                                                                : nullptr;
    if (!digestInfo || digestInfo->type != V_ASN1_SEQUENCE) {
        ERR_clear_error();
        return QStringLiteral("the Authenticode data names no file digest");
    }
    const unsigned char* digestDer = ASN1_STRING_get0_data(digestInfo->value.sequence);
    const X509SigHolder sig(d2i_X509_SIG(nullptr, &digestDer, ASN1_STRING_length(digestInfo->value.sequence)));
    if (!sig) {
        ERR_clear_error();
        return QStringLiteral("the Authenticode data names no file digest");
    }
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* digest = nullptr;
    X509_SIG_get0(sig.get(), &algorithm, &digest);
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    data.md = object ? EVP_get_digestbyobj(object) : nullptr;
    if (!data.md)
        return QStringLiteral("the file digest's algorithm is unknown");
    // Copied because sig, which owns the digest, is freed on return.
    data.fileDigest = QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(digest)),
                                 ASN1_STRING_length(digest));
    return {};
}

// Whether the leaf was issued for signing code: its key usage names digital
// signatures and its extended key usage names code signing. A missing
// extension does not count as any use here: a certificate for code signing
// carries both, and one that is not trusted only costs its file a scan.
bool issuedForCodeSigning(X509* leaf)
{
    // These flags have to be tested first: the two usage getters return all bits set when their
    // extension is absent, so a certificate without the extensions would otherwise pass the bit
    // tests below.
    const uint32_t extensions = X509_get_extension_flags(leaf);
    if ((extensions & EXFLAG_INVALID) != 0 || (extensions & EXFLAG_KUSAGE) == 0
        || (extensions & EXFLAG_XKUSAGE) == 0)
        return false;
    return (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) != 0
        && (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) != 0;
}

// Why the signature cannot be trusted; empty when it can.
QString checkSignature(PKCS7* pkcs7, X509* signer, const YvoDgsgImageDigest& imageDigest, X509_STORE* store)
{
    IndirectData data;
    // Comes first because the signature itself names the algorithm with which the file must be
    // hashed.
    QString failure = readIndirectData(pkcs7, data);
    if (!failure.isEmpty())
        return failure;

    QByteArray computed;
    QString error;
    if (!imageDigest(data.md, computed, error))
        return QStringLiteral("the file's digest cannot be computed: %1").arg(error);
    // Ties the file to the signed content. It says nothing about the signer until PKCS7_verify()
    // below shows that the content holding this digest is what was signed; neither step replaces
    // the other.
    if (computed != data.fileDigest)
        return QStringLiteral("the signed digest is not the file's");

    // The BIO reads the bytes in place, without the sequence header, as the message digest covers
    // them. PKCS7_NOVERIFY leaves out only the chain check, which follows separately, so no store
    // is passed here.
    const BioHolder content(BIO_new_mem_buf(data.content, int(data.contentLength)));
    if (!content || PKCS7_verify(pkcs7, nullptr, nullptr, content.get(), nullptr, PKCS7_NOVERIFY) != 1)
        return QStringLiteral("the signature does not verify: %1").arg(openSslReason());

    if (!store)
        return QStringLiteral("no trust store");
    const X509StoreCtxHolder context(X509_STORE_CTX_new());
    // The certificates carried in the signature are offered only as untrusted helpers for building
    // the chain; the trust anchor has to come from store.
    if (!context || X509_STORE_CTX_init(context.get(), store, signer, pkcs7->d.sign->cert) != 1)
        return QStringLiteral("the certificate chain cannot be checked: %1").arg(openSslReason());
    // Signed files outlive their certificates.
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(context.get()), X509_V_FLAG_NO_CHECK_TIME);
    // A chain that verifies says nothing of what it was issued for.
#ifdef X509_PURPOSE_CODE_SIGN
    if (X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_CODE_SIGN) != 1)
        return QStringLiteral("the certificate chain cannot be checked: %1").arg(openSslReason());
#endif
    // The cause is kept in the context, not in the error queue, so it is read from there and the
    // queue is just emptied.
    if (X509_verify_cert(context.get()) != 1) {
        const int code = X509_STORE_CTX_get_error(context.get());
        ERR_clear_error();
        if (code == X509_V_ERR_INVALID_PURPOSE)
            return NOT_FOR_CODE_SIGNING;
        return QStringLiteral("the signer's certificate chain does not verify: %1")
            .arg(QString::fromLatin1(X509_verify_cert_error_string(code)));
    }
    // Stricter than the purpose check above, as it requires both usage extensions to be present,
    // and the only usage test when X509_PURPOSE_CODE_SIGN is not defined.
    if (!issuedForCodeSigning(signer))
        return NOT_FOR_CODE_SIGNING;
    return {};
}

} // namespace

YvoDgsgPkcs7Parser::YvoDgsgPkcs7Parser() = default;

YvoDgsgPkcs7Parser::~YvoDgsgPkcs7Parser() = default;

bool YvoDgsgPkcs7Parser::parse(const char* data, const unsigned int& length)
{
    const auto* der = reinterpret_cast<const unsigned char*>(data);
    // d2i_PKCS7() advances the local der, not the caller's pointer. Bytes behind the structure,
    // such as the padding of a certificate table entry, do not make it fail. Null data drops the
    // old structure and returns false.
    m_pkcs7.reset(data ? d2i_PKCS7(nullptr, &der, long(length)) : nullptr);
    ERR_clear_error();
    return m_pkcs7 != nullptr;
}

int YvoDgsgPkcs7Parser::getSignerInfos(QVariantMap& out)
{
    QVariantList records;
    if (m_pkcs7) {
        // Has to stay alive through the loop, since it owns the nested structures the pointers
        // lead to.
        const Signatures signatures = collectSignatures(m_pkcs7.get());
        for (PKCS7* signature : signatures.all) {
            const QVariantMap record = getDetails(signature);
            if (!record.isEmpty())
                records.append(record);
        }
    }
    // Done even without records, so the key is present after each call; a value already stored
    // under it is replaced.
    out.insert(SIGNER_INFOS, records);
    return 1;
}

QList<YvoDgsgSignerCheck> YvoDgsgPkcs7Parser::verifySigners(const YvoDgsgImageDigest& imageDigest, X509_STORE* store)
{
    QList<YvoDgsgSignerCheck> checks;
    if (!m_pkcs7)
        return checks;
    const Signatures signatures = collectSignatures(m_pkcs7.get());
    for (PKCS7* signature : signatures.all) {
        YvoDgsgSignerCheck check;
        check.signer = getDetails(signature);
        // The same filter as in getSignerInfos(). It also guarantees checkSignature() a signed
        // structure and a signer certificate that is not null.
        if (check.signer.isEmpty())
            continue;
        // Each signature is judged by itself: a primary using SHA-1 and a nested one using SHA-256
        // each ask imageDigest for their own digest, and one can fail while the other verifies.
        check.failure = checkSignature(signature, signerCertificate(signature), imageDigest, store);
        check.verified = check.failure.isEmpty();
        checks.append(check);
    }
    return checks;
}
