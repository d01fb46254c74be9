#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <openssl/evp.h>
#include <openssl/x509_vfy.h>

#include <functional>
#include <memory>

// One signer of a signature and whether that signature may be trusted.
struct YvoDgsgSignerCheck
{
    // The signer record, as getSignerInfos() gives it.
    QVariantMap signer;
    // True when the signature verifies over its content, the digest it signs
    // is the file's, the signer's chain verifies against the trust store, and
    // the signer's certificate was issued for code signing (a key usage with
    // digital signatures, an extended key usage with code signing).
    bool verified = false;
    // Why it is not verified; empty when it is.
    QString failure;
};

// The digest of the signed file with the given algorithm, as the signature's
// container format defines it; false with a reason when it cannot be made.
using YvoDgsgImageDigest = std::function<bool(const EVP_MD* md, QByteArray& digest, QString& error)>;

// Base of the certificate parsers: decodes one certificate blob and reports
// its signers. A parser is used by one thread at a time; it owns what it
// decodes.
class YvoDgsgCertParser
{
public:
    enum CertFormat { Pkcs7 = 0 };

    virtual ~YvoDgsgCertParser();

    // Decodes length bytes of data (not kept); false when they are no
    // structure of the parser's format.
    virtual bool parse(const char* data, const unsigned int& length) = 0;
    // Inserts "signer_infos" (a list of signer records, the primary signer
    // first) into out, keeping its other keys; nothing decoded gives an empty
    // list. Returns 1.
    virtual int getSignerInfos(QVariantMap& out) = 0;
    // One check per signer record, in the order of getSignerInfos(); the
    // store (not owned) holds the trusted certificates, imageDigest computes
    // the signed file's digest with the algorithm a signature names.
    virtual QList<YvoDgsgSignerCheck> verifySigners(const YvoDgsgImageDigest& imageDigest, X509_STORE* store) = 0;
};

class YvoDgsgCertParserFactory
{
public:
    // A new parser of the format; empty for a format without one.
    static std::shared_ptr<YvoDgsgCertParser> createCertParser(const YvoDgsgCertParser::CertFormat& format);
};
