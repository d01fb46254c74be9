#pragma once

#include "support/testcertificates.h"

#include <QtCore/QDateTime>
#include <QtCore/QMap>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>

#include <atomic>

// A SAML identity provider for the module's tests. Its keys and certificates,
// and the client's, are made at test time; it signs and encrypts with the
// xmlsec1 command, a signer independent of the module, and reads the
// module's requests with Qt's own XML reader. It never talks over a network:
// the browser's part is played by the test, which carries the log-in URL's
// request here and the response back as the provider's form fields.
class TestSamlProvider
{
public:
    enum class Signed { Assertion, Response, Both, None };
    // The client's assertions are encrypted with AES-256-GCM, or with
    // AES-256-CBC, the key wrapped by RSA-OAEP.
    enum class Encryption { None, ForClient, ForClientCbc, ForAnotherKey };
    enum class Algorithm { RsaSha256, RsaSha1 };

    // What the provider answers; responseTo() fills a good one.
    struct Response
    {
        QString inResponseTo;
        QString destination;
        QString recipient;
        QString audience;
        QDateTime notBefore;
        QDateTime notOnOrAfter;
        QString status;
        QString nameId;
        QMap<QString, QStringList> attributes;
        Signed signedPart = Signed::Assertion;
        Encryption encryption = Encryption::None;
        // The signature method and digest: RSA-SHA256 with SHA-256, or
        // RSA-SHA1 with SHA-1.
        Algorithm algorithm = Algorithm::RsaSha256;
        // The Issuer of the response and the assertion.
        QString issuer;
        // Empty: a new one for every document.
        QString assertionId;
        // What the bearer SubjectConfirmationData carries besides its Recipient.
        bool confirmationInResponseTo = true;
        bool confirmationNotOnOrAfter = true;
        // Whether the Conditions carry an AudienceRestriction.
        bool audienceRestriction = true;
    };

    // An AuthnRequest as the browser brings it from a log-in URL.
    struct Request
    {
        QString id;
        QString destination;
        QString assertionConsumer;
        QString issuer;
        QString relayState;
        // The inflated XML.
        QByteArray xml;
        // The query as sent, for the binding's signature.
        QByteArray query;
    };

    TestSamlProvider();

    // The directory settings for validate and set up.
    QVariantMap idp(bool wantsSignedRequests = false) const;
    QVariantMap sp() const;
    QVariantMap setupInput(bool wantsSignedRequests = false) const;
    QString loginAddress() const { return QStringLiteral("https://idp.test/saml/sso?tenant=corp"); }
    QString loginUrl() const { return QStringLiteral("https://quillon.test/ssologin/saml/corp"); }
    QString entityId() const { return QStringLiteral("https://quillon.test/saml/corp"); }
    static QString providerEntityId() { return QStringLiteral("https://idp.test/saml"); }

    // Null id when the URL carries no readable AuthnRequest.
    static Request readRequest(const QUrl& loginUrl);

    // A good answer to the request: signed assertion, valid for five minutes.
    Response responseTo(const Request& request) const;
    // The response document, signed and encrypted as the response says.
    QByteArray document(const Response& response);
    // The form fields the provider's page posts back.
    static QVariantMap post(const QByteArray& document, const QString& relayState);

    // xmlsec1's verdict on an enveloped signature of the AuthnRequest with
    // the client's certificate, or with one of another key.
    bool verifiesWithClientCertificate(const QByteArray& request);
    bool verifiesWithAnotherCertificate(const QByteArray& request);
    // openssl's verdict on the binding's query signature with the client's key.
    bool querySignatureVerifies(const QByteArray& query);

private:
    QString file(const QString& name, const QByteArray& content);
    QByteArray run(const QString& program, const QStringList& arguments, bool* ok = nullptr);
    QByteArray signedElement(const QByteArray& text, const char* idElement, bool* ok);
    QByteArray encrypted(const QByteArray& assertion, const QString& certificateFile, bool gcm);
    bool verifies(const QByteArray& request, const QString& certificateFile);

    const testsupport::TestPki m_keys;      // server: the provider; authority: the client
    const testsupport::TestPki m_otherKeys; // server: a key nobody configured
    QTemporaryDir m_folder;
    QString m_providerKeyFile;
    QString m_providerCertificateFile;
    QString m_clientCertificateFile;
    QString m_clientPublicKeyFile;
    QString m_otherCertificateFile;
    std::atomic<int> m_serial{0};
};
