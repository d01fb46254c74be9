#pragma once

#include "rest/cert.h"

namespace tesk::rest {

// A certificate entry made from PEM texts.
class CertShared : public Cert
{
public:
    // cert: the certificate (or chain) as PEM text; key: the private key as
    // PEM text, kept as its UTF-8 bytes.
    CertShared(const QString& name, const QString& cert, const QString& key);
};

} // namespace tesk::rest
