// The cloud engine of our engine-kernel module: its package installed and
// loaded through the core's engine-kernel client, its requests answered by
// a stand-in analysis service over HTTPS with an authority made by the test.

#include "common/extension/ekmwire.h"
#include "modules/ekm/cloudprotocol.h"

#include "support/cloudstandin.h"
#include "support/curlclient.h"
#include "support/ekmtestsupport.h"
#include "support/packagefolder.h"
#include "support/testcertificates.h"
#include "support/testservers.h"
#include "support/updatetestsupport.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <sys/stat.h>

namespace ekmcloudtest {

namespace key = tesk::ekm::key;
namespace ekmstatus = tesk::ekm::status;
namespace protocol = tesk::ekm::cloudprotocol;
using Behaviour = testsupport::CloudStandIn::Behaviour;
using ekmtest::Answer;

const QString engineId = QStringLiteral("cloud_1_linux");
constexpr int minute = 60000;

class EkmCloudIT : public ekmtest::EkmFixture
{
protected:
    void SetUp() override
    {
        EkmFixture::SetUp();
        authorityFile = path(QStringLiteral("authority.pem"));
        ASSERT_TRUE(testsupport::writePrivateFile(authorityFile, pki.authority.certificate.toPem()));
    }

    // The engine's settings for the stand-in, as its package's "engine.json" holds them.
    QJsonObject settings() const
    {
        return {{QStringLiteral("kind"), protocol::kind()},
                {protocol::addressKey(), service.address()},
                {protocol::apiKeyKey(), testsupport::CloudStandIn::apiKey()},
                {protocol::caFileKey(), authorityFile}};
    }

    updatetest::SignedPackage package(const QJsonObject& engineJson, const QString& version = QStringLiteral("1"))
    {
        testsupport::ArchiveEntry entry;
        entry.name = QStringLiteral("engine.json");
        entry.data = QJsonDocument(engineJson).toJson();
        return updatetest::writeEnginePackage(path(QStringLiteral("cloud-") + version + u'-' + QString::number(++made)),
                                              engineId.toUtf8(), "Cloud Engine", "cloud", "engine", version, {entry});
    }

    // Installs and loads the version of the engine with the settings.
    void loadEngine(const QJsonObject& engineJson, const QString& version = QStringLiteral("1"))
    {
        const updatetest::SignedPackage made = package(engineJson, version);
        QVariantMap result;
        QString error;
        ASSERT_TRUE(kernel.installEngine(made.descriptor, made.archive, minute, result, error)) << error.toStdString();
        ASSERT_TRUE(kernel.loadEngine(engineId, version, minute, result));
    }

    Answer cloud(int task, const QString& fileId, const QString& id = QString(), quint64 timeout = minute)
    {
        return ask([&](auto container, QString& error) {
            return kernel.fetchCloudResult(container, fileId, engineId, timeout, task, QString(), id, error);
        });
    }

    // No line the module or the core logged holds the API key.
    void expectNoKeyLogged()
    {
        const QList<QString> leaks = testsupport::linesGivingAway(log.sync(), {testsupport::CloudStandIn::apiKey()});
        EXPECT_TRUE(leaks.isEmpty()) << leaks.first().toStdString();
    }

    updatetest::ScopedSignerCertificate signer;
    const testsupport::TestPki pki = testsupport::makeTestPki();
    testsupport::CloudStandIn service{pki.server};
    QString authorityFile;
    int made = 0;
};

TEST_F(EkmCloudIT, ALoadedCloudPackageIsReportedActiveWithTheCloudTypeUntilItIsRemoved)
{
    ekmtest::Received events;
    ASSERT_EQ(bookRaw(tesk::ekm::event::EngineStatusChanged, {}, events), 0);
    ASSERT_TRUE(events.waitFor(5));
    const qsizetype before = events.maps().size();
    QVariantMap status;
    EXPECT_FALSE(kernel.fetchEngineStatus(engineId, status));

    loadEngine(settings());
    const QString record = QDir(path(QStringLiteral("engines"))).filePath(engineId + QStringLiteral("/engine/1/engine.json"));
    // It holds the API key.
    struct stat info{};
    ASSERT_EQ(::stat(QFile::encodeName(record).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_TRUE(kernel.fetchEngineStatus(engineId, status));
    const QVariantMap engine = status.value(engineId).toMap();
    EXPECT_EQ(engine.value(ekmstatus::engineType()).toInt(), 10);
    EXPECT_TRUE(engine.value(ekmstatus::active()).toBool());
    EXPECT_EQ(engine.value(ekmstatus::engineVersion()).toString(), QStringLiteral("1"));
    ASSERT_TRUE(events.waitFor(before + 1));
    const QVariantMap update = events.maps().at(before).value(key::payload()).toMap();
    EXPECT_EQ(update.value(key::operation()).toString(), ekmstatus::update());
    EXPECT_EQ(update.value(key::engineId()).toString(), engineId);

    QString error;
    ASSERT_TRUE(kernel.removeEngine(engineId, QStringLiteral("1"), minute, QStringLiteral("production"), error))
        << error.toStdString();
    EXPECT_FALSE(kernel.fetchEngineStatus(engineId, status));
    EXPECT_FALSE(QFileInfo::exists(record));
    ASSERT_TRUE(events.waitFor(before + 2));
    EXPECT_EQ(events.maps().at(before + 1).value(key::payload()).toMap().value(key::operation()).toString(),
              ekmstatus::remove());
    expectNoKeyLogged();
}

TEST_F(EkmCloudIT, CloudPackagesThatCannotServeAreRefused)
{
    struct Case
    {
        const char* name;
        QJsonObject changes;
        bool dropKey;
        int rc;
    };
    const Case cases[] = {
        {"another kind of engine code", {{"kind", "signature"}}, false, -404},
        {"plain HTTP would carry the key in clear", {{"address", "http://127.0.0.1:1"}}, false, -405},
        {"an address that is none", {{"address", "not an address"}}, false, -405},
        {"no API key", {}, true, -405},
        {"an empty CA file name", {{"ca_file", ""}}, false, -405},
        {"a password in the address", {{"address", "https://user:pw-secret@127.0.0.1:1"}}, false, -405},
        {"a token in the query", {{"address", "https://127.0.0.1:1/?token=pw-secret"}}, false, -405},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject engineJson = settings();
        for (auto change = c.changes.begin(); change != c.changes.end(); ++change)
            engineJson.insert(change.key(), change.value());
        if (c.dropKey)
            engineJson.remove(protocol::apiKeyKey());
        const updatetest::SignedPackage made = package(engineJson);
        QVariantMap result;
        QString error;
        EXPECT_FALSE(kernel.installEngine(made.descriptor, made.archive, minute, result, error));
        EXPECT_EQ(result.value(key::errorRc()).toInt(), c.rc) << error.toStdString();
        EXPECT_FALSE(error.contains(QLatin1String("pw-secret"))) << error.toStdString();
    }
    const QList<QString> leaks = testsupport::linesGivingAway(log.sync(), {QStringLiteral("pw-secret")});
    EXPECT_TRUE(leaks.isEmpty()) << leaks.first().toStdString();
    // A CA file that holds no certificate: installed, but it cannot load.
    QJsonObject engineJson = settings();
    engineJson.insert(protocol::caFileKey(), path(QStringLiteral("missing.pem")));
    const updatetest::SignedPackage made = package(engineJson, QStringLiteral("2"));
    QVariantMap result;
    QString error;
    ASSERT_TRUE(kernel.installEngine(made.descriptor, made.archive, minute, result, error)) << error.toStdString();
    EXPECT_FALSE(kernel.loadEngine(engineId, QStringLiteral("2"), minute, result));
    QVariantMap status;
    EXPECT_FALSE(kernel.fetchEngineStatus(engineId, status));
    expectNoKeyLogged();
}

TEST_F(EkmCloudIT, SubmitSendsTheStoredFileAndStatusAsksByTheServicesId)
{
    loadEngine(settings());
    const QByteArray bytes = ekmtest::randomBytes(300000, 7);
    const QString fileId = upload(bytes);
    service.script(Behaviour::Answer, 40, QStringLiteral("abc"));
    const Answer submitted = cloud(tesk::ekm::cloudtask::Submit, fileId);
    ASSERT_FALSE(submitted.failed) << submitted.error.toStdString();
    EXPECT_EQ(submitted.result.value(key::engineId()).toString(), engineId);
    EXPECT_EQ(submitted.result.value(key::result()).toString().toUtf8(),
              testsupport::CloudStandIn::body(QStringLiteral("abc"), 40));

    service.script(Behaviour::Answer, 100, QStringLiteral("a/b c"));
    const Answer asked = cloud(tesk::ekm::cloudtask::Status, QString(), QStringLiteral("a/b c"));
    ASSERT_FALSE(asked.failed) << asked.error.toStdString();
    EXPECT_EQ(asked.result.value(key::result()).toString().toUtf8(),
              testsupport::CloudStandIn::body(QStringLiteral("a/b c"), 100));

    const QList<testsupport::TestRequest> requests = service.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, protocol::submitPath().toUtf8());
    EXPECT_EQ(requests[0].body, bytes);
    EXPECT_EQ(requests[0].headers.value(protocol::apiKeyHeader()), testsupport::CloudStandIn::apiKey().toUtf8());
    EXPECT_EQ(requests[1].method, "GET");
    // The id stays one path segment.
    EXPECT_EQ(requests[1].path, protocol::statusPath(QStringLiteral("a%2Fb%20c")).toUtf8());
    expectNoKeyLogged();
}

TEST_F(EkmCloudIT, AServiceThatRefusesOrIsSilentOrUnreachableAnswersAFailureWithItsReason)
{
    loadEngine(settings());
    const QString fileId = upload("cloud bound bytes");
    struct Case
    {
        const char* name;
        Behaviour behaviour;
        quint64 timeout;
        const char* reason;
    };
    const Case cases[] = {
        {"the API key refused", Behaviour::RefuseKey, minute, "The cloud service refused the API key (HTTP status 401)"},
        {"silence past the time-out", Behaviour::Silent, 1500, "Could not reach the cloud service"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.script(c.behaviour);
        const Answer answer = cloud(tesk::ekm::cloudtask::Submit, fileId, QString(), c.timeout);
        EXPECT_TRUE(answer.failed);
        // The engine's own reason, not the booking's watch ("timed out").
        EXPECT_TRUE(answer.error.contains(QLatin1String(c.reason))) << answer.error.toStdString();
    }
    QJsonObject unreachable = settings();
    unreachable.insert(protocol::addressKey(),
                       QStringLiteral("https://127.0.0.1:%1").arg(testsupport::freeLoopbackTcpPort()));
    loadEngine(unreachable, QStringLiteral("3"));
    const Answer answer = cloud(tesk::ekm::cloudtask::Submit, fileId);
    EXPECT_TRUE(answer.failed);
    EXPECT_TRUE(answer.error.contains(QLatin1String("Could not reach the cloud service"))) << answer.error.toStdString();
    expectNoKeyLogged();
}

TEST_F(EkmCloudIT, AServiceWhoseCertificateTheTrustedAuthoritiesDidNotSignGetsNothing)
{
    const testsupport::TestPki stranger = testsupport::makeTestPki();
    testsupport::CloudStandIn impostor(stranger.server);
    QJsonObject engineJson = settings();
    engineJson.insert(protocol::addressKey(), impostor.address());
    loadEngine(engineJson);
    const Answer answer = cloud(tesk::ekm::cloudtask::Submit, upload("secret content"));
    EXPECT_TRUE(answer.failed);
    EXPECT_TRUE(answer.error.contains(QLatin1String("Could not reach the cloud service"))) << answer.error.toStdString();
    EXPECT_TRUE(answer.error.contains(QLatin1String("SSL handshake failed"))) << answer.error.toStdString();
    EXPECT_EQ(impostor.requests().size(), 0);
    expectNoKeyLogged();
}

TEST_F(EkmCloudIT, CloudBookingsTheEngineCannotTakeAreRefusedAtOnce)
{
    loadEngine(settings());
    const QString fileId = upload("bytes");
    struct Case
    {
        const char* name;
        QVariantMap input;
        const char* refusal;
    };
    const Case cases[] = {
        {"another engine", {{"engine_id", "nimbus_1_linux"}, {"task_type", 0}, {"file_id", fileId}},
         "Cannot find engine \"nimbus_1_linux\""},
        {"an unknown task", {{"engine_id", engineId}, {"task_type", 7}, {"file_id", fileId}},
         "Unknown cloud task \"7\""},
        {"no task", {{"engine_id", engineId}, {"file_id", fileId}}, "Unknown cloud task \"\""},
        {"an unknown file", {{"engine_id", engineId}, {"task_type", 0}, {"file_id", "0000"}},
         "Cannot find resource or file \"0000\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ekmtest::Received received;
        QString error;
        EXPECT_EQ(bookRaw(tesk::ekm::event::CloudResult, c.input, received, &error), -2);
        EXPECT_EQ(error, QString::fromUtf8(c.refusal));
    }
    EXPECT_TRUE(service.requests().isEmpty());
}

} // namespace ekmcloudtest
