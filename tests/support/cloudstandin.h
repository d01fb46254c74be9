#pragma once

// A stand-in for the analysis service of our cloud engine: the protocol of
// modules/ekm/cloudprotocol.h over HTTPS on 127.0.0.1, answering as the test
// scripts it.

#include "common/extension/ekmwire.h"
#include "modules/ekm/cloudprotocol.h"
#include "support/testhttpserver.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUrl>

#include <mutex>

namespace testsupport {

class CloudStandIn
{
public:
    enum class Behaviour {
        // {"data_id", "status", "process_info": {"progress_percentage"}}.
        Answer,
        // 401 to every request, whatever key it carries.
        RefuseKey,
        // Takes the request and never answers.
        Silent,
    };

    // The API key it takes.
    static QString apiKey() { return QStringLiteral("standin-key-5b1e9c"); }

    explicit CloudStandIn(const TestCredential& tls)
        : m_server([this](const TestRequest& request) { return answer(request); }, tls)
    {
    }

    void script(Behaviour behaviour, int progress = 0, const QString& dataId = QStringLiteral("abc"))
    {
        std::lock_guard lock(m_mutex);
        m_behaviour = behaviour;
        m_progress = progress;
        m_dataId = dataId;
    }

    // The address the engine's settings name.
    QString address() const { return m_server.url(QString()).toString(); }
    QList<TestRequest> requests() const { return m_server.requests(); }

    // The answer body for the analysis at the progress.
    static QByteArray body(const QString& dataId, int progress)
    {
        namespace key = tesk::ekm::key;
        return QJsonDocument(QJsonObject{{key::dataId(), dataId},
                                         {key::analysisStatus(), progress >= 100 ? "done" : "analyzing"},
                                         {key::processInfo(), QJsonObject{{key::progressPercentage(), progress}}}})
            .toJson(QJsonDocument::Compact);
    }

private:
    TestResponse answer(const TestRequest& request)
    {
        std::lock_guard lock(m_mutex);
        if (m_behaviour == Behaviour::Silent)
            return TestResponse({}, false);
        const QByteArray given = request.headers.value(tesk::ekm::cloudprotocol::apiKeyHeader());
        if (m_behaviour == Behaviour::RefuseKey || given != apiKey().toUtf8())
            return httpResponse(401, R"({"error":"invalid apikey"})", "Content-Type: application/json\r\n");
        return httpResponse(200, body(m_dataId, m_progress), "Content-Type: application/json\r\n");
    }

    mutable std::mutex m_mutex;
    Behaviour m_behaviour = Behaviour::Answer;
    int m_progress = 0;
    QString m_dataId = QStringLiteral("abc");
    // Last: its thread calls answer() until it is gone.
    TestHttpServer m_server;
};

} // namespace testsupport
