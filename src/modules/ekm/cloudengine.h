#pragma once

#include "runningengine.h"

#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>
#include <QtNetwork/QSslCertificate>

#include <memory>

namespace tesk::modules {
class HttpsClient;
}

namespace tesk::ekm {

// The settings of an installed cloud engine package, as its "engine.json"
// holds them (cloudprotocol.h names the members).
struct CloudSettings
{
    QUrl address;
    // A secret: never in a log line, an answer or an error text.
    QString apiKey;
    QString caFile;

    // The settings, or the reason they cannot serve in error (which names
    // members, never the key).
    static CloudSettings fromJson(const QJsonObject& document, QString& error);
    // The members as "engine.json" stores them.
    QJsonObject toJson() const;
};

// The cloud engine "cloud_1_linux": sends stored files to an analysis
// service over HTTPS and asks it how an analysis goes (the protocol of
// cloudprotocol.h). The service's certificate is verified against the
// system's authorities and those of the settings' CA file.
//
// Requests run on the module's pool threads, any number at once; the HTTPS
// client is the module's and must outlive the engine. Failures answer rc -1
// with a reason that holds no secret.
class CloudEngine
{
public:
    static QString engineId();

    // Throws StoreError when the settings cannot serve (not HTTPS, no key, a
    // CA file that holds no certificate).
    static std::unique_ptr<CloudEngine> load(const CloudSettings& settings, const QString& version,
                                             modules::HttpsClient& http);

    QString engineVersion() const { return m_version; }
    QVariantMap statusMap() const;

    // Task 0 with the open stored file, task 1 with the service's data id:
    // {"rc": 0, "result": {"result": the service's answer}} or {"rc", "error"}.
    QVariantMap submit(int fd, quint64 timeoutMs) const;
    QVariantMap status(const QString& dataId, quint64 timeoutMs) const;

private:
    CloudEngine(const CloudSettings& settings, const QString& version, QList<QSslCertificate> authorities,
                modules::HttpsClient& http);
    QVariantMap exchange(const QString& path, const QByteArray& body, bool post, quint64 timeoutMs) const;

    const CloudSettings m_settings;
    const QString m_version;
    const QList<QSslCertificate> m_authorities;
    modules::HttpsClient& m_http;
};

// The loaded cloud engine, if any.
using RunningCloud = RunningEngine<CloudEngine>;

} // namespace tesk::ekm
