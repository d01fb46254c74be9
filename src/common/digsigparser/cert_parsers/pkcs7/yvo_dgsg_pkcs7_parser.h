#pragma once

#include "common/digsigparser/cert_parsers/yvo_dgsg_cert_parser.h"
#include "common/sign/opensslholders.h"

// The PKCS#7 SignedData of an Authenticode signature: the primary signer and
// the signers of the signatures nested in its unauthenticated attributes.
class YvoDgsgPkcs7Parser : public YvoDgsgCertParser
{
public:
    YvoDgsgPkcs7Parser();
    ~YvoDgsgPkcs7Parser() override;

    // DER bytes; replaces what an earlier call decoded, also on failure.
    bool parse(const char* data, const unsigned int& length) override;
    int getSignerInfos(QVariantMap& out) override;
    QList<YvoDgsgSignerCheck> verifySigners(const YvoDgsgImageDigest& imageDigest, X509_STORE* store) override;

private:
    tesk::openssl::Pkcs7Holder m_pkcs7;
};
