#pragma once

#include "rest/cert.h"

namespace tesk::rest {

// A certificate entry read from a PEM certificate file and a key file.
class CertNonShared : public Cert
{
public:
    // Reads both files now. Throws tesk::Exception (code 0) "Unreadable cert
    // file: <cert>" or "Unreadable key file: <key>" when one cannot be opened;
    // the key file is not tried when the certificate file fails.
    CertNonShared(const QString& name, const QString& cert, const QString& key);
};

} // namespace tesk::rest
