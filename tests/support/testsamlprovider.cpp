/*
 * Plays the provider's side of a SAML log-in by building XML as text and leaving the cryptography
 * to external programs. A test passes a log-in URL to readRequest(), gives the result to
 * responseTo(), may alter the Response it gets, has document() turn it into XML, and wraps that
 * with post(). Signing, encrypting and verifying go through run(), which starts xmlsec1 or openssl
 * on files in m_folder. These steps draw numbers from the shared counter m_serial, so the files of
 * one step do not overwrite those of another.
 */
#include "support/testsamlprovider.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QUrlQuery>
#include <QtCore/QXmlStreamReader>

#include <gtest/gtest.h>

#include <zlib.h>

namespace {

const char ProtocolNs[] = "urn:oasis:names:tc:SAML:2.0:protocol";
const char AssertionNs[] = "urn:oasis:names:tc:SAML:2.0:assertion";
// Limit in milliseconds for one run of xmlsec1 or openssl; run() kills the program after it and
// reports failure.
constexpr int ProgramTimeoutMs = 60000;

// The ds:Signature xmlsec1 fills in, over the element with that ID.
QString signatureTemplate(const QString& id, TestSamlProvider::Algorithm algorithm)
{
    // One flag picks both the signature method and the digest, so the two stay a matching pair.
    // The Reference must name the ID attribute of the element that holds this signature. The
    // enveloped-signature transform keeps the signature out of its own digest, and exclusive
    // canonicalization lets an assertion signed on its own still verify once it is embedded in a
    // response.
    const bool sha1 = algorithm == TestSamlProvider::Algorithm::RsaSha1;
    return QStringLiteral(
               "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
               "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
               "<ds:SignatureMethod Algorithm=\"%2\"/>"
               "<ds:Reference URI=\"#%1\"><ds:Transforms>"
               "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
               "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></ds:Transforms>"
               "<ds:DigestMethod Algorithm=\"%3\"/><ds:DigestValue/>"
               "</ds:Reference></ds:SignedInfo><ds:SignatureValue/></ds:Signature>")
        .arg(id,
             sha1 ? QStringLiteral("http://www.w3.org/2000/09/xmldsig#rsa-sha1")
                  : QStringLiteral("http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"),
             sha1 ? QStringLiteral("http://www.w3.org/2000/09/xmldsig#sha1")
                  : QStringLiteral("http://www.w3.org/2001/04/xmlenc#sha256"));
}

QString encryptionTemplate(bool gcm)
{
    // The empty CipherValue inside KeyInfo receives the wrapped session key, the outer one the
    // encrypted data. The Element type tells the receiver that the plaintext is a whole XML
    // element that takes the place of EncryptedData.
    return QStringLiteral(
               "<xenc:EncryptedData xmlns:xenc=\"http://www.w3.org/2001/04/xmlenc#\" "
               "Type=\"http://www.w3.org/2001/04/xmlenc#Element\">"
               "<xenc:EncryptionMethod Algorithm=\"%1\"/>"
               "<ds:KeyInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><xenc:EncryptedKey>"
               "<xenc:EncryptionMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#rsa-oaep-mgf1p\"/>"
               "<xenc:CipherData><xenc:CipherValue/></xenc:CipherData></xenc:EncryptedKey></ds:KeyInfo>"
               "<xenc:CipherData><xenc:CipherValue/></xenc:CipherData></xenc:EncryptedData>")
        .arg(gcm ? QStringLiteral("http://www.w3.org/2009/xmlenc11#aes256-gcm")
                 : QStringLiteral("http://www.w3.org/2001/04/xmlenc#aes256-cbc"));
}

QString samlTime(const QDateTime& time)
{
    // Converting to UTC first makes the text end in Z; 12:00:00 at offset +02:00 becomes
    // 10:00:00Z. Milliseconds are dropped.
    return time.toUTC().toString(Qt::ISODate);
}

QString escaped(const QString& text)
{
    // Escapes double quotes as well as angle brackets and ampersands, so the result fits both
    // element text and the double-quoted attributes of the templates.
    return text.toHtmlEscaped();
}

// Without the XML declaration xmlsec1 writes, so that it can be embedded.
QByteArray withoutDeclaration(QByteArray document)
{
    if (document.startsWith("<?xml")) {
        // An XML declaration may stand only at the very start of a document. If its closing mark
        // is found at index 19, the 21 bytes through that mark are removed, and trimmed() then
        // takes the line break after it.
        const qsizetype end = document.indexOf("?>");
        document.remove(0, end + 2);
    }
    return document.trimmed();
}

QByteArray inflateRaw(const QByteArray& data)
{
    z_stream stream{};
    // Negative window bits select raw deflate data without zlib header or checksum, the form the
    // SAML redirect binding uses.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return {};
    QByteArray out;
    QByteArray chunk(16384, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    int result = Z_OK;
    // Each pass offers a fresh chunk and appends only what was written to it: 40000 bytes of
    // output arrive as 16384, 16384 and 7232. Truncated input ends the loop too, because inflate()
    // stops returning Z_OK once it can make no progress.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_out = uInt(chunk.size());
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk.constData(), chunk.size() - qsizetype(stream.avail_out));
    }
    inflateEnd(&stream);
    // Only a stream that reached its end mark counts; partial output is dropped.
    return result == Z_STREAM_END ? out : QByteArray();
}

} // namespace

TestSamlProvider::TestSamlProvider()
    : m_keys(testsupport::makeTestPki(testsupport::TestKeyKind::Rsa))
    , m_otherKeys(testsupport::makeTestPki(testsupport::TestKeyKind::Rsa))
{
    // The programs take keys and certificates by path, so they are written once here and stay
    // valid as long as m_folder exists.
    m_providerKeyFile = file(QStringLiteral("provider.key"), m_keys.server.key.toPem());
    m_providerCertificateFile = file(QStringLiteral("provider.crt"), m_keys.server.certificate.toPem());
    m_clientCertificateFile = file(QStringLiteral("client.crt"), m_keys.authority.certificate.toPem());
    // The same client key as in client.crt, but as a bare public key, which is what openssl dgst
    // expects for verifying.
    m_clientPublicKeyFile = file(QStringLiteral("client.pub"), m_keys.authority.certificate.publicKey().toPem());
    m_otherCertificateFile = file(QStringLiteral("other.crt"), m_otherKeys.server.certificate.toPem());
}

QVariantMap TestSamlProvider::idp(bool wantsSignedRequests) const
{
    // The certificate belongs to the key signedElement() signs with. The flag only goes into the
    // settings; nothing here enforces that requests are signed.
    return {{"entity_id", providerEntityId()},
            {"valid_until", ""},
            {"authn_request_signed", wantsSignedRequests},
            {"x509_cert", QString::fromLatin1(m_keys.server.certificate.toPem())},
            {"login_method", QVariantMap{{"redirect", loginAddress()}}}};
}

QVariantMap TestSamlProvider::sp() const
{
    // This private key is the counterpart of client.crt, so it opens what document() encrypts for
    // the client, and what it signs passes verifiesWithClientCertificate().
    return {{"login_url", loginUrl()},
            {"support_entity_id", true},
            {"entity_id", entityId()},
            {"support_private_key", true},
            {"private_key", QString::fromLatin1(m_keys.authority.key.toPem())},
            {"support_logout_url", false}};
}

QVariantMap TestSamlProvider::setupInput(bool wantsSignedRequests) const
{
    return {{"idp", idp(wantsSignedRequests)}, {"sp", sp()}};
}

TestSamlProvider::Request TestSamlProvider::readRequest(const QUrl& loginUrl)
{
    Request request;
    const QUrlQuery query(loginUrl);
    // Kept percent-encoded because the query signature covers the encoded text; decoding and
    // encoding again could change its bytes.
    request.query = loginUrl.query(QUrl::FullyEncoded).toLatin1();
    request.relayState = query.queryItemValue(QStringLiteral("RelayState"), QUrl::FullyDecoded);
    // Undoes the binding's encoding from the outside in: percent-encoding, then base64, then
    // deflate. If inflating fails the XML is empty and the id stays null.
    request.xml = inflateRaw(
        QByteArray::fromBase64(query.queryItemValue(QStringLiteral("SAMLRequest"), QUrl::FullyDecoded).toLatin1()));
    QXmlStreamReader reader(request.xml);
    // The first element met is the root. An AuthnRequest is entered, so the next passes see its
    // children; any other element is skipped with its content, so an Issuer nested deeper is not
    // mistaken for the request's own.
    while (reader.readNextStartElement()) {
        if (reader.namespaceUri() == QLatin1String(ProtocolNs) && reader.name() == QLatin1String("AuthnRequest")) {
            const QXmlStreamAttributes attributes = reader.attributes();
            request.id = attributes.value(QStringLiteral("ID")).toString();
            request.destination = attributes.value(QStringLiteral("Destination")).toString();
            request.assertionConsumer = attributes.value(QStringLiteral("AssertionConsumerServiceURL")).toString();
        } else if (reader.namespaceUri() == QLatin1String(AssertionNs) && reader.name() == QLatin1String("Issuer")) {
            request.issuer = reader.readElementText();
        } else {
            reader.skipCurrentElement();
        }
    }
    // Malformed XML may fail after the ID was read, so the id is cleared to mark the request
    // unreadable. The other fields keep what was read so far.
    if (reader.hasError())
        request.id.clear();
    return request;
}

TestSamlProvider::Response TestSamlProvider::responseTo(const Request& request) const
{
    // Only the request's id is taken over; addresses and audience come from this object's own
    // settings. For a call at 12:00:00 the assertion is valid from 11:59:30 until 12:05:00.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    Response response;
    response.inResponseTo = request.id;
    response.destination = loginUrl();
    response.recipient = loginUrl();
    response.audience = entityId();
    response.notBefore = now.addSecs(-30);
    response.notOnOrAfter = now.addSecs(300);
    response.status = QStringLiteral("urn:oasis:names:tc:SAML:2.0:status:Success");
    response.nameId = QStringLiteral("alice@corp.test");
    // A list with two values becomes one Attribute element with two AttributeValue children.
    response.attributes = {{"email", {"alice@corp.test"}}, {"groups", {"scanners", "auditors"}}};
    response.issuer = providerEntityId();
    return response;
}

QByteArray TestSamlProvider::document(const Response& response)
{
    // The order is fixed: sign the assertion, encrypt it, embed it, then sign the response. A
    // response signature covers the assertion as embedded, so changing the assertion afterwards
    // would break it. signedElement() and encrypted() draw from the same counter, so IDs are
    // unique but have gaps: with default settings a new provider's first document uses 1 for its
    // IDs and 2 for its signing files, and the next one starts at 3.
    const int serial = ++m_serial;
    // A caller's own assertion ID can be repeated over several documents, while the response ID is
    // new each time.
    const QString assertionId =
        response.assertionId.isEmpty() ? QStringLiteral("_assertion%1").arg(serial) : response.assertionId;
    const QString responseId = QStringLiteral("_response%1").arg(serial);
    const QString now = samlTime(QDateTime::currentDateTimeUtc());
    const bool signAssertion = response.signedPart == Signed::Assertion || response.signedPart == Signed::Both;
    const bool signResponse = response.signedPart == Signed::Response || response.signedPart == Signed::Both;

    QString attributes;
    for (auto attribute = response.attributes.cbegin(); attribute != response.attributes.cend(); ++attribute) {
        attributes += QStringLiteral("<saml:Attribute Name=\"%1\">").arg(escaped(attribute.key()));
        for (const QString& value : attribute.value())
            attributes += QStringLiteral("<saml:AttributeValue>%1</saml:AttributeValue>").arg(escaped(value));
        attributes += QStringLiteral("</saml:Attribute>");
    }
    // Each piece starts with its own space, since the template puts this text directly behind the
    // element name.
    QString confirmation;
    if (response.confirmationInResponseTo)
        confirmation += QStringLiteral(" InResponseTo=\"%1\"").arg(escaped(response.inResponseTo));
    if (response.confirmationNotOnOrAfter)
        confirmation += QStringLiteral(" NotOnOrAfter=\"%1\"").arg(samlTime(response.notOnOrAfter));
    const QString audience =
        response.audienceRestriction
            ? QStringLiteral("<saml:AudienceRestriction><saml:Audience>%1</saml:Audience></saml:AudienceRestriction>")
                  .arg(escaped(response.audience))
            : QString();
    // The assertion declares the saml prefix itself because it is signed and encrypted as a
    // document of its own. The signature template goes right after Issuer, where the SAML schema
    // wants it. The multi-argument arg() fills all places in one pass, so a value that contains a
    // percent sign and a digit is not substituted again.
    const QString assertionText =
        QStringLiteral(
            "<saml:Assertion xmlns:saml=\"%1\" ID=\"%2\" Version=\"2.0\" IssueInstant=\"%3\">"
            "<saml:Issuer>%4</saml:Issuer>%5"
            "<saml:Subject><saml:NameID Format=\"urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress\">%6"
            "</saml:NameID><saml:SubjectConfirmation Method=\"urn:oasis:names:tc:SAML:2.0:cm:bearer\">"
            "<saml:SubjectConfirmationData%7 Recipient=\"%8\"/>"
            "</saml:SubjectConfirmation></saml:Subject>")
            .arg(QLatin1String(AssertionNs), assertionId, now, escaped(response.issuer),
                 signAssertion ? signatureTemplate(assertionId, response.algorithm) : QString(),
                 escaped(response.nameId), confirmation, escaped(response.recipient)) +
        QStringLiteral("<saml:Conditions NotBefore=\"%1\" NotOnOrAfter=\"%2\">%3</saml:Conditions>"
                       "<saml:AttributeStatement>%4</saml:AttributeStatement></saml:Assertion>")
            .arg(samlTime(response.notBefore), samlTime(response.notOnOrAfter), audience, attributes);

    // Collects the outcome of both signing steps; once false it stays false.
    bool ok = true;
    QByteArray assertion = assertionText.toUtf8();
    if (signAssertion)
        assertion = signedElement(assertion, "urn:oasis:names:tc:SAML:2.0:assertion:Assertion", &ok);
    // ForClient gives GCM with the client's certificate, ForClientCbc gives CBC with the same one,
    // and ForAnotherKey gives GCM with a certificate whose private key the client does not have.
    if (response.encryption != Encryption::None) {
        assertion = "<saml:EncryptedAssertion>" +
                    encrypted(assertion,
                              response.encryption == Encryption::ForAnotherKey ? m_otherCertificateFile
                                                                               : m_clientCertificateFile,
                              response.encryption != Encryption::ForClientCbc) +
                    "</saml:EncryptedAssertion>";
    }
    // The assertion is appended as bytes after the template is filled, so signed content is
    // embedded unchanged. The saml prefix declared here also serves the EncryptedAssertion
    // wrapper.
    const QByteArray responseText =
        QStringLiteral("<samlp:Response xmlns:samlp=\"%1\" xmlns:saml=\"%2\" ID=\"%3\" Version=\"2.0\" "
                       "IssueInstant=\"%4\" Destination=\"%5\" InResponseTo=\"%6\">"
                       "<saml:Issuer>%7</saml:Issuer>%8"
                       "<samlp:Status><samlp:StatusCode Value=\"%9\"/></samlp:Status>")
            .arg(QLatin1String(ProtocolNs), QLatin1String(AssertionNs), responseId, now, escaped(response.destination),
                 escaped(response.inResponseTo), escaped(response.issuer),
                 signResponse ? signatureTemplate(responseId, response.algorithm) : QString(),
                 escaped(response.status))
            .toUtf8() +
        assertion + "</samlp:Response>";
    QByteArray result =
        signResponse ? signedElement(responseText, "urn:oasis:names:tc:SAML:2.0:protocol:Response", &ok) : responseText;
    // A failed expectation marks the test as failed but does not stop it, so the caller still gets
    // a result, possibly empty.
    EXPECT_TRUE(ok) << "xmlsec1 could not sign the response";
    return result;
}

QVariantMap TestSamlProvider::post(const QByteArray& document, const QString& relayState)
{
    // The POST binding carries plain base64 without the deflate step that readRequest() has to
    // undo.
    return {{"SAMLResponse", QString::fromLatin1(document.toBase64())}, {"RelayState", relayState}};
}

bool TestSamlProvider::verifiesWithClientCertificate(const QByteArray& request)
{
    return verifies(request, m_clientCertificateFile);
}

bool TestSamlProvider::verifiesWithAnotherCertificate(const QByteArray& request)
{
    return verifies(request, m_otherCertificateFile);
}

bool TestSamlProvider::querySignatureVerifies(const QByteArray& query)
{
    // The binding signs "SAMLRequest=...&RelayState=...&SigAlg=..." as sent,
    // without the address's own parameters.
    const qsizetype signedFrom = query.indexOf("SAMLRequest=");
    // With tenant=corp&SAMLRequest=A&RelayState=B&SigAlg=C&Signature=D the signed text starts at
    // 12 and the signature parameter at 47, so the 35 characters between them are checked, without
    // the ampersand before Signature.
    const qsizetype signatureAt = query.indexOf("&Signature=");
    if (signedFrom < 0 || signatureAt < 0)
        return false;
    // Takes everything up to the end of the query, so Signature has to be the last parameter.
    // Percent-decoding comes first because base64 characters such as plus and slash may arrive
    // encoded.
    const QByteArray signature =
        QByteArray::fromBase64(QByteArray::fromPercentEncoding(query.mid(signatureAt + qsizetype(qstrlen("&Signature=")))));
    const int serial = ++m_serial;
    bool ok = false;
    // openssl exits with a non-zero code when the signature does not match, which run() turns into
    // false. The digest is always SHA-256; SigAlg is not consulted.
    run(QStringLiteral("openssl"),
        {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-verify"), m_clientPublicKeyFile,
         QStringLiteral("-signature"), file(QStringLiteral("query%1.sig").arg(serial), signature),
         file(QStringLiteral("query%1.txt").arg(serial), query.mid(signedFrom, signatureAt - signedFrom))},
        &ok);
    return ok;
}

QString TestSamlProvider::file(const QString& name, const QByteArray& content)
{
    const QString path = m_folder.filePath(name);
    // The file is closed when this method returns, so its content is complete before run() starts
    // the program that reads it.
    QFile out(path);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly) && out.write(content) == content.size()) << path.toStdString();
    return path;
}

QByteArray TestSamlProvider::run(const QString& program, const QStringList& arguments, bool* ok)
{
    QProcess process;
    process.start(program, arguments);
    // Also false when the program could not be started, for instance because it is not installed;
    // the caller sees that as an ordinary failure.
    const bool finished = process.waitForFinished(ProgramTimeoutMs);
    if (!finished)
        process.kill();
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    const bool succeeded = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (ok)
        *ok = succeeded;
    return process.readAllStandardOutput();
}

QByteArray TestSamlProvider::signedElement(const QByteArray& text, const char* idElement, bool* ok)
{
    // The text must already hold a signature template. The type name in idElement, namespace and
    // local name joined by a colon, tells xmlsec1 which element's ID attribute the Reference can
    // point to; without it the reference would not resolve.
    const int serial = ++m_serial;
    const QString output = m_folder.filePath(QStringLiteral("signed%1.xml").arg(serial));
    bool signedOk = false;
    run(QStringLiteral("xmlsec1"),
        {QStringLiteral("--sign"), QStringLiteral("--privkey-pem"),
         m_providerKeyFile + QLatin1Char(',') + m_providerCertificateFile, QStringLiteral("--id-attr:ID"),
         QString::fromLatin1(idElement), QStringLiteral("--output"), output,
         file(QStringLiteral("unsigned%1.xml").arg(serial), text)},
        &signedOk);
    // The caller must have set ok beforehand, as it is combined with the result here. After a
    // failure the file is not opened and the returned text is empty.
    QFile in(output);
    *ok = *ok && signedOk && in.open(QIODevice::ReadOnly);
    return withoutDeclaration(in.readAll());
}

QByteArray TestSamlProvider::encrypted(const QByteArray& assertion, const QString& certificateFile, bool gcm)
{
    // xmlsec1 makes a fresh AES-256 session key and wraps it with the certificate's public key;
    // both ciphers of the template take a key of that size. The assertion is passed as binary
    // data, so its bytes, signature included, are encrypted exactly as they are.
    const int serial = ++m_serial;
    const QString output = m_folder.filePath(QStringLiteral("encrypted%1.xml").arg(serial));
    bool ok = false;
    run(QStringLiteral("xmlsec1"),
        {QStringLiteral("--encrypt"), QStringLiteral("--pubkey-cert-pem"), certificateFile,
         QStringLiteral("--session-key"), QStringLiteral("aes-256"), QStringLiteral("--binary-data"),
         file(QStringLiteral("plain%1.xml").arg(serial), assertion), QStringLiteral("--output"), output,
         file(QStringLiteral("template%1.xml").arg(serial), encryptionTemplate(gcm).toUtf8())},
        &ok);
    QFile in(output);
    // Reports failure itself, unlike signedElement(), which leaves that to document().
    EXPECT_TRUE(ok && in.open(QIODevice::ReadOnly)) << "xmlsec1 could not encrypt the assertion";
    return withoutDeclaration(in.readAll());
}

bool TestSamlProvider::verifies(const QByteArray& request, const QString& certificateFile)
{
    // The ID attribute has to be declared for AuthnRequest so that the signature's reference
    // resolves. A wrong key, altered content and a request without a signature all give false
    // alike.
    const int serial = ++m_serial;
    bool ok = false;
    run(QStringLiteral("xmlsec1"),
        {QStringLiteral("--verify"), QStringLiteral("--pubkey-cert-pem"), certificateFile,
         QStringLiteral("--id-attr:ID"), QStringLiteral("urn:oasis:names:tc:SAML:2.0:protocol:AuthnRequest"),
         file(QStringLiteral("request%1.xml").arg(serial), request)},
        &ok);
    return ok;
}
