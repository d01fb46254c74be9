/*
 * Builds the redirect address that carries a SAML AuthnRequest and checks the Response that comes
 * back for it. The two directions meet in the attempt's nonce: logInUrl sends it as the request's
 * ID, and complete demands the same ID in InResponseTo. Checking runs from the outside in: Base64
 * and XML, status, signatures and decryption, and only then what the assertion says about address,
 * issuer, request, time and audience. The settings stay constant, so the replay cache, which has
 * its own mutex, is the only state that log-ins share.
 */
#include "samlprovider.h"

#include "samlxml.h"

#include "common/extension/authwire.h"

#include <QtCore/QDateTime>
#include <QtCore/QXmlStreamWriter>

#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zlib.h>

namespace tesk::auth {

namespace {

const QString SuccessStatus = QStringLiteral("urn:oasis:names:tc:SAML:2.0:status:Success");
const QString BearerMethod = QStringLiteral("urn:oasis:names:tc:SAML:2.0:cm:bearer");
const QString PostBinding = QStringLiteral("urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST");
const QString RsaSha256 = QStringLiteral("http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");

// Converting to UTC first makes Qt end the text in "Z": 14:00:00 at offset +02:00 is written as
// 12:00:00Z. Milliseconds are dropped.
QString samlTime(const QDateTime& time)
{
    return time.toUTC().toString(Qt::ISODate);
}

QByteArray authnRequest(const SamlSettings& settings, const QString& id)
{
    QByteArray text;
    QXmlStreamWriter writer(&text);
    // Declared before the first element is started, both prefixes land on the root element, so the
    // Issuer needs no declaration of its own.
    writer.writeNamespace(QString::fromLatin1(xml::ProtocolNs), QStringLiteral("samlp"));
    writer.writeNamespace(QString::fromLatin1(xml::AssertionNs), QStringLiteral("saml"));
    writer.writeStartElement(QString::fromLatin1(xml::ProtocolNs), QStringLiteral("AuthnRequest"));
    writer.writeAttribute(QStringLiteral("ID"), id);
    writer.writeAttribute(QStringLiteral("Version"), QStringLiteral("2.0"));
    writer.writeAttribute(QStringLiteral("IssueInstant"), samlTime(QDateTime::currentDateTimeUtc()));
    writer.writeAttribute(QStringLiteral("Destination"), settings.loginAddress.toString(QUrl::FullyEncoded));
    // The request travels by redirect, but the answer is asked for by POST. That is why complete
    // decodes Base64 and does not inflate anything.
    writer.writeAttribute(QStringLiteral("ProtocolBinding"), PostBinding);
    // The same string that complete later compares with Destination and Recipient, character by
    // character.
    writer.writeAttribute(QStringLiteral("AssertionConsumerServiceURL"), settings.loginUrl);
    if (!settings.entityId.isEmpty())
        writer.writeTextElement(QString::fromLatin1(xml::AssertionNs), QStringLiteral("Issuer"), settings.entityId);
    writer.writeEndElement();
    return text;
}

// The request with its enveloped signature after the Issuer (or first).
QByteArray signedRequest(const QByteArray& request, EVP_PKEY* key)
{
    // xml::parse writes its reason through this pointer without testing it for null, so it needs
    // an object even though the text is dropped here. The caller learns of a failure from the
    // empty result.
    QString error;
    const xml::Document document = xml::parse(request, &error);
    // The signature refers to the root as "#" plus its ID, and xmlsec finds that element only
    // through the document's table of registered IDs.
    if (!document || !xml::registerIds(document.get()))
        return {};
    xmlNode* root = xml::rootElement(document.get());
    xmlNode* issuer = xml::child(root, xml::AssertionNs, "Issuer");
    if (!issuer) {
        // The signature then comes first, as the schema wants; a text node holds its place.
        issuer = xmlNewText(reinterpret_cast<const xmlChar*>(""));
        // Without an Issuer, authnRequest writes a root with no children, so the appended node is
        // also the first one. Being empty, it adds nothing to the serialized text. The document
        // owns it from here on.
        xmlAddChild(root, issuer);
    }
    if (!xml::signEnveloped(root, issuer, key))
        return {};
    return xml::serialize(root);
}

// DEFLATE without zlib's header and trailer, as the redirect binding wants.
QByteArray rawDeflate(const QByteArray& data)
{
    // The zeroed structure leaves the allocator fields null, which makes zlib use its default
    // ones.
    z_stream stream{};
    // The negative window size is what selects the raw format; with a positive one zlib would
    // write its header and checksum.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound gives the largest size the output can reach, so one deflate call with Z_FINISH
    // is enough and no loop is needed. The buffer is cut to the bytes really written afterwards.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(int(stream.total_out));
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : QByteArray();
}

// Signs with the key's default padding, which for RSA is the PKCS#1 v1.5 form that the SigAlg
// value names. The key type is not tested here: logInUrl calls signedRequest first, and that fails
// for a key that is not RSA.
QByteArray rsaSha256Signature(EVP_PKEY* key, const QByteArray& data)
{
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    // The call with a null output only asks for the largest signature length. The second call
    // signs and sets length to the real size, hence the final resize.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, bytes, size_t(data.size())) != 1)
        return {};
    QByteArray signature(int(length), Qt::Uninitialized);
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes,
                       size_t(data.size())) != 1)
        return {};
    signature.resize(int(length));
    return signature;
}

// Base64 may contain "+", "/" and "=", which have a meaning of their own in a query; they become
// "%2B", "%2F" and "%3D". The name is written as it is, so it must need no encoding.
QByteArray queryItem(const char* name, const QByteArray& value)
{
    return QByteArray(name) + '=' + value.toPercentEncoding();
}

// The attributes by name: one value as text, several as a text list.
QVariantMap attributesOf(const xmlNode* assertion)
{
    QVariantMap attributes;
    for (const xmlNode* statement = assertion->children; statement; statement = statement->next) {
        if (!xml::is(statement, xml::AssertionNs, "AttributeStatement"))
            continue;
        for (const xmlNode* attribute = statement->children; attribute; attribute = attribute->next) {
            if (!xml::is(attribute, xml::AssertionNs, "Attribute"))
                continue;
            QStringList values;
            for (const xmlNode* value = attribute->children; value; value = value->next) {
                if (xml::is(value, xml::AssertionNs, "AttributeValue"))
                    values.append(xml::text(value));
            }
            const QString name = xml::attribute(attribute, "Name").value_or(QString());
            // An attribute without values is stored as an empty list. A name that occurs again,
            // even in another AttributeStatement, replaces the earlier entry and does not add to
            // it.
            if (!name.isEmpty())
                attributes.insert(name, values.size() == 1 ? QVariant(values.first()) : QVariant(values));
        }
    }
    return attributes;
}

// False when a time is not xs:dateTime or the moment lies outside
// [NotBefore - skew, NotOnOrAfter + skew).
bool withinTimes(const xmlNode* element, const QDateTime& now)
{
    // A missing element sets no limit here. An assertion without Conditions still fails in
    // complete, because meantFor then finds no audience restriction.
    if (!element)
        return true;
    const qint64 skewMs = ClockSkewSeconds * 1000;
    for (const char* name : {"NotBefore", "NotOnOrAfter"}) {
        const std::optional<QString> text = xml::attribute(element, name);
        if (!text)
            continue;
        const QDateTime time = QDateTime::fromString(*text, Qt::ISODateWithMs);
        if (!time.isValid())
            return false;
        const bool notBefore = qstrcmp(name, "NotBefore") == 0;
        // The skew widens both ends, and only the late end is exclusive. With a skew of 60 s, for
        // example, NotBefore 12:01:00 passes from 12:00:00 on, and NotOnOrAfter 12:10:00 passes
        // until just before 12:11:00.
        if (notBefore ? now.msecsTo(time) > skewMs : time.msecsTo(now) >= skewMs)
            return false;
    }
    return true;
}

// The SubjectConfirmationData of the subject's bearer confirmation; null when none.
const xmlNode* bearerConfirmation(const xmlNode* subject)
{
    for (const xmlNode* node = subject ? subject->children : nullptr; node; node = node->next) {
        // The first bearer confirmation decides. If it has no SubjectConfirmationData the result
        // is null, even when a later bearer confirmation has one.
        if (xml::is(node, xml::AssertionNs, "SubjectConfirmation") &&
            xml::attribute(node, "Method") == BearerMethod)
            return xml::child(node, xml::AssertionNs, "SubjectConfirmationData");
    }
    return nullptr;
}

// Every AudienceRestriction must name the audience, and there must be one.
bool meantFor(const xmlNode* conditions, const QString& audience)
{
    // Restrictions are joined by "and", the audiences within one by "or": with one restriction
    // naming A and B and another naming B and C, only B is accepted. Starting from false refuses
    // conditions that carry no restriction at all.
    bool restricted = false;
    for (const xmlNode* node = conditions ? conditions->children : nullptr; node; node = node->next) {
        if (!xml::is(node, xml::AssertionNs, "AudienceRestriction"))
            continue;
        restricted = true;
        bool named = false;
        for (const xmlNode* entry = node->children; entry && !named; entry = entry->next)
            named = xml::is(entry, xml::AssertionNs, "Audience") && xml::text(entry).trimmed() == audience;
        if (!named)
            return false;
    }
    return restricted;
}

// The text of the element's saml:Issuer; null when it has none.
std::optional<QString> issuerOf(const xmlNode* element)
{
    // Trimmed, because line breaks and indentation around the value would otherwise make the
    // comparison with the configured entity id fail.
    const xmlNode* issuer = xml::child(element, xml::AssertionNs, "Issuer");
    return issuer ? std::optional<QString>(xml::text(issuer).trimmed()) : std::nullopt;
}

} // namespace

bool ReplayCache::accept(const QString& assertionId, const QDateTime& notOnOrAfter, const QDateTime& now)
{
    // Without an ID a repeat could not be recognised, and without a valid time nothing would say
    // when the entry may be dropped.
    if (assertionId.isEmpty() || !notOnOrAfter.isValid())
        return false;
    // Held over both the clean-up and the insertion, so when two threads bring the same assertion
    // at once, only one of them gets true.
    std::lock_guard lock(m_mutex);
    // Kept while the skew could still let it through.
    const QDateTime forgetBefore = now.addSecs(-ClockSkewSeconds);
    // With a skew of 60 s, for example, an end of 12:10:00 is kept up to and including 12:11:00,
    // the moment from which withinTimes refuses the assertion. No gap is left in which a forgotten
    // ID would still be in time.
    for (auto it = m_accepted.begin(); it != m_accepted.end();)
        it = it->second < forgetBefore ? m_accepted.erase(it) : std::next(it);
    // emplace leaves an existing entry untouched and reports false for it, which is the answer for
    // a repeat.
    return m_accepted.emplace(assertionId, notOnOrAfter).second;
}

SamlProvider::SamlProvider(SamlSettings settings)
    : m_settings(std::move(settings))
{
}

// Derived from the attempt alone, so logInUrl and complete arrive at the same ID without storing
// it: the nonce "4fA" gives "_4fA".
QString SamlProvider::requestId(const LoginAttempt& attempt)
{
    // An xs:ID may not start with a digit or a dash, as base64url can.
    return QLatin1Char('_') + QString::fromLatin1(attempt.nonce);
}

QUrl SamlProvider::logInUrl(const QString& attemptId, const LoginAttempt& attempt) const
{
    QByteArray request = authnRequest(m_settings, requestId(attempt));
    // Signed twice: providers of the redirect binding check the query's
    // signature, those and tools that read the request itself its XML one.
    if (m_settings.signRequests)
        request = signedRequest(request, m_settings.privateKey.get());
    // An empty request means that signing failed. It must not reach rawDeflate, which would turn
    // no input into a short but non-empty stream, and the failure would go unnoticed.
    const QByteArray deflated = request.isEmpty() ? QByteArray() : rawDeflate(request);
    if (deflated.isEmpty())
        return {};
    QByteArray query = queryItem("SAMLRequest", deflated.toBase64()) + '&' +
                       queryItem("RelayState", attemptId.toUtf8());
    if (m_settings.signRequests) {
        // The binding signs the query as sent, in this order.
        query += '&' + queryItem("SigAlg", RsaSha256.toLatin1());
        // Covers the items in their percent-encoded form up to and including SigAlg. The encoded
        // text must not be rebuilt after this point, since another spelling of the same values
        // would no longer match the signature.
        const QByteArray signature = rsaSha256Signature(m_settings.privateKey.get(), query);
        if (signature.isEmpty())
            return {};
        query += '&' + queryItem("Signature", signature.toBase64());
    }
    QUrl url = m_settings.loginAddress;
    // Parameters that the login address already has are kept in front: "tenant=1" becomes
    // "tenant=1&SAMLRequest=...". They are not part of the signed text. Strict mode takes the
    // encoded query without the corrections of Qt's tolerant mode.
    const QByteArray existing = url.query(QUrl::FullyEncoded).toLatin1();
    url.setQuery(QString::fromLatin1(existing.isEmpty() ? query : existing + '&' + query), QUrl::StrictMode);
    return url;
}

QVariantMap SamlProvider::complete(const QString& attemptId, const LoginAttempt& attempt,
                                   const QString& response)
{
    // simplified turns each run of white space into one space and replace then removes those, so
    // Base64 broken into lines is accepted. The strict option fails on any other character outside
    // the alphabet.
    const auto decoded = QByteArray::fromBase64Encoding(response.toLatin1().simplified().replace(' ', ""),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // Empty input decodes without an error, so the empty result needs a test of its own.
    if (!decoded || decoded.decoded.isEmpty())
        return failure(QStringLiteral("The SAML response is not Base64"));
    QString error;
    const xml::Document document = xml::parse(*decoded, &error);
    if (!document)
        return failure(error);
    xmlNode* root = xml::rootElement(document.get());
    if (!xml::is(root, xml::ProtocolNs, "Response"))
        return failure(QStringLiteral("The SAML message is not a Response"));

    // child returns null for a null parent, so a missing Status ends up as an empty code, which is
    // not success. Only the outermost StatusCode is read. No signature has been checked yet, but
    // the status can only end the log-in here, not complete it.
    const xmlNode* status = xml::child(xml::child(root, xml::ProtocolNs, "Status"), xml::ProtocolNs, "StatusCode");
    const QString statusCode = status ? xml::attribute(status, "Value").value_or(QString()) : QString();
    if (statusCode != SuccessStatus) {
        QVariantMap answer = failureAnswer(
            rc::Cancelled, QStringLiteral("The identity provider ended the log-in with \"%1\"").arg(statusCode));
        answer.insert(key::output(), QVariantMap{{key::id(), attemptId}});
        return answer;
    }

    // Has to come before the signature checks, which find the signed element by its registered ID;
    // with a shared ID it would be unclear which element is meant.
    if (!xml::registerIds(document.get()))
        return failureAnswer(rc::InvalidSignature, QStringLiteral("Two elements of the SAML response share an ID"));
    // A borrowed pointer that the configured certificate keeps alive, so it is not freed here.
    // Signatures are checked with this key, not with one the message brings along.
    EVP_PKEY* providerKey = X509_get0_pubkey(m_settings.certificate.get());
    bool signedByProvider = false;
    // A signature on the Response is optional, but one that is present must hold: a valid
    // signature on the assertion does not make up for a bad one here.
    if (xmlNode* signature = xml::child(root, xml::SignatureNs, "Signature")) {
        if (!xml::verifyEnveloped(signature, root, providerKey))
            return failureAnswer(rc::InvalidSignature, QStringLiteral("The SAML response's signature is not valid"));
        signedByProvider = true;
    }
    // One assertion anywhere, so no other one can stand in for the signed one.
    const int assertions = xml::countElements(root, xml::AssertionNs, "Assertion") +
                           xml::countElements(root, xml::AssertionNs, "EncryptedAssertion");
    // The count covers the whole tree, these look-ups only the root's direct children. A single
    // assertion hidden deeper therefore gives a count of 1 with both pointers null and is refused;
    // one plain and one encrypted assertion give 2.
    xmlNode* assertion = xml::child(root, xml::AssertionNs, "Assertion");
    xmlNode* encrypted = xml::child(root, xml::AssertionNs, "EncryptedAssertion");
    if (assertions != 1 || (!assertion && !encrypted))
        return failureAnswer(rc::InvalidSignature,
                       QStringLiteral("The SAML response carries %1 assertions, not one").arg(assertions));

    // Must live until the method returns: for an encrypted assertion, the node pointers used below
    // point into this document and not into the outer one.
    xml::Document decrypted;
    if (encrypted) {
        xmlNode* data = xml::child(encrypted, xml::EncryptionNs, "EncryptedData");
        const std::optional<QByteArray> plain =
            data && m_settings.privateKey
                ? xml::decrypt(encrypted, data, m_settings.privateKey.get(), m_settings.allowAesCbc)
                : std::nullopt;
        if (plain)
            decrypted = xml::parse(*plain, &error);
        // Missing EncryptedData, no private key, a refused algorithm, failed decryption and plain
        // text that does not parse all end here with the same answer.
        if (!decrypted)
            return failureAnswer(rc::DecryptionFailed,
                           QStringLiteral("The SAML response's encrypted assertion could not be decrypted"));
        assertion = xml::rootElement(decrypted.get());
        // The earlier count could not see into the cipher text, and the decrypted text is a
        // document with its own ID table, so both steps are repeated. A second Assertion nested in
        // the first gives a count of 2 and is refused.
        if (!xml::is(assertion, xml::AssertionNs, "Assertion") ||
            xml::countElements(assertion, xml::AssertionNs, "Assertion") != 1 || !xml::registerIds(decrypted.get()))
            return failureAnswer(rc::InvalidSignature, QStringLiteral("The SAML response's encrypted assertion is not "
                                                                "one assertion"));
    }
    if (xmlNode* signature = xml::child(assertion, xml::SignatureNs, "Signature")) {
        if (!xml::verifyEnveloped(signature, assertion, providerKey))
            return failureAnswer(rc::InvalidSignature, QStringLiteral("The SAML assertion's signature is not valid"));
        signedByProvider = true;
    }
    // From here on a verified signature covers the assertion. The root's own attributes are
    // covered only if the Response itself was signed.
    if (!signedByProvider)
        return failureAnswer(rc::InvalidSignature, QStringLiteral("Neither the SAML response nor its assertion is signed"));

    const xmlNode* subject = xml::child(assertion, xml::AssertionNs, "Subject");
    const xmlNode* confirmation = bearerConfirmation(subject);
    // A missing attribute compares unequal to any string, so it is refused like a wrong one. The
    // same holds for Recipient, and a missing Subject shows up as a null confirmation.
    if (xml::attribute(root, "Destination") != m_settings.loginUrl)
        return failureAnswer(rc::WrongUrl, QStringLiteral("The SAML response's Destination is not \"%1\"")
                                         .arg(m_settings.loginUrl));
    if (!confirmation || xml::attribute(confirmation, "Recipient") != m_settings.loginUrl)
        return failureAnswer(rc::WrongUrl, QStringLiteral("The SAML assertion's Recipient is not \"%1\"")
                                         .arg(m_settings.loginUrl));

    // The Response may leave out its Issuer, the assertion may not: an absent value never equals
    // the configured one.
    const std::optional<QString> responseIssuer = issuerOf(root);
    if ((responseIssuer && *responseIssuer != m_settings.providerEntityId)
        || issuerOf(assertion) != m_settings.providerEntityId)
        return failure(QStringLiteral("The SAML response or assertion was issued by another identity provider than "
                                      "\"%1\"")
                           .arg(m_settings.providerEntityId));

    // The signed assertion itself must name the request: the Response's
    // attribute may lie outside what the provider signed.
    const QString expectedRequest = requestId(attempt);
    // Both attributes are required, so a response that the provider sends without having been
    // asked is refused.
    if (xml::attribute(root, "InResponseTo") != expectedRequest
        || xml::attribute(confirmation, "InResponseTo") != expectedRequest)
        return failure(QStringLiteral("The SAML assertion does not answer the log-in attempt's request"));
    // withinTimes lets a missing limit pass, so its presence is demanded here. The replay check
    // below also relies on it when it dereferences the value.
    const std::optional<QString> confirmationEnd = xml::attribute(confirmation, "NotOnOrAfter");
    if (!confirmationEnd)
        return failure(QStringLiteral("The SAML assertion's bearer confirmation has no NotOnOrAfter"));
    const xmlNode* conditions = xml::child(assertion, xml::AssertionNs, "Conditions");
    // Read once, so that the time checks and the replay cache judge by the same moment.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (!withinTimes(conditions, now) || !withinTimes(confirmation, now))
        return failure(QStringLiteral("The SAML assertion is not valid at this time"));
    if (!meantFor(conditions, m_settings.entityId))
        return failure(QStringLiteral("The SAML assertion is meant for another audience than \"%1\"")
                           .arg(m_settings.entityId));
    const xmlNode* nameId = xml::child(subject, xml::AssertionNs, "NameID");
    if (!nameId || xml::text(nameId).isEmpty())
        return failure(QStringLiteral("The SAML assertion names no subject"));
    const QString assertionId = xml::attribute(assertion, "ID").value_or(QString());
    // Kept as the last check because accept stores the ID: a response refused earlier does not use
    // up its assertion. The time was already parsed successfully by withinTimes.
    if (!m_replays.accept(assertionId, QDateTime::fromString(*confirmationEnd, Qt::ISODateWithMs), now))
        return failure(QStringLiteral("The SAML assertion \"%1\" was accepted before").arg(assertionId));

    // The attributes go in first and the fixed keys after them, so an attribute that happens to
    // bear one of those names cannot replace the checked value.
    QVariantMap output = attributesOf(assertion);
    output.insert(key::nameId(), xml::text(nameId));
    output.insert(key::subjectIssuer(), m_settings.providerEntityId);
    output.insert(key::id(), attemptId);
    return outputAnswer(output);
}

} // namespace tesk::auth
