#pragma once

#include "common/digsigparser/yvo_dgsg_parser.h"

// The Authenticode signature of a portable-executable image (PE32 or PE32+):
// the first entry of the certificate table that data directory 4 points to.
class YvoDgsgPeParser : public YvoDgsgParser
{
public:
    YvoDgsgPeParser();
    ~YvoDgsgPeParser() override;

protected:
    int _getCertData(const QString& path, const unsigned long long& fileSize, QByteArray& blob) override;
    // The Authenticode image digest: every byte before the certificate
    // table except the header's checksum and the certificate table's
    // directory entry. Refused when the table does not end the file, since
    // bytes after it would be covered by no signature.
    bool _imageDigest(const QString& path, const EVP_MD* md, QByteArray& digest, QString& error) override;
};
