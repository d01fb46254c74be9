#pragma once

#include "common/digsigparser/cert_parsers/yvo_dgsg_cert_parser.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariantMap>
#include <QtCore/QtGlobal>

#include <memory>

// Result codes of YvoDgsgParser::parse() and getSignerInfos(); -4 does not
// occur.
namespace yvodgsg {
constexpr qint16 SUCCESS = 0;
// The file cannot be opened.
constexpr qint16 CANNOT_OPEN = -1;
// Not a PE image: no PE signature where the DOS header points.
constexpr qint16 NOT_PE = -2;
// The headers end early, the image carries no certificate table, or its first
// entry is malformed or does not lie inside the file.
constexpr qint16 MALFORMED = -3;
// getSignerInfos() before a header walk succeeded.
constexpr qint16 NO_CERT_PARSER = -5;
// The certificate blob is not a decodable PKCS#7 structure.
constexpr qint16 NOT_PKCS7 = -6;
} // namespace yvodgsg

// Reads the signature embedded in one kind of signed file and hands out its
// signers. Created per use (YvoDgsgParserFactory), used by one thread; it
// only reads the file. Failures are result codes; nothing is logged or
// thrown.
class YvoDgsgParser
{
public:
    YvoDgsgParser();
    virtual ~YvoDgsgParser();
    YvoDgsgParser(const YvoDgsgParser&) = delete;
    YvoDgsgParser& operator=(const YvoDgsgParser&) = delete;

    // Finds the signature in the file (fileSize: the size the caller knows;
    // a signature that ends past it is malformed) and decodes it: 0, or one
    // of the codes above. A successful header walk replaces the certificate
    // parser of an earlier call, also when its blob then fails to decode.
    qint16 parse(const QString& path, const unsigned long long& fileSize);
    // Inserts "signer_infos" into out (see YvoDgsgCertParser): 0, or -5 when
    // no header walk has succeeded.
    qint16 getSignerInfos(QVariantMap& out);
    // One check per record of getSignerInfos(), in its order, for the file of
    // the last successful header walk: a signer is verified only when its
    // signature verifies over its content, signs this file's digest, and its
    // certificate chain verifies against OpenSSL's default trust paths plus
    // the PEM bundle trustBundle (none when empty) and its certificate was
    // issued for code signing; certificate validity times are not checked. Empty before a successful walk.
    QList<YvoDgsgSignerCheck> verifySigners(const QString& trustBundle);

protected:
    // Reads the certificate blob of the file into blob: its length (> 0), or
    // -1, -2 or -3.
    virtual int _getCertData(const QString& path, const unsigned long long& fileSize, QByteArray& blob) = 0;
    // The file's digest with the algorithm, as the file format defines the
    // digest a signature signs.
    virtual bool _imageDigest(const QString& path, const EVP_MD* md, QByteArray& digest, QString& error) = 0;

private:
    std::shared_ptr<YvoDgsgCertParser> m_certParser;
    // The file of the last successful header walk.
    QString m_path;
};
