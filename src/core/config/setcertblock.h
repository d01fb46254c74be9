#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tesk::rest {
class ConfigDb;
class DataEncrypter;
} // namespace tesk::rest

namespace tesk::workflow {

// Replaces the certificate list stored under "config" (the core uses
// "/admin/config/certs") with the entries of "input"'s "certs", in their
// order, in the name of "user". Each entry names a PEM certificate file
// ("cert") and a PEM private-key file ("key") by absolute path; when the two
// files cannot both be read, the certificate and key of the secret its
// "secret_key" names (an entry re-sent from the stored list). Both must
// parse (the key without a passphrase); the key need not match the
// certificate.
//
// Where the database is shared (modes 2 and 4) each entry's certificate and
// key go, with the entry's other keys, into a new shared secret of 32
// lower-case hex digits, encrypted with the shared cipher; the stored entry
// keeps empty "cert" and "key" and names that secret. In the other modes
// the certificate manager reads files, so the stored entry keeps its two
// validated paths and no secret is written.
//
// Order: every entry is checked before anything changes; then the new
// secrets are stored, then the setting, then the old list's secrets are
// deleted. A refused setting deletes only the new secrets, so the stored
// setting never names a deleted secret. One process-wide lock serialises
// runs, so two runs cannot delete each other's secrets.
//
// The variable "errorOutput" names gets "Error while modifying cert
// information" and the one "responseCode" names 400 at the start; a refused
// path, certificate or key sets "The cert file is not valid or the file does
// not exist" (one text for every refusal, so a request learns nothing of
// other files), a refused setting the store's text, a failure to store the
// secrets or a missing cipher key 500. Neither a certificate nor a key text
// is ever logged or put into the context. Runs on its workflow's thread.
class SetCertBlock : public BaseWorkflowBlock
{
public:
    explicit SetCertBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("SetCert"); }
    bool run() override;

    // True for the empty path (the entry keeps its secret) and for an
    // absolute path to an existing regular file; otherwise logs 4464 with
    // the path and sets the refusal text. Checked before a file is opened.
    bool validatePath(const QString& path);
    // True when the certificate text holds a PEM certificate and the key
    // text a PEM private key that opens without a passphrase (no prompt);
    // otherwise logs 4301 or 4302, without the text, and sets the refusal.
    bool validateCert(const QString& cert, const QString& key);
    // A new secret name (32 lower-case hex digits of a random UUID) that is
    // not among the names taken.
    static QString generateSecretKey(const QSet<QString>& taken);
    // Stores each secret (name to plain JSON text) encrypted, in ascending
    // name order. On the first failure logs 4304 with the name, deletes
    // those this call stored and gives false.
    bool insertSecretCert(rest::ConfigDb& store, const rest::DataEncrypter& cipher,
                          const QMap<QString, QString>& secrets);
    // The secret names the stored setting's entries give, in list order
    // and without repeats; empty names are left out.
    static QStringList getOldSecretCerts(rest::ConfigDb& store, const QString& path);

private:
    // Deletes each named secret; each failure is logged (4303) and the
    // rest are still tried.
    void deleteSecretCerts(rest::ConfigDb& store, const QStringList& names);
    void setErrorText(const QString& text);
    void setResponseCode(int code);

    QString m_errorOutput;
    QString m_responseCode;
};

} // namespace tesk::workflow
