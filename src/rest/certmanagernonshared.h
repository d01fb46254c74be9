#pragma once

#include "rest/certmanager.h"

namespace tesk::rest {

// The certificate manager of the database modes without shared settings:
// each entry names a certificate file and a key file on this host, read
// afresh at every getCert.
class CertManagerNonShared : public CertManager
{
    Q_OBJECT

public:
    // A CertNonShared read from the configured files now; null for an
    // unknown name. Throws tesk::Exception "Unreadable cert file: <path>" or
    // "Unreadable key file: <path>". Any thread.
    Cert* getCert(const QString& name) override;
    // Keeps "name", "cert" and "key" of every entry; a later entry of the
    // same name wins. Nothing is read from disk here.
    void reloadCerts(const QList<QVariant>& certs) override;
};

} // namespace tesk::rest
