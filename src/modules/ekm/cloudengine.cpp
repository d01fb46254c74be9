/*
 * Turns calls on stored files and analysis ids into HTTPS requests and the service's replies into
 * answer maps. load() checks the settings, reads the extra authorities and builds the engine; what
 * it built stays constant afterwards, so calls share nothing but the HTTPS client. submit() reads
 * the file into memory and status() encodes the id, and both hand over to exchange(), which adds
 * the key, sends the request and sorts the reply by its HTTP status. Bad settings throw
 * StoreError, while later failures come back as an answer with an error text.
 */
#include "cloudengine.h"

#include "cloudprotocol.h"
#include "resourcestore.h"

#include "common/extension/ekmwire.h"
#include "modules/https/httpsclient.h"

#include <cerrno>
#include <limits>
#include <unistd.h>

namespace tesk::ekm {

namespace {
namespace cloudfiles {

const QString engineName = QStringLiteral("Cloud analysis");
// The largest file the engine sends; the exchange holds it in memory.
constexpr qint64 maxSubmitBytes = qint64(256) << 20;

QVariantMap failure(const QString& text)
{
    return {{key::rc(), int(rc::Failed)}, {key::error(), text}};
}

// The whole file from its start, or an error text.
QByteArray readWhole(int fd, QString& error)
{
    QByteArray bytes;
    char block[1 << 16];
    for (qint64 offset = 0;;) {
        // Reading at an explicit offset ignores the descriptor's own position and leaves it
        // unmoved, so the result starts at byte 0 whatever was read through it before.
        const ssize_t got = ::pread(fd, block, sizeof block, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = QStringLiteral("Could not read the file to send: %1").arg(systemError(errno));
            return {};
        }
        // An empty file ends here at once with a null array and no error, so callers must test the
        // error text, not the bytes.
        if (got == 0)
            return bytes;
        offset += got;
        // Counted on the bytes really read and checked before they are kept, so a file that grows
        // meanwhile is caught too. The limit is 268435456 bytes: a file of exactly that size
        // passes, one byte more fails.
        if (offset > maxSubmitBytes) {
            error = QStringLiteral("Cannot send the file: it exceeds the cloud engine's limit of %1 bytes")
                        .arg(maxSubmitBytes);
            return {};
        }
        bytes.append(block, got);
    }
}

} // namespace cloudfiles
} // namespace

// Returns the settings even when they are refused, and leaves error untouched when they are fine:
// pass an empty string and test it afterwards. The first failed check is the one reported.
CloudSettings CloudSettings::fromJson(const QJsonObject& document, QString& error)
{
    CloudSettings settings;
    const QString address = document.value(cloudprotocol::addressKey()).toString();
    settings.address = QUrl(address, QUrl::StrictMode);
    settings.apiKey = document.value(cloudprotocol::apiKeyKey()).toString();
    // A missing member and one that is not a string both read as empty here. The last check tells
    // them apart: leaving the CA file out is fine, naming it as "" or 5 is refused.
    settings.caFile = document.value(cloudprotocol::caFileKey()).toString();
    // The key travels with every request: never over plain HTTP.
    if (!settings.address.isValid() || settings.address.scheme() != QLatin1String("https")
        || settings.address.host().isEmpty() || settings.address.hasQuery() || settings.address.hasFragment()
        || !settings.address.userInfo().isEmpty())
        // Shown without the parts that may hold secrets.
        error = QStringLiteral("\"%1\" must be an HTTPS address without user, query or fragment, not \"%2\"")
                    .arg(cloudprotocol::addressKey(),
                         shownId(settings.address.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery
                                                                  | QUrl::RemoveFragment)));
    else if (settings.apiKey.isEmpty())
        error = QStringLiteral("\"%1\" is missing or empty").arg(cloudprotocol::apiKeyKey());
    else if (!document.value(cloudprotocol::caFileKey()).isUndefined() && settings.caFile.isEmpty())
        error = QStringLiteral("\"%1\" must name a file").arg(cloudprotocol::caFileKey());
    return settings;
}

// An empty CA file is left out rather than stored as "", because fromJson() refuses a member that
// is present but empty; load() depends on this round trip.
QJsonObject CloudSettings::toJson() const
{
    QJsonObject document{{cloudprotocol::addressKey(), address.toString()}, {cloudprotocol::apiKeyKey(), apiKey}};
    if (!caFile.isEmpty())
        document.insert(cloudprotocol::caFileKey(), caFile);
    return document;
}

QString CloudEngine::engineId()
{
    return QStringLiteral("cloud_1_linux");
}

std::unique_ptr<CloudEngine> CloudEngine::load(const CloudSettings& settings, const QString& version,
                                               modules::HttpsClient& http)
{
    QString error;
    // Sends the settings through their stored form to apply the same checks to settings that were
    // filled in by hand. The parsed copy is dropped; only the error counts.
    CloudSettings::fromJson(settings.toJson(), error);
    if (!error.isEmpty())
        throw StoreError{QStringLiteral("Cannot load engine \"%1\": %2").arg(engineId(), error)};
    QList<QSslCertificate> authorities;
    if (!settings.caFile.isEmpty()) {
        // FixedString takes the path literally, so a "*" or "[" in it is no wildcard. A file that
        // cannot be read gives an empty list just like one without certificates, hence one error
        // for both.
        authorities = QSslCertificate::fromPath(settings.caFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
        if (authorities.isEmpty())
            throw StoreError{QStringLiteral("Could not read certificate authority file \"%1\": it holds no PEM certificate")
                                 .arg(settings.caFile)};
    }
    return std::unique_ptr<CloudEngine>(new CloudEngine(settings, version, std::move(authorities), http));
}

CloudEngine::CloudEngine(const CloudSettings& settings, const QString& version, QList<QSslCertificate> authorities,
                         modules::HttpsClient& http)
    : m_settings(settings)
    , m_version(version)
    , m_authorities(std::move(authorities))
    , m_http(http)
{
}

// Built without asking the service: a loaded engine reports itself active even while the service
// cannot be reached.
QVariantMap CloudEngine::statusMap() const
{
    return {
        {status::engineType(), enginetype::Cloud},
        {status::engineName(), cloudfiles::engineName},
        {status::engineVersion(), m_version},
        {status::databaseVersion(), QString()},
        {status::definitionTime(), quint64(0)},
        {status::active(), true},
    };
}

QVariantMap CloudEngine::submit(int fd, quint64 timeoutMs) const
{
    QString error;
    const QByteArray bytes = cloudfiles::readWhole(fd, error);
    if (!error.isEmpty())
        return cloudfiles::failure(error);
    // The time-out bounds the exchange alone; the time spent reading the file is not taken off it.
    return exchange(cloudprotocol::submitPath(), bytes, true, timeoutMs);
}

QVariantMap CloudEngine::status(const QString& dataId, quint64 timeoutMs) const
{
    if (dataId.isEmpty())
        return cloudfiles::failure(QStringLiteral("Cannot ask the cloud service about an analysis without \"id\""));
    // One path segment whatever the id holds.
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(dataId));
    // An id "a/b" arrives here as "a%2Fb" and gives the path "/file/a%2Fb". Unencoded, its slash
    // would address another resource.
    return exchange(cloudprotocol::statusPath(encoded), QByteArray(), false, timeoutMs);
}

QVariantMap CloudEngine::exchange(const QString& path, const QByteArray& body, bool post, quint64 timeoutMs) const
{
    modules::HttpRequest request;
    request.url = m_settings.address;
    QString base = m_settings.address.path();
    // The protocol's paths begin with a slash, so an address path "/api/" must lose its own:
    // "/api" and "/file" give "/api/file", not "/api//file".
    while (base.endsWith(u'/'))
        base.chop(1);
    // Tolerant mode keeps the percent sequences of an encoded id. The default mode takes the path
    // as decoded text and would turn "%2F" into "%252F".
    request.url.setPath(base + path, QUrl::TolerantMode);
    request.headers = {{cloudprotocol::apiKeyHeader(), m_settings.apiKey.toUtf8()}};
    if (post) {
        // Never a null array: an empty file is still a POST.
        request.body = body.isNull() ? QByteArray("") : body;
        request.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/octet-stream")});
    }
    // Capped before the cast, since a larger value such as 3000000000 does not fit an int and
    // could come out negative.
    request.timeoutMs = int(qMin(timeoutMs, quint64(std::numeric_limits<int>::max())));
    request.authorities = m_authorities;
    const modules::HttpResult answer = m_http.send(request);
    if (answer.status == 0)
        return cloudfiles::failure(QStringLiteral("Could not reach the cloud service: %1").arg(answer.error));
    if (answer.status == 401 || answer.status == 403)
        return cloudfiles::failure(
            QStringLiteral("The cloud service refused the API key (HTTP status %1)").arg(answer.status));
    // Anything outside 200 to 299 fails, a 302 included. The check for 401 and 403 has to stay
    // ahead of this one, which would otherwise swallow them.
    if (answer.status < 200 || answer.status > 299)
        return cloudfiles::failure(QStringLiteral("The cloud service answered HTTP status %1").arg(answer.status));
    if (answer.body.size() > modules::HttpsClient::MaxAnswerBytes)
        return cloudfiles::failure(
            QStringLiteral("The cloud service's answer exceeds %1 bytes").arg(modules::HttpsClient::MaxAnswerBytes));
    // The service's reply is passed on as text, neither parsed nor checked; the inner map pairs it
    // with the engine's id.
    return {{key::rc(), int(rc::Ok)}, {key::result(), QVariantMap{{key::engineId(), engineId()}, {key::result(), QString::fromUtf8(answer.body)}}}};
}

} // namespace tesk::ekm
