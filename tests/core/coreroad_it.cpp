// The product itself on the scan road: the core program (a main around
// tesk::core::runCore) run as the machine runs it (support/coreprocess.h),
// on a database of its own in the test cluster, nginx started by its REST
// backend on a free loopback port, our "dbpg", "dwpg", "ekm" and "auth"
// modules in database mode 1, and an administrator made by a first-start
// file, whose API key every request carries.

#include "roadcases.h"
#include "rulechange.h"

#include "report/pdftext.h"
#include "webhook/webhooktestsupport.h"

#include "support/coreprocess.h"
#include "support/eventloopwait.h"
#include "support/folderaccess.h"
#include "support/packagefolder.h"
#include "support/patternedbytes.h"
#include "support/pgcluster.h"
#include "support/samplefiles.h"
#include "support/testhttpserver.h"
#include "support/updatetestsupport.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include <csignal>

namespace coreroad_it {

namespace {

using testsupport::CoreExit;
using testsupport::CoreProcess;
using testsupport::HttpReply;

const QString ADMIN = QStringLiteral("admin");
const QString ADMIN_PASSWORD = QStringLiteral("Quill,Road-2718!");
const QString ADMIN_APIKEY = QStringLiteral("0123456789abcdef0123456789abcdef0a7e");
const QByteArray CLEAN = "A plain text file of the real core's road.\n";
// A start runs the whole normal start-up, nginx among it.
constexpr int START_MS = 180000;

QJsonObject objectOf(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object();
}

// The core program on a database of the test cluster and the folders of its
// CoreProcess, with the first-start file that makes the administrator; it
// can be stopped and started again on the same database and data folder.
class RealCore
{
public:
    RealCore()
        : database(testsupport::dbpgSetup(QStringLiteral("coreroad_it"), QStringLiteral("core"))
                       .value(QStringLiteral("dbname"))
                       .toString())
    {
    }

    // Prepares the folders and starts the core for the first time, with the
    // lines given ending [internal]; empty when it serves ready, otherwise
    // what failed.
    QString start(const QByteArray& internalSettings = {})
    {
        if (const QString error = process.prepare(); !error.isEmpty())
            return error;
        // The executive report converts its pages with the library folder's converter.
        const QString converter = QStandardPaths::findExecutable(QStringLiteral("wkhtmltopdf"));
        if (!converter.isEmpty())
            QFile::link(converter, process.libraryFolder() + QStringLiteral("/wkhtmltopdf"));
        process.credentials().writeInstalled(database);
        process.extraInternal = internalSettings;
        if (!process.writeFirstStartFile(ADMIN, ADMIN_PASSWORD, QStringLiteral("admin@example.test"), ADMIN_APIKEY))
            return QStringLiteral("cannot write the first-start file");
        if (QString why = restart(); !why.isEmpty())
            return why;
        // The core serves before it reads the first-start file.
        if (!process.waitForLog(QStringLiteral("[msgid: 3372]"), START_MS))
            return QStringLiteral("the first-start file made no administrator");
        // The tests' receivers and files are on loopback, which the core
        // fetches only once an administrator's allow lists name it.
        const HttpReply allowed = CoreProcess::request(
            testsupport::CannedCallers::as(ADMIN_APIKEY)
            + QStringList{QStringLiteral("-X"), QStringLiteral("PUT"), QStringLiteral("--data-binary"),
                          QStringLiteral(R"({"downloads": ["127.0.0.0/8"], "webhooks": ["127.0.0.0/8"]})"),
                          process.url(QStringLiteral("/admin/config/outbound"))});
        if (allowed.status != 200)
            return QStringLiteral("the outbound allow lists were refused: %1 %2").arg(allowed.status).arg(QString::fromUtf8(allowed.body));
        return {};
    }

    // Starts the prepared core again; empty when it serves ready.
    QString restart()
    {
        if (!process.start())
            return QStringLiteral("the core program did not start");
        const HttpReply ready = process.waitForServed(QStringLiteral("/ready"), 200, START_MS);
        if (ready.status == 200)
            return {};
        QString why = QStringLiteral("the core did not answer ready: %1 %2").arg(ready.status).arg(QString::fromUtf8(ready.body));
        if (const std::optional<CoreExit> exit = process.waitForExit(10000))
            why += QStringLiteral("; it ended with status %1: %2").arg(exit->exitCode).arg(exit->err);
        return why;
    }

    // SIGTERM ends the core with status 0 within the time given, no
    // sanitizer report and the module's end as the log's last line.
    void expectCleanStop(int timeoutMs)
    {
        process.terminate();
        const std::optional<CoreExit> exit = process.waitForExit(timeoutMs);
        ASSERT_TRUE(exit) << "the core did not end within " << timeoutMs << " ms";
        EXPECT_EQ(exit->exitCode, 0) << exit->err.toStdString();
        EXPECT_FALSE(exit->err.contains(QStringLiteral("Sanitizer"))) << exit->err.toStdString();
        const QStringList lines = process.logLines();
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(lines.last().contains(QStringLiteral("==== END ===="))) << lines.last().toStdString();
        EXPECT_TRUE(process.groupGone()) << "nginx outlived the core";
    }

    // The core's and nginx's logs, for a failed test's output.
    void printLogs() const
    {
        std::cerr << "core log:\n" << process.logText().toStdString() << "\nnginx log:\n"
                  << process.nginxLog().toStdString() << std::endl;
    }

    const QString database;
    CoreProcess process;
};

// The real core as a road: its caller is the administrator by API key; an
// upload's run has ended once GET "/file/<id>" shows the processing complete.
class CoreRoad : public coretest::Road
{
public:
    explicit CoreRoad(const CoreProcess& process)
        : m_process(process)
    {
    }

    QString url(const QString& pathAndQuery) const override { return m_process.url(pathAndQuery); }
    QStringList caller() const override { return testsupport::CannedCallers::as(ADMIN_APIKEY); }
    bool ended(const QString& dataId, int timeoutMs) override
    {
        return !m_process.waitForFinishedFile(caller(), dataId, timeoutMs).isEmpty();
    }

private:
    const CoreProcess& m_process;
};

// The verdict GET "/file/<id>" shows; "Not Found" for an unknown id.
QString verdictOf(const coretest::Road& road, const QString& dataId)
{
    const QJsonObject shown = road.getObject(QStringLiteral("/file/") + dataId);
    if (shown.value(dataId).toString() == QLatin1String("Not Found"))
        return QStringLiteral("Not Found");
    return coretest::roadcases::textOf(shown, "scan_results", "scan_all_result_a");
}

// Starts `count` uploads to POST "/file" at once, upload i carrying
// bytesOf(i) as "<name>-<i>"; their replies, in that order.
std::vector<std::future<HttpReply>> uploadsAtOnce(const coretest::Road& road, int count,
                                                  const std::function<QByteArray(int)>& bytesOf, const QString& name)
{
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < count; ++i) {
        const QString file = road.filePath(QStringLiteral("%1-%2").arg(name).arg(i));
        const QByteArray bytes = bytesOf(i);
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
            ADD_FAILURE() << "cannot write " << file.toStdString();
        out.close();
        const QStringList arguments{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"),
                                    QLatin1Char('@') + file, QStringLiteral("-H"),
                                    QStringLiteral("filename: %1-%2").arg(name).arg(i)};
        replies.push_back(std::async(std::launch::async, [&road, arguments] {
            return road.request(arguments, QStringLiteral("/file"));
        }));
    }
    return replies;
}

// One core serves a suite; each case leaves it idle. The suites run one
// after another, each starting and stopping the core it uses.
class OneCoreSuite : public testing::Test
{
protected:
    // Starts the suite's core with the lines given ending [internal].
    static void startSuiteCore(const QByteArray& internalSettings = {})
    {
        s_unavailable = CoreProcess::unavailable();
        if (!s_unavailable.isEmpty())
            return;
        s_core = std::make_unique<RealCore>();
        s_failed = s_core->start(internalSettings);
        if (!s_failed.isEmpty())
            s_core->printLogs();
    }

    static void SetUpTestSuite() { startSuiteCore(); }

    static void TearDownTestSuite()
    {
        if (s_core && s_core->process.running())
            s_core->expectCleanStop(120000);
        s_core.reset();
    }

    void SetUp() override
    {
        if (!s_unavailable.isEmpty())
            GTEST_SKIP() << s_unavailable.toStdString();
        ASSERT_EQ(s_failed, QString());
        road = std::make_unique<CoreRoad>(s_core->process);
    }

    void TearDown() override
    {
        if (HasFailure() && s_core)
            s_core->printLogs();
    }

    static inline std::unique_ptr<RealCore> s_core;
    static inline QString s_unavailable;
    static inline QString s_failed;
    std::unique_ptr<CoreRoad> road;
};

class CoreRoadIT : public OneCoreSuite
{
protected:
    // The scan queue GET "/admin/status" shows of this core; -1 when it cannot be read.
    int scanQueue() const
    {
        const HttpReply reply = road->get(QStringLiteral("/admin/status"));
        if (reply.status != 200)
            return -1;
        const QJsonArray statuses = objectOf(reply.body).value(QStringLiteral("statuses")).toArray();
        if (statuses.size() != 1)
            return -1;
        const QJsonValue queue = statuses.first().toObject().value(QStringLiteral("scan_queue"));
        return queue.isDouble() ? queue.toInt() : -1;
    }
};

TEST_F(CoreRoadIT, TheCoreStartsInCoreModeZeroReadyAndReportsItsVersion)
{
    const HttpReply ready = road->get(QStringLiteral("/ready"));
    EXPECT_EQ(ready.status, 200) << ready.body.toStdString();
    const HttpReply mode = road->get(QStringLiteral("/status/coremode"));
    EXPECT_EQ(mode.status, 200) << mode.body.toStdString();
    EXPECT_EQ(objectOf(mode.body).value(QStringLiteral("core_mode")).toInt(-1), 0) << mode.body.toStdString();
    // Served to anyone, the credential not needed.
    const HttpReply version = CoreProcess::request({s_core->process.url(QStringLiteral("/version"))});
    EXPECT_EQ(version.status, 200) << version.body.toStdString();
    EXPECT_EQ(objectOf(version.body).value(QStringLiteral("version")).toString(), QStringLiteral("5.4.1"))
        << version.body.toStdString();
}

// The allow lists are checked as the other settings are, and the core's own
// front end stays refused although loopback is allowed.
TEST_F(CoreRoadIT, TheOutboundAllowListsAreValidatedAndTheFrontEndStaysRefused)
{
    const auto put = [&](const char* body) {
        return road->request({QStringLiteral("-X"), QStringLiteral("PUT"), QStringLiteral("--data-binary"),
                              QString::fromLatin1(body)},
                             QStringLiteral("/admin/config/outbound"));
    };
    const HttpReply wrong = put(R"({"downloads": ["127.0.0.0/8", "http://x/"], "webhooks": ["127.0.0.0/8"]})");
    EXPECT_EQ(wrong.status, 400) << wrong.body.toStdString();
    EXPECT_EQ(objectOf(wrong.body).value(QStringLiteral("err")).toString(), QStringLiteral("Invalid value: downloads"));
    const HttpReply unknown = put(R"({"uploads": []})");
    EXPECT_EQ(unknown.status, 400) << unknown.body.toStdString();

    const HttpReply own = road->request({QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                                         QStringLiteral("downloadfrom: ") + road->url(QStringLiteral("/version"))},
                                        QStringLiteral("/file"));
    EXPECT_EQ(own.status, 400) << own.body.toStdString();
    EXPECT_TRUE(objectOf(own.body).value(QStringLiteral("err")).toString().endsWith(QLatin1String("is this server itself.")))
        << own.body.toStdString();
}

TEST_F(CoreRoadIT, AnInfectedFileIsBlockedAndACleanOneAllowedOnBothRoutes)
{
    EXPECT_EQ(coretest::roadcases::anInfectedFileIsBlockedAndACleanOneAllowedOnBothRoutes(*road).size(), 4);
}

TEST_F(CoreRoadIT, ANameWithControlCharactersIsShownEscapedInTheResultAndTheHistory)
{
    EXPECT_EQ(coretest::roadcases::aNameWithControlCharactersIsShownEscapedInTheResultAndTheHistory(*road).size(), 32);
}

TEST_F(CoreRoadIT, AZipWithACleanFileAndTheEicarFileIsInfectedAndBlockedByThatMember)
{
    coretest::roadcases::aZipWithACleanFileAndTheEicarFileIsInfectedAndBlockedByThatMember(*road);
}

TEST_F(CoreRoadIT, ASynchronousScanAnswersTheResultOnTheUploadsConnection)
{
    const HttpReply reply = road->upload(testsupport::eicar(), QStringLiteral("eicar.com"), {}, QStringLiteral("/file/sync"));
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QJsonObject shown = objectOf(reply.body);
    EXPECT_EQ(shown.value(QStringLiteral("data_id")).toString().size(), 32) << reply.body.toStdString();
    EXPECT_EQ(coretest::roadcases::textOf(shown, "scan_results", "scan_all_result_a"), QStringLiteral("Infected"));
    EXPECT_EQ(coretest::roadcases::textOf(shown, "process_info", "result"), QStringLiteral("Blocked"));
}

TEST_F(CoreRoadIT, TwentyUploadsAtOnceAllFinishAndTheScanQueueEmpties)
{
    constexpr int UPLOADS = 20;
    std::vector<std::future<HttpReply>> replies = uploadsAtOnce(
        *road, UPLOADS, [](int i) -> QByteArray { return i % 2 ? testsupport::eicar() : CLEAN + QByteArray::number(i); },
        QStringLiteral("parallel"));
    QStringList dataIds;
    for (auto& reply : replies) {
        const HttpReply answered = reply.get();
        EXPECT_EQ(answered.status, 200) << answered.body.toStdString();
        dataIds << objectOf(answered.body).value(QStringLiteral("data_id")).toString();
    }
    for (int i = 0; i < UPLOADS; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(road->ended(dataIds.at(i), 120000));
        EXPECT_EQ(verdictOf(*road, dataIds.at(i)),
                  i % 2 ? QStringLiteral("Infected") : QStringLiteral("No Threat Detected"));
    }
    EXPECT_TRUE(testsupport::spinUntil([&] { return scanQueue() == 0; }, 30000, 100))
        << road->get(QStringLiteral("/admin/status")).body.toStdString();
}

// The administrator's login session (POST "/login"): the cookie and token
// headers of its requests; empty after a failure.
QStringList signedIn(const CoreProcess& process)
{
    const HttpReply reply = CoreProcess::request(
        {QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"),
         QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("username"), ADMIN},
                                                     {QStringLiteral("password"), ADMIN_PASSWORD}})
                               .toJson(QJsonDocument::Compact)),
         process.url(QStringLiteral("/login"))});
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    const QByteArray cookie = reply.header("set-cookie").split(';').value(0);
    const QString token = objectOf(reply.body).value(QStringLiteral("yvo-csrf-token")).toString();
    EXPECT_TRUE(cookie.startsWith("session_id_quillon=")) << reply.header("set-cookie").toStdString();
    EXPECT_FALSE(token.isEmpty()) << reply.body.toStdString();
    if (!cookie.startsWith("session_id_quillon=") || token.isEmpty())
        return {};
    return {QStringLiteral("-H"), QStringLiteral("Cookie: ") + QString::fromLatin1(cookie), QStringLiteral("-H"),
            QStringLiteral("yvo-csrf-token: ") + token};
}

TEST_F(CoreRoadIT, TheAdministratorsSyncTimeOutIsStoredReadBackAndAuditedAndABadOneRefused)
{
    const QStringList session = signedIn(s_core->process);
    ASSERT_FALSE(session.isEmpty());
    const QString setting = s_core->process.url(QStringLiteral("/admin/config/file/sync"));
    const auto asked = [&](const QStringList& caller, const QString& method, const QByteArray& body) {
        QStringList arguments = caller + QStringList{QStringLiteral("-X"), method};
        if (!body.isEmpty())
            arguments << QStringLiteral("--data-binary") << QString::fromUtf8(body);
        return CoreProcess::request(arguments + QStringList{setting});
    };
    HttpReply reply = asked(session, QStringLiteral("PUT"), R"({"timeout": 17})");
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, R"({"result":"Success"})");
    reply = asked(session, QStringLiteral("GET"), {});
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(objectOf(reply.body).value(QStringLiteral("timeout")).toInt(), 17) << reply.body.toStdString();

    const HttpReply audit = CoreProcess::request(session + QStringList{s_core->process.url(QStringLiteral("/admin/audit/config"))});
    ASSERT_EQ(audit.status, 200) << audit.body.toStdString();
    EXPECT_TRUE(audit.body.contains("/admin/config/file/sync")) << audit.body.toStdString();

    struct Case
    {
        const char* what;
        QStringList caller;
        QString method;
        QByteArray body;
        int status;
    };
    const Case cases[] = {
        {"a time-out the validator refuses", session, QStringLiteral("PUT"), R"({"timeout": 31})", 400},
        {"a time-out that is no number", session, QStringLiteral("PUT"), R"({"timeout": "soon"})", 400},
        {"a change without a session", {}, QStringLiteral("PUT"), R"({"timeout": 20})", 401},
        {"a read without a session", {}, QStringLiteral("GET"), {}, 401},
        {"a session that was never opened",
         {QStringLiteral("-H"), QStringLiteral("Cookie: session_id_quillon=0123456789abcdef0123456789abcdef"),
          QStringLiteral("-H"), QStringLiteral("yvo-csrf-token: 0123")},
         QStringLiteral("PUT"), R"({"timeout": 20})", 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(asked(c.caller, c.method, c.body).status, c.status);
    }
    // Nothing refused changed it.
    reply = asked(session, QStringLiteral("GET"), {});
    EXPECT_EQ(objectOf(reply.body).value(QStringLiteral("timeout")).toInt(), 17) << reply.body.toStdString();
}

TEST_F(CoreRoadIT, ACallbackUrlGetsTheResultAndTheWebhookRouteShowsTheReceiversStatus)
{
    webhooktest::Receiver receiver({202});
    const QString dataId =
        road->posted(testsupport::eicar(), QStringLiteral("called.com"), {QStringLiteral("callbackurl: ") + receiver.url()});
    ASSERT_TRUE(road->ended(dataId, 120000));
    ASSERT_TRUE(testsupport::spinUntil([&] { return receiver.requestCount() > 0; }, 60000));
    const QJsonObject sent = objectOf(receiver.requests().first().body);
    EXPECT_EQ(sent.value(QStringLiteral("data_id")).toString(), dataId);
    EXPECT_EQ(coretest::roadcases::textOf(sent, "scan_results", "scan_all_result_a"), QStringLiteral("Infected"));
    QJsonObject state;
    EXPECT_TRUE(testsupport::spinUntil(
        [&] {
            state = road->getObject(QStringLiteral("/file/%1/webhook").arg(dataId));
            return state.value(QStringLiteral("status_code")).toInt() == 202;
        },
        30000, 100))
        << QJsonDocument(state).toJson().toStdString();
    EXPECT_EQ(state.value(QStringLiteral("url")).toString(), receiver.url());
    EXPECT_EQ(receiver.requestCount(), 1);
}

TEST_F(CoreRoadIT, TheReportIsAPdfNamingTheFileAndItsVerdictAndTheExportListsEveryScan)
{
    if (QStandardPaths::findExecutable(QStringLiteral("wkhtmltopdf")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
        GTEST_SKIP() << "no wkhtmltopdf or pdftotext: run scripts/setup";
    const QString dataId =
        road->scanned(testsupport::eicar(), QStringLiteral("reported-eicar.com")).value(QStringLiteral("data_id")).toString();
    ASSERT_EQ(dataId.size(), 32);
    const HttpReply report = road->get(QStringLiteral("/file/%1/report").arg(dataId));
    ASSERT_EQ(report.status, 200) << report.body.left(400).toStdString();
    EXPECT_TRUE(report.body.startsWith("%PDF-")) << report.body.left(40).toStdString();
    EXPECT_TRUE(report.body.trimmed().endsWith("%%EOF"));
    const QString text = reporttest::pdfText(report.body);
    EXPECT_TRUE(text.contains(QStringLiteral("reported-eicar.com"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Infected"))) << text.toStdString();

    // Every scan of this core's run so far, this one and archive members among them.
    QVariantMap setup = testsupport::dbpgSetup(QStringLiteral("unused"), QString());
    setup.insert(QStringLiteral("dbname"), s_core->database);
    QStringList scanned =
        testsupport::runSql(setup, QStringLiteral("SELECT string_agg(data_id, ',') FROM scan.file")).split(u',');
    ASSERT_TRUE(scanned.contains(dataId));
    const HttpReply csv = road->get(QStringLiteral("/admin/scanlog/export?format=csv&hours=24"));
    ASSERT_EQ(csv.status, 200) << csv.body.toStdString();
    EXPECT_EQ(csv.header("content-type"), QByteArray("text/csv"));
    QStringList lines = QString::fromUtf8(csv.body).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.takeFirst().startsWith(QStringLiteral("\"File name\",\"Data ID\","))) << csv.body.toStdString();
    QStringList exported;
    for (const QString& line : lines)
        exported << line.section(QStringLiteral("\",\""), 1, 1);
    scanned.sort();
    exported.sort();
    EXPECT_EQ(exported, scanned);
}

// A core of each case's own, stopped and started again on its database and
// data folder.
// The core's stores, engines and signature files are its account's alone;
// only the static content, which the front end's workers serve, is open to
// them, as far as the data folder's access list lets them through.
TEST_F(CoreRoadIT, NothingBelowTheDataAndCredentialFoldersIsOpenToOtherAccountsButTheStaticContent)
{
    // The stores below the data folder hold a scan's files by now.
    ASSERT_FALSE(road->scanned(CLEAN, QStringLiteral("modes.txt")).isEmpty());
    const QString data = s_core->process.dataDirectory();
    QStringList open = testsupport::openToOtherAccounts(data)
        + testsupport::openToOtherAccounts(s_core->process.credentialsFolder());
    const QStringList served = testsupport::takeFolder(open, data + QStringLiteral("/static-content"));
    EXPECT_EQ(open, QStringList());
    // What the workers read there they may only read.
    for (const QString& line : served)
        EXPECT_EQ(testsupport::modeOfLine(line) & 0022, 0u) << line.toStdString();
}

class CoreRestartIT : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString why = CoreProcess::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_EQ(core.start(), QString());
        road = std::make_unique<CoreRoad>(core.process);
    }

    void TearDown() override
    {
        if (HasFailure())
            core.printLogs();
    }

    // PUT "/admin/config/webhook" with the body as the administrator; the status.
    int setWebhookPolicy(const char* body) const
    {
        const HttpReply reply = road->request(
            {QStringLiteral("-X"), QStringLiteral("PUT"), QStringLiteral("--data-binary"), QString::fromLatin1(body)},
            QStringLiteral("/admin/config/webhook"));
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        return reply.status;
    }

    RealCore core;
    std::unique_ptr<CoreRoad> road;
};

TEST_F(CoreRestartIT, ASecondStartAnswersEveryDataIdAlikeAndDeliversACallbackLeftPendingOnce)
{
    // Retries a minute apart: the first run ends long before a receiver's
    // retries are spent.
    ASSERT_EQ(setWebhookPolicy(R"({"maxretrytime": 5, "delayduration": 60000, "delayprogression": 0, "transfertimeout": 5000})"),
              200);
    std::atomic<bool> down{true};
    testsupport::TestHttpServer receiver([&](const testsupport::TestRequest& request) {
        const bool refused = down && request.path == "/down";
        return testsupport::httpResponse(refused ? 503 : 200, QByteArrayLiteral("{}"));
    });
    const auto sentTo = [&](const char* path) {
        qsizetype count = 0;
        for (const testsupport::TestRequest& request : receiver.requests())
            count += request.path == path ? 1 : 0;
        return count;
    };
    const auto callbackStatus = [&](const QString& dataId) {
        return road->getObject(QStringLiteral("/file/%1/webhook").arg(dataId)).value(QStringLiteral("status_code")).toInt();
    };
    const QString delivered = road->posted(testsupport::eicar(), QStringLiteral("delivered.com"),
                                           {QStringLiteral("callbackurl: ") + receiver.url(QStringLiteral("/up")).toString()});
    const QString pending = road->posted(CLEAN, QStringLiteral("pending.txt"),
                                         {QStringLiteral("callbackurl: ") + receiver.url(QStringLiteral("/down")).toString()});
    const QString plain = road->posted(CLEAN + "plain", QStringLiteral("plain.txt"));
    QMap<QString, QString> verdicts;
    for (const QString& dataId : {delivered, pending, plain}) {
        ASSERT_TRUE(road->ended(dataId, 120000)) << dataId.toStdString();
        verdicts.insert(dataId, verdictOf(*road, dataId));
    }
    EXPECT_EQ(verdicts.value(delivered), QStringLiteral("Infected"));
    EXPECT_EQ(verdicts.value(pending), QStringLiteral("No Threat Detected"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return callbackStatus(delivered) == 200; }, 60000, 100));
    ASSERT_TRUE(testsupport::spinUntil([&] { return sentTo("/down") >= 1; }, 60000, 100));
    core.expectCleanStop(120000);
    const qsizetype upBefore = sentTo("/up");
    const qsizetype downBefore = sentTo("/down");
    EXPECT_EQ(upBefore, 1);

    down = false;
    ASSERT_EQ(core.restart(), QString());
    for (auto it = verdicts.cbegin(); it != verdicts.cend(); ++it)
        EXPECT_EQ(verdictOf(*road, it.key()), it.value()) << it.key().toStdString();
    EXPECT_TRUE(testsupport::spinUntil([&] { return callbackStatus(pending) == 200; }, 60000, 100))
        << callbackStatus(pending);
    EXPECT_EQ(sentTo("/down"), downBefore + 1);
    core.expectCleanStop(120000);
    // Neither sent again by the replayer nor by anything else of the second run.
    EXPECT_EQ(sentTo("/down"), downBefore + 1);
    EXPECT_EQ(sentTo("/up"), upBefore);
}

// The replayer's delivery hangs on a receiver that never answers while
// twenty uploads are on their way when SIGTERM comes.
TEST_F(CoreRestartIT, SigtermWhileTwentyUploadsAreInFlightAndTheReplayerWorksEndsCleanlyAndLosesNoAnsweredId)
{
    // Each attempt hangs for a minute; the next is a minute later.
    ASSERT_EQ(setWebhookPolicy(R"({"maxretrytime": 5, "delayduration": 60000, "delayprogression": 0, "transfertimeout": 60000})"),
              200);
    testsupport::TestHttpServer stalled([](const testsupport::TestRequest&) { return testsupport::TestResponse({}, false); });
    const QString called =
        road->posted(CLEAN, QStringLiteral("called.txt"), {QStringLiteral("callbackurl: ") + stalled.url(QStringLiteral("/hook")).toString()});
    ASSERT_TRUE(road->ended(called, 120000));
    ASSERT_TRUE(testsupport::spinUntil([&] { return stalled.requestCount() == 1; }, 60000, 100));
    core.expectCleanStop(30000);

    ASSERT_EQ(core.restart(), QString());
    // The replayer has sent the callback again; its delivery hangs.
    ASSERT_TRUE(testsupport::spinUntil([&] { return stalled.requestCount() == 2; }, 60000, 100));
    std::vector<std::future<HttpReply>> replies = uploadsAtOnce(
        *road, 20,
        [](int i) -> QByteArray { return QByteArray(256 * 1024, char('a' + i)) + (i % 2 ? testsupport::eicar() : QByteArray()); },
        QStringLiteral("loaded"));
    // Once the first is answered the others are on their way.
    ASSERT_EQ(replies.front().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    core.expectCleanStop(30000);
    QStringList answered{called};
    for (auto& reply : replies) {
        const HttpReply got = reply.get();
        if (got.status == 200)
            answered << objectOf(got.body).value(QStringLiteral("data_id")).toString();
    }
    EXPECT_GT(answered.size(), 1);

    ASSERT_EQ(core.restart(), QString());
    for (const QString& dataId : answered) {
        SCOPED_TRACE(dataId.toStdString());
        EXPECT_NE(verdictOf(*road, dataId), QStringLiteral("Not Found"));
    }
    core.expectCleanStop(30000);
}

// A core whose INI file names the certificate of the tests' update source,
// and whose rules change through their route while it runs.
class CoreWiringIT : public OneCoreSuite
{
protected:
    static void SetUpTestSuite()
    {
        s_folder = std::make_unique<QTemporaryDir>();
        const QString certificate = s_folder->filePath(QStringLiteral("update-signer.pem"));
        QFile file(certificate);
        if (!file.open(QIODevice::WriteOnly) || file.write(updatetest::signers().source.certificate.toPem()) <= 0) {
            s_failed = QStringLiteral("cannot write ") + certificate;
            return;
        }
        file.close();
        startSuiteCore("update_signer_certificate=" + QFile::encodeName(certificate) + "\n");
    }

    static void TearDownTestSuite()
    {
        OneCoreSuite::TearDownTestSuite();
        s_folder.reset();
    }

    // The file posted to the update upload route under the name.
    HttpReply uploadUpdate(const QString& file, const QString& name) const
    {
        return road->request({QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                              QStringLiteral("filename: ") + name, QStringLiteral("--data-binary"), u'@' + file},
                             QStringLiteral("/admin/update/upload"));
    }

    // Every rule takes files up to the size given, through PUT
    // "/admin/config/rule/<id>"; empty when each change was taken.
    QString setLargestFileSize(int mebibytes) const
    {
        const HttpReply listed = road->get(QStringLiteral("/admin/config/rule"));
        const QJsonDocument document = QJsonDocument::fromJson(listed.body);
        const QJsonArray items =
            document.isArray() ? document.array() : document.object().value(QStringLiteral("items")).toArray();
        if (listed.status != 200 || items.isEmpty())
            return QStringLiteral("the rules were not listed: %1 %2").arg(listed.status).arg(QString::fromUtf8(listed.body));
        for (const QJsonValue& value : items) {
            const coretest::RuleChange change =
                coretest::ruleChange(value.toObject(), QStringLiteral("scan.filescan.max_file_size"), mebibytes);
            const HttpReply put = road->request({QStringLiteral("-X"), QStringLiteral("PUT"), QStringLiteral("-H"),
                                                 QStringLiteral("Content-Type: application/json"),
                                                 QStringLiteral("--data-binary"), QString::fromUtf8(change.body)},
                                                change.path);
            if (put.status != 200)
                return QStringLiteral("PUT of %1 answered %2: %3").arg(change.path).arg(put.status).arg(QString::fromUtf8(put.body));
        }
        return {};
    }

    static inline std::unique_ptr<QTemporaryDir> s_folder;
};

TEST_F(CoreWiringIT, AnUploadedPackageOfTheNamedSignerIsTakenAndOneOfAnotherRefused)
{
    const QString folder = s_core->process.path(QStringLiteral("packages"));
    const auto package = [&](const char* version) {
        return updatetest::writeEnginePackage(folder + QStringLiteral("/") + QLatin1String(version), "x_1_linux", "X",
                                              "av", "engine", QString::fromLatin1(version),
                                              {updatetest::fileEntry(QStringLiteral("engine.bin"), "engine bytes")});
    };
    const updatetest::SignedPackage trusted = package("1");
    HttpReply reply = uploadUpdate(trusted.archive, QStringLiteral("package.zip"));
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    reply = uploadUpdate(trusted.descriptor, QStringLiteral("x_1.yml"));
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, R"({"result":"Success"})");
    EXPECT_FALSE(s_core->process.runLogText().contains(QStringLiteral("Descriptor signature invalid")));

    // The same envelope, its data document signed by the stranger.
    const updatetest::SignedPackage foreign = package("2");
    QFile trustedFile(foreign.descriptor);
    ASSERT_TRUE(trustedFile.open(QIODevice::ReadOnly));
    const QByteArray signedByTrusted = trustedFile.readAll();
    trustedFile.close();
    const QByteArray document = signedByTrusted.left(signedByTrusted.lastIndexOf("---\nsignature: "));
    ASSERT_FALSE(document.isEmpty());
    ASSERT_NO_FATAL_FAILURE(
        updatetest::writeFile(foreign.descriptor, updatetest::signedDescriptor(document, updatetest::signers().stranger)));
    reply = uploadUpdate(foreign.archive, QStringLiteral("package.zip"));
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    reply = uploadUpdate(foreign.descriptor, QStringLiteral("x_2.yml"));
    EXPECT_EQ(reply.status, 400) << reply.body.toStdString();
    EXPECT_EQ(reply.body, R"({"err":"Update package was not applied"})");
    EXPECT_TRUE(s_core->process.runLogText().contains(QStringLiteral("Descriptor signature invalid")));
}

// The bound is nginx's: the core never reads a body past it, and a rule
// changed through its route moves it on the running front end.
TEST_F(CoreWiringIT, NginxRefusesAnUploadPastTheLargestRuleUntilARuleTakesItWithoutARestart)
{
    constexpr qsizetype MIB = 1024 * 1024;
    const QByteArray body = testsupport::patternedBytes(3 * MIB);
    const QStringList chunked{QStringLiteral("Transfer-Encoding: chunked")};
    const qint64 nginx = s_core->process.nginxPid();
    ASSERT_NE(nginx, 0);

    ASSERT_EQ(setLargestFileSize(2), QString());
    HttpReply reply;
    // Until the front end has reloaded its configuration the core refuses
    // the body itself, once it has read past the rule's size; then nginx
    // does, with its own page.
    EXPECT_TRUE(testsupport::spinUntil(
        [&] {
            reply = road->upload(body, QStringLiteral("three-mib.bin"), chunked);
            return reply.status == 413 && reply.body.contains("413 Request Entity Too Large");
        },
        60000, 200))
        << reply.status << " " << reply.body.toStdString();

    ASSERT_EQ(setLargestFileSize(4), QString());
    EXPECT_TRUE(testsupport::spinUntil(
        [&] {
            reply = road->upload(body, QStringLiteral("three-mib.bin"), chunked);
            return reply.status == 200;
        },
        60000, 200))
        << reply.status << " " << reply.body.toStdString();
    const QString dataId = objectOf(reply.body).value(QStringLiteral("data_id")).toString();
    ASSERT_EQ(dataId.size(), 32) << reply.body.toStdString();
    EXPECT_TRUE(road->ended(dataId, 120000));
    EXPECT_EQ(s_core->process.nginxPid(), nginx) << "nginx was restarted";
    EXPECT_TRUE(s_core->process.running());
}

// nginx goes with a core that is killed, whatever kills it: a start on the
// same folders finds none of the killed run's processes and serves.
TEST_F(CoreRestartIT, AKilledCoreTakesItsNginxAlongAndTheNextStartOnTheSameFoldersServes)
{
    const QString before = road->posted(CLEAN, QStringLiteral("before.txt"));
    ASSERT_TRUE(road->ended(before, 120000)) << before.toStdString();
    // The master and its workers, which a loaded machine may not have started yet.
    QList<qint64> first;
    for (const QDeadlineTimer deadline(60000); (first = core.process.nginxProcesses()).size() < 2 && !deadline.hasExpired();)
        QThread::msleep(100);
    ASSERT_GT(first.size(), 1);
    ASSERT_TRUE(first.contains(core.process.nginxPid()));

    // The core alone, as the out-of-memory killer would: nothing else of
    // its run is signalled.
    ASSERT_EQ(::kill(core.process.pid(), SIGKILL), 0);
    ASSERT_TRUE(core.process.waitForExit());
    EXPECT_TRUE(testsupport::spinUntil([&] { return core.process.nginxProcesses().isEmpty(); }, 60000, 100))
        << "nginx outlived the killed core";

    ASSERT_EQ(core.restart(), QString());
    for (const qint64 pid : core.process.nginxProcesses())
        EXPECT_FALSE(first.contains(pid)) << pid;
    const QString after = road->posted(CLEAN + "after", QStringLiteral("after.txt"));
    ASSERT_TRUE(road->ended(after, 120000)) << after.toStdString();
    EXPECT_EQ(verdictOf(*road, before), QStringLiteral("No Threat Detected"));
    core.expectCleanStop(120000);
}

// A killed master's workers keep its port and answer 502 to everything: the
// core ends them and starts nginx again, which serves its own listener.
TEST_F(CoreRestartIT, AKilledNginxMasterIsStartedAgainByTheRunningCoreAndUploadsGoOn)
{
    const QString before = road->posted(CLEAN, QStringLiteral("before.txt"));
    ASSERT_TRUE(road->ended(before, 120000)) << before.toStdString();
    const qint64 master = core.process.nginxPid();
    // A configuration reload replaces the workers: for a moment the master is alone.
    ASSERT_TRUE(testsupport::spinUntil([&] { return core.process.nginxProcesses().size() > 1; }, START_MS, 100));
    const QList<qint64> first = core.process.nginxProcesses();
    ASSERT_TRUE(first.contains(master));
    ASSERT_GT(first.size(), 1);

    ASSERT_EQ(::kill(pid_t(master), SIGKILL), 0);
    // The killed master's pid file stays until the next master writes its own.
    ASSERT_TRUE(testsupport::spinUntil(
        [&] {
            const qint64 now = core.process.nginxPid();
            return (now != 0 && now != master) || !core.process.running();
        },
        START_MS, 100));
    const HttpReply ready = core.process.waitForServed(QStringLiteral("/ready"), 200, START_MS);
    ASSERT_EQ(ready.status, 200) << ready.body.toStdString();
    EXPECT_TRUE(core.process.running());
    for (const qint64 pid : core.process.nginxProcesses())
        EXPECT_FALSE(first.contains(pid)) << pid;
    EXPECT_EQ(core.process.runLogText().count(QStringLiteral("[msgid: 2912]")), 1);

    const QString after = road->posted(CLEAN + "after", QStringLiteral("after.txt"));
    ASSERT_TRUE(road->ended(after, 120000)) << after.toStdString();
    EXPECT_EQ(verdictOf(*road, before), QStringLiteral("No Threat Detected"));
    core.expectCleanStop(120000);
}

// An nginx an earlier run left behind (as one without this core's watch
// would) holds the port: the next start ends it and serves. A pid file
// naming a process that is no nginx of this installation, as after the pid
// was given to another, leaves that process alone.
TEST_F(CoreRestartIT, AStartEndsTheNginxAnEarlierRunLeftButNoProcessAStalePidFileNames)
{
    const qint64 master = core.process.nginxPid();
    ASSERT_GT(master, 0);
    // "nginx: master process <program> <arguments> ", padded with NUL bytes.
    QByteArray title = testsupport::listenerdetail::readProcFile(QStringLiteral("/proc/%1/cmdline").arg(master));
    title = title.left(title.indexOf('\0')).trimmed();
    const QByteArray titleStart = "nginx: master process ";
    ASSERT_TRUE(title.startsWith(titleStart)) << title.toStdString();
    const QStringList command = QString::fromLocal8Bit(title.mid(titleStart.size())).split(u' ');
    const QString workingFolder = QFileInfo(QStringLiteral("/proc/%1/cwd").arg(master)).symLinkTarget();
    ASSERT_FALSE(workingFolder.isEmpty());
    core.expectCleanStop(120000);

    QProcess earlier;
    earlier.setWorkingDirectory(workingFolder);
    earlier.setProgram(command.first());
    earlier.setArguments(command.mid(1));
    qint64 stale = 0;
    ASSERT_TRUE(earlier.startDetached(&stale));
    const auto cleanUp = qScopeGuard([&] {
        for (const qint64 pid : core.process.nginxProcesses())
            if (pid == stale)
                ::kill(pid_t(stale), SIGKILL);
    });
    ASSERT_TRUE(testsupport::spinUntil(
        [&] { return core.process.nginxPid() == stale && core.process.nginxProcesses().size() > 1; }, 60000, 100));
    const QList<qint64> left = core.process.nginxProcesses();

    ASSERT_EQ(core.restart(), QString());
    for (const qint64 pid : core.process.nginxProcesses())
        EXPECT_FALSE(left.contains(pid)) << pid;
    EXPECT_EQ(core.process.runLogText().count(QStringLiteral("[msgid: 2914]")), 1);
    const QString served = road->posted(CLEAN, QStringLiteral("served.txt"));
    EXPECT_TRUE(road->ended(served, 120000)) << served.toStdString();
    core.expectCleanStop(120000);

    QProcess other;
    other.start(QStringLiteral("sleep"), {QStringLiteral("300")});
    ASSERT_TRUE(other.waitForStarted(10000));
    const auto endOther = qScopeGuard([&] {
        other.kill();
        other.waitForFinished(10000);
    });
    QFile pidFile(core.process.runtimeDirectory() + QStringLiteral("/quillon-nginx.pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_TRUE(pidFile.write(QByteArray::number(other.processId()) + '\n') > 0);
    pidFile.close();
    ASSERT_EQ(core.restart(), QString());
    EXPECT_FALSE(other.waitForFinished(0));
    EXPECT_EQ(core.process.runLogText().count(QStringLiteral("[msgid: 2914]")), 0);
    EXPECT_EQ(core.process.runLogText().count(QStringLiteral("[msgid: 2915]")), 1);
    core.expectCleanStop(120000);
    EXPECT_FALSE(other.waitForFinished(0));
    EXPECT_EQ(other.state(), QProcess::Running);
}

// SIGKILL while an archive of many members is being scanned and uploads
// were just accepted: the next start on the same database and folders gives
// every file accepted before the kill its final result, the ones the killed
// run left unfinished failed and blocked, and leaves another instance's file
// in progress as it was.
TEST_F(CoreRestartIT, AfterASigkillTheNextStartFinishesEveryAcceptedFileAndLeavesAnotherInstancesAlone)
{
    QVariantMap database = testsupport::dbpgSetup(QStringLiteral("unused"), QStringLiteral("core"));
    database.insert(QStringLiteral("dbname"), core.database);
    const auto sql = [&](const QString& statement) { return testsupport::runSql(database, statement); };
    const QString instance = sql(QStringLiteral("SELECT min(instance_id) FROM register.instance"));
    ASSERT_FALSE(instance.isEmpty());
    const QString elsewhere = QString::number(instance.toInt() + 1);
    // As another instance of a hub deployment leaves a file it is scanning.
    sql(QStringLiteral("INSERT INTO scan.file (instance_id, data_id, receive_data_timestamp) VALUES (%1, "
                       "'elsewhere', 1) RETURNING 1")
            .arg(elsewhere));

    // Its members keep the run busy long after the upload was answered.
    QList<testsupport::ArchiveEntry> members;
    for (int i = 0; i < 400; ++i)
        members.append({QStringLiteral("member-%1.txt").arg(i), CLEAN + QByteArray::number(i), {}});
    const QByteArray zip = testsupport::writtenArchive(road->filePath(QStringLiteral("many.zip")), members);
    QStringList accepted{road->posted(zip, QStringLiteral("many.zip"))};
    std::vector<std::future<HttpReply>> replies = uploadsAtOnce(
        *road, 6, [](int i) { return CLEAN + QByteArray(64 * 1024, char('a' + i)); }, QStringLiteral("beside"));
    ASSERT_EQ(replies.front().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    core.process.kill();
    for (auto& reply : replies) {
        const HttpReply got = reply.get();
        if (got.status == 200)
            accepted << objectOf(got.body).value(QStringLiteral("data_id")).toString();
    }
    core.process.killGroup();
    const QString unfinished =
        QStringLiteral("SELECT count(*) FROM scan.file WHERE instance_id = %1 AND duration IS NULL").arg(instance);
    ASSERT_GT(sql(unfinished).toInt(), 0) << "the kill came after every file had finished";
    // An upload is answered before its request is stored: one answered just
    // before the kill may have left nothing a start could finish.
    const QStringList stored =
        sql(QStringLiteral("SELECT string_agg(data_id, ',') FROM scan.file WHERE instance_id = %1").arg(instance))
            .split(u',');

    ASSERT_EQ(core.restart(), QString());
    for (const QString& dataId : accepted) {
        SCOPED_TRACE(dataId.toStdString());
        if (!stored.contains(dataId)) {
            EXPECT_EQ(verdictOf(*road, dataId), QStringLiteral("Not Found"));
            continue;
        }
        const QJsonObject shown = road->getObject(QStringLiteral("/file/") + dataId);
        EXPECT_EQ(shown.value(QStringLiteral("process_info")).toObject().value(QStringLiteral("progress_percentage")),
                  100)
            << QJsonDocument(shown).toJson().toStdString();
        const QString verdict = coretest::roadcases::textOf(shown, "scan_results", "scan_all_result_a");
        EXPECT_TRUE(verdict == QLatin1String("No Threat Detected") || verdict == QLatin1String("Failed"))
            << verdict.toStdString();
        if (verdict == QLatin1String("Failed")) {
            EXPECT_EQ(coretest::roadcases::textOf(shown, "process_info", "result"), QStringLiteral("Blocked"));
            EXPECT_EQ(coretest::roadcases::textOf(shown, "scan_results", "current_av_result_a"),
                      QStringLiteral("Failed"));
        }
    }
    // The archive was being scanned when the kill came.
    EXPECT_EQ(verdictOf(*road, accepted.first()), QStringLiteral("Failed"));
    EXPECT_EQ(sql(unfinished), QStringLiteral("0"));
    EXPECT_EQ(sql(QStringLiteral("SELECT verdict || ',' || (duration IS NULL) FROM scan.file WHERE data_id = "
                                 "'elsewhere'")),
              QStringLiteral("255,true"));
    core.expectCleanStop(120000);
}

} // namespace

} // namespace coreroad_it
