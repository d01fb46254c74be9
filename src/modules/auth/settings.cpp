/*
 * Turns the "idp" and "sp" maps of an input into typed settings for OpenID Connect or SAML, or
 * into a single error text. The helpers share the caller's error string and write to it only while
 * it is empty, so a reader can run on past a problem and still report the first one. Both readers
 * therefore clear that string before anything else. Certificates and keys pass through one
 * template that takes PEM or bare base64 DER and hands back a shared pointer with the matching
 * OpenSSL release function.
 */
#include "settings.h"

#include "common/extension/authwire.h"

#include <QtNetwork/QHostAddress>

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tesk::auth {

namespace {

QString missing(const char* side, const QString& name)
{
    return QStringLiteral("The %1 setting \"%2\" is missing").arg(QLatin1String(side), name);
}

// A required text setting; empty text and error set when absent or empty.
QString requiredText(const QVariantMap& settings, const char* side, const QString& name, QString* error)
{
    // An absent name and a value without a text form, such as a nested map, both give empty text
    // and so count as missing.
    const QString value = settings.value(name).toString();
    if (value.isEmpty() && error->isEmpty())
        *error = missing(side, name);
    return value;
}

// Hands back the parsed URL even when it is refused, so callers must judge by error and not by the
// result. An absent optional address gives an empty URL and leaves error alone.
QUrl endpoint(const QVariantMap& idp, const QString& name, bool required, QString* error)
{
    const QString text = idp.value(name).toString();
    if (text.isEmpty()) {
        if (required && error->isEmpty())
            *error = missing("identity provider", name);
        return {};
    }
    // Strict mode leaves a malformed address invalid, which the check below refuses; the tolerant
    // default would try to repair it.
    const QUrl url(text, QUrl::StrictMode);
    if (!isAcceptedEndpoint(url) && error->isEmpty())
        *error = QStringLiteral("The identity provider setting \"%1\" must be an https URL; plain http is "
                                "accepted only for a loopback host")
                     .arg(name);
    return url;
}

// The DER bytes of base64 text, whitespace ignored; empty when it is not base64.
QByteArray derFromBase64(const QString& text)
{
    QByteArray compact = text.toLatin1();
    // Base64 in metadata is often wrapped over several lines, and the strict decoding below would
    // stop at the first line break.
    compact.replace(' ', "").replace('\n', "").replace('\r', "").replace('\t', "");
    auto decoded = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

bool isPem(const QString& text)
{
    // The marker may stand anywhere, because the PEM reader skips text in front of it.
    return text.contains(QLatin1String("-----BEGIN "));
}

// The object of PEM text that fromPem reads, or of base64 DER that fromDer reads.
template<typename T, typename FromPem, typename FromDer>
std::shared_ptr<T> readPemOrDer(const QString& text, FromPem&& fromPem, FromDer&& fromDer, void (*release)(T*))
{
    T* object = nullptr;
    if (isPem(text)) {
        const QByteArray bytes = text.toUtf8();
        // The BIO reads the bytes in place without copying them, so bytes has to outlive it.
        BIO* bio = BIO_new_mem_buf(bytes.constData(), int(bytes.size()));
        object = bio ? fromPem(bio) : nullptr;
        BIO_free(bio);
    } else {
        const QByteArray der = derFromBase64(text);
        // The d2i functions move the pointer they are given past what they read, hence a separate
        // cursor.
        const auto* cursor = reinterpret_cast<const unsigned char*>(der.constData());
        object = der.isEmpty() ? nullptr : fromDer(&cursor, long(der.size()));
    }
    return object ? std::shared_ptr<T>(object, release) : nullptr;
}

std::shared_ptr<X509> readCertificate(const QString& text)
{
    return readPemOrDer(
        text, [](BIO* bio) { return PEM_read_bio_X509(bio, nullptr, nullptr, nullptr); },
        [](const unsigned char** der, long size) { return d2i_X509(nullptr, der, size); }, X509_free);
}

// Never asks for a passphrase: an encrypted key does not parse.
int noPassphrase(char*, int, int, void*)
{
    // OpenSSL takes a negative length as failure; with no callback at all it would prompt on the
    // terminal.
    return -1;
}

std::shared_ptr<EVP_PKEY> readPrivateKey(const QString& text)
{
    // Either form may yield a key of another kind than RSA; the caller checks for that.
    return readPemOrDer(
        text, [](BIO* bio) { return PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, nullptr); },
        [](const unsigned char** der, long size) { return d2i_AutoPrivateKey(nullptr, der, size); }, EVP_PKEY_free);
}

} // namespace

QVariantMap failure(const QString& error)
{
    return failureAnswer(rc::Failed, error);
}

bool isAcceptedEndpoint(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    if (url.scheme() != QLatin1String("http"))
        return false;
    const QString host = url.host();
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback();
}

std::optional<OidcSettings> readOidcSettings(const QVariantMap& input, QString* error)
{
    const QVariantMap idp = input.value(key::idp()).toMap();
    const QVariantMap sp = input.value(key::sp()).toMap();
    error->clear();
    OidcSettings settings;
    // Kept as the text given, since it is compared with "iss" as text and a trip through QUrl
    // could alter it. The next call only checks it.
    settings.issuer = idp.value(setting::issuer()).toString();
    endpoint(idp, setting::issuer(), true, error);
    settings.authorizationEndpoint = endpoint(idp, setting::authorizationEndpoint(), true, error);
    settings.tokenEndpoint = endpoint(idp, setting::tokenEndpoint(), true, error);
    settings.userinfoEndpoint = endpoint(idp, setting::userinfoEndpoint(), true, error);
    // Checked when given, but not kept in the settings.
    endpoint(idp, setting::endSessionEndpoint(), false, error);
    settings.clientId = requiredText(sp, "service provider", setting::clientId(), error);
    settings.clientSecret = requiredText(sp, "service provider", setting::clientSecret(), error);
    settings.loginUrl = requiredText(sp, "service provider", setting::loginUrl(), error);
    settings.scopes = sp.value(setting::scopes()).toStringList();
    // Every check has run by now; with both the token endpoint and the client id missing, the
    // endpoint is the one named.
    if (!error->isEmpty())
        return std::nullopt;
    return settings;
}

std::optional<SamlSettings> readSamlSettings(const QVariantMap& input, QString* error)
{
    const QVariantMap idp = input.value(key::idp()).toMap();
    const QVariantMap sp = input.value(key::sp()).toMap();
    error->clear();
    SamlSettings settings;
    const QString certificate = requiredText(idp, "identity provider", setting::x509Cert(), error);
    if (!error->isEmpty())
        return std::nullopt;
    settings.certificate = readCertificate(certificate);
    if (!settings.certificate) {
        *error = QStringLiteral("The identity provider setting \"%1\" is not a certificate").arg(setting::x509Cert());
        return std::nullopt;
    }
    // A key that is present must be readable and RSA even when the flag is off; an empty text
    // counts as present and is refused as not a private key.
    if (sp.contains(setting::privateKey())) {
        const std::shared_ptr<EVP_PKEY> key = readPrivateKey(sp.value(setting::privateKey()).toString());
        if (!key) {
            *error = QStringLiteral("The service provider setting \"%1\" is not a private key").arg(setting::privateKey());
            return std::nullopt;
        }
        // It unwraps the keys of encrypted assertions and signs requests with RSA-SHA256.
        if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
            *error = QStringLiteral("The service provider setting \"%1\" is not an RSA key").arg(setting::privateKey());
            return std::nullopt;
        }
        // With the flag off the checked key is dropped and privateKey stays null.
        if (sp.value(setting::supportPrivateKey()).toBool())
            settings.privateKey = key;
    } else if (sp.value(setting::supportPrivateKey()).toBool()) {
        *error = missing("service provider", setting::privateKey());
        return std::nullopt;
    }
    const QVariantMap login = idp.value(setting::loginMethod()).toMap();
    const QString address = login.value(setting::redirect()).toString();
    settings.loginAddress = QUrl(address, QUrl::StrictMode);
    if (address.isEmpty()) {
        *error = missing("identity provider", setting::loginMethod() + QLatin1Char('.') + setting::redirect());
        return std::nullopt;
    }
    if (!isAcceptedEndpoint(settings.loginAddress)) {
        *error = QStringLiteral("The identity provider setting \"%1.%2\" must be an https URL; plain http is "
                                "accepted only for a loopback host")
                     .arg(setting::loginMethod(), setting::redirect());
        return std::nullopt;
    }
    // True only together with a key, so whoever sees signRequests set can rely on privateKey;
    // without a key the provider's flag has no effect.
    settings.signRequests = idp.value(setting::authnRequestSigned()).toBool() && settings.privateKey;
    // Error is still empty here, as each failure above returned at once, so the first of these
    // three to be missing is reported.
    settings.loginUrl = requiredText(sp, "service provider", setting::loginUrl(), error);
    settings.entityId = requiredText(sp, "service provider", setting::entityId(), error);
    settings.providerEntityId = requiredText(idp, "identity provider", setting::entityId(), error);
    if (!error->isEmpty())
        return std::nullopt;
    // allowAesCbc keeps its default of false, since it is not read from this input.
    return settings;
}

} // namespace tesk::auth
