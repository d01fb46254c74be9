// The result preference templates, their logs and the report logo, block by
// block and as a client meets them: Debian's nginx on loopback in front of
// the shipped routes, the real core update pool over PostgreSQL, the core's
// own configuration store (its defaults and rights) on the same database
// module, a key file of the test's for the one-time codes, and callers the
// user manager finds among the test's canned sessions.

#include "resulttemplatetestaccess.h"

#include "../coreblockrun.h"
#include "../update/coreupdatepoolfixture.h"
#include "core/config/coreconfigcallers.h"
#include "core/shippedroutestestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/totpgenerator.h"
#include "core/config/coreconfigpaths.h"
#include "core/config/coreimages.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/configdbtestaccess.h"
#include "support/curlclient.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

namespace reportroutes_it {

using tesk::core::SaveResultTemplateLogBlockTestAccess;
using testsupport::CannedCallers;
using testsupport::curl;
using testsupport::HttpReply;
using testsupport::LogCapture;

// Keys of the two callers that SetUp registers. The reporter has the reporting right for reading
// and no other.
const QString REPORTER = QStringLiteral("a1");
// Every right but "reporting".
const QString OUTSIDER = QStringLiteral("b2");

// Three hashes for three situations: stored with a template, stored with an empty template, and
// not stored at all. The last two must look the same to a client.
const QString STORED = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
const QString STORED_EMPTY = QStringLiteral("fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210");
const QString UNKNOWN = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
// The template is JSON text but travels as a plain string inside other JSON. Its quotes and angle
// brackets show whether it comes back unchanged.
const QString TEMPLATE = QStringLiteral("{\"verdict\": \"%v\", \"note\": \"<b>\"}");

// The first second of a 30-second step.
constexpr qint64 NOW = 1700000010;

// Seconds of the same step give the same code. NOW is a multiple of 30, so codeAt(NOW - 1) already
// belongs to the step before, while NOW to NOW + 29 share one code.
QString codeAt(qint64 unixSeconds)
{
    return QString::fromStdString(tesk::TotpGenerator::generateTotp(reporttest::TOTP_KEY, unixSeconds));
}

// A resource that cannot be opened gives an empty array instead of a failure. The block test
// therefore checks the PNG signature before it compares anything with the image.
QByteArray resource(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A body that is not a JSON object becomes an empty map, so a comparison with an expected map
// fails without a parse check of its own.
QVariantMap json(const HttpReply& reply)
{
    return QJsonDocument::fromJson(reply.body).toVariant().toMap();
}

class ReportRoutesIT : public coreupdatetest::CoreUpdatePoolIT
{
protected:
    void SetUp() override
    {
        // A fatal failure inside a called function ends just that function. The macro passes it
        // on, so that SetUp stops here and does not go on with a pool that is not there.
        ASSERT_NO_FATAL_FAILURE(CoreUpdatePoolIT::SetUp());
        ASSERT_NO_FATAL_FAILURE(restartWith({}));
        const QVariantList templates{QVariantMap{{"hash", STORED}, {"template", TEMPLATE}},
                                     QVariantMap{{"hash", STORED_EMPTY}, {"template", ""}}};
        // The templates go in through the pool's own save, and the result is a pair of success and
        // message. The message is printed when the save fails.
        const auto saved = tesk::core::CoreUpdatePoolTestAccess::saveResultPreference(
            *pool, tesk::mapToJson({{"result_preference", templates}}));
        ASSERT_TRUE(saved.first) << saved.second.toStdString();
        services.add<tesk::core::UpdatePool>(pool.get());

        // start, like load and serve below, returns an error text, and an empty string means
        // success. The pool is registered before this call because the services are handed over
        // here.
        ASSERT_EQ(core.start(manager(), dbpg, services), QString());
        // The loader the blocks find names the test's key file.
        keyFile = files.write(QStringLiteral("totp.key"), QByteArray(reporttest::TOTP_KEY) + '\n');
        loader = reporttest::totpLoader(files, keyFile);
        services.add(loader.get());
        const QStringList read{QStringLiteral("read")};
        core.callers.add(REPORTER, QStringLiteral("reporter"), {{"reporting", read}});
        // With each of these rights granted for reading and writing, a refusal of this caller can
        // come from the missing reporting right alone.
        QVariantMap others;
        for (const char* right : {"retention", "update", "scan", "skip", "webhook_auth", "users", "cert",
                                  "healthcheck", "maintain", "engines", "fetch"})
            others.insert(QString::fromLatin1(right), QStringList{QStringLiteral("read"), QStringLiteral("write")});
        core.callers.add(OUTSIDER, QStringLiteral("outsider"), others);
        context.m_services = &services;
    }

    // GoogleTest runs this even when SetUp stopped early, hence the checks for a backend and a
    // pool that may not exist. The backend ends before the pool its routes use, and the base class
    // cleans up last.
    void TearDown() override
    {
        if (served.backend) {
            EXPECT_TRUE(served.finish(HasFailure()));
        }
        if (pool && pool->isRunning())
            stopPool();
        CoreUpdatePoolIT::TearDown();
    }

    // The shipped routes served through nginx; for the tests that need them.
    void serve()
    {
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        // The routes must be loaded first, since serve takes the manager they hold.
        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    // Without a key the request comes from a caller with no session, which the open template route
    // accepts and the logo route answers with 401.
    HttpReply get(const QString& path, const QString& key = QString()) const
    {
        return curl(CannedCallers::as(key) + QStringList{served.url(path)});
    }

    // No key is sent, as the log route goes by the passcode in the body. The body passes through a
    // QString, so it has to be valid UTF-8 to arrive unchanged.
    HttpReply post(const QString& path, const QByteArray& body) const
    {
        return curl({QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-H"),
                     QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                     QString::fromUtf8(body), served.url(path)});
    }

    // Makes the stored report logo setting the object, as no validator lets
    // a caller do.
    void storeLogo(const QVariantMap& logo)
    {
        ASSERT_TRUE(tesk::rest::ConfigDbTestAccess::baseConfig(core.store())
                        ->insert(tesk::core::LOGO_PDF_CONFIG_PATH, tesk::mapToJson(logo)));
        // Reading the setting back through the store makes sure that the blocks will see the new
        // value, so a failed preparation is not mistaken for a wrong answer of theirs.
        ASSERT_EQ(core.store().getConfiguration(tesk::core::LOGO_PDF_CONFIG_PATH), logo);
    }

    // The runs share the fixture's context: variables left by one are still there for the next,
    // and a test that compares the whole map has to reset it first.
    bool runBlock(const QString& type, const QVariantMap& options)
    {
        return coretest::startBlock(type, options, context);
    }

    // Holds the time at NOW for as long as the fixture lives, so codeAt(NOW) is the current code
    // however long a test takes.
    SaveResultTemplateLogBlockTestAccess::ScopedClock clock{NOW};
    tesk::ServiceRegistry services;
    coretest::CoreConfigCallers core{&audit};
    testsupport::IniFiles files;
    QString keyFile;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    tesk::workflow::WorkflowContext context;
    // Members are destroyed in reverse order, so the served backend goes before the routes, and
    // the routes go before the services they were loaded with.
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

TEST_F(ReportRoutesIT, GetResultTemplateGivesTheStoredTemplateAsAMapAndOtherwiseNotFound)
{
    const struct
    {
        const char* name;
        QVariant hash;
        QVariantMap written;
    } cases[] = {
        {"stored", STORED, {{"tpl", QVariantMap{{"template", TEMPLATE}}}}},
        {"unknown", UNKNOWN, {{"missing", "Template not found!"}}},
        {"stored empty", STORED_EMPTY, {{"missing", "Template not found!"}}},
        {"absent", QVariant(), {{"missing", "Template not found!"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        context.m_variables.clear();
        if (c.hash.isValid())
            context.m_variables.insert(QStringLiteral("h"), c.hash);
        // The "&h" stands for the value of the variable h, whereas the last run of this test
        // passes the hash itself. A template that is not found is a normal outcome: the block
        // still returns true and writes its message to the error output.
        EXPECT_TRUE(runBlock(QStringLiteral("GetResultTemplate"),
                             {{"hash", "&h"}, {"output", "tpl"}, {"errorOutput", "missing"}}));
        // With the input taken out, the map holds just what the block wrote. Comparing all of it
        // also shows that one output was written and the other was not.
        context.m_variables.remove(QStringLiteral("h"));
        EXPECT_EQ(context.m_variables, c.written);
    }

    // Without the pool nothing can be said: the run fails and writes nothing.
    tesk::ServiceRegistry bare;
    context.m_services = &bare;
    context.m_variables.clear();
    EXPECT_FALSE(runBlock(QStringLiteral("GetResultTemplate"),
                          {{"hash", STORED}, {"output", "tpl"}, {"errorOutput", "missing"}}));
    EXPECT_TRUE(context.m_variables.isEmpty());
}

TEST_F(ReportRoutesIT, GetLogoPdfGivesTheSettingWithTheFileAsBase64)
{
    const QString logo = data.filePath(QStringLiteral("logo.png"));
    const QString empty = data.filePath(QStringLiteral("empty.png"));
    ASSERT_TRUE(QFile(empty).open(QIODevice::WriteOnly));
    {
        QFile file(logo);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The length is given because the data contains a zero byte, at which a plain C string
        // would end: eight bytes of PNG signature, the zero and 0xff make 10. In base64 that is
        // the "iVBORw0KGgoA/w==" expected below.
        file.write(QByteArray("\x89PNG\r\n\x1a\n\0\xff", 10));
    }

    // The stored default names the embedded image of the project.
    const QByteArray image = resource(tesk::core::DEFAULT_LOGO_PDF_RESOURCE);
    ASSERT_TRUE(image.startsWith("\x89PNG\r\n\x1a\n"));
    ASSERT_TRUE(runBlock(QStringLiteral("GetLogoPdf"), {{"output", "logo"}}));
    EXPECT_EQ(context.m_variables.value(QStringLiteral("logo")),
              (QVariantMap{{"type", "default"}, {"data", QString::fromLatin1(image.toBase64())}}));

    const struct
    {
        const char* name;
        QVariantMap setting;
        // The result is the setting with "filepath" taken out and "data" put in. Other keys keep
        // their values, and an empty file gives an empty string, not an error.
        QVariantMap result;
    } cases[] = {
        {"a file", {{"type", "custom"}, {"filepath", logo}}, {{"type", "custom"}, {"data", "iVBORw0KGgoA/w=="}}},
        {"an empty file, other keys as they are",
         {{"type", "custom"}, {"filepath", empty}, {"width", 120}, {"name", "ours"}},
         {{"type", "custom"}, {"data", ""}, {"width", 120}, {"name", "ours"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(storeLogo(c.setting));
        // The earlier run's value is replaced.
        ASSERT_TRUE(runBlock(QStringLiteral("GetLogoPdf"), {{"output", "logo"}}));
        EXPECT_EQ(context.m_variables.value(QStringLiteral("logo")), c.result);
    }
}

TEST_F(ReportRoutesIT, GetLogoPdfFailsOnAFileItCannotReadAndLeavesTheVariable)
{
    const QString missing = data.filePath(QStringLiteral("missing.png"));
    const struct
    {
        const char* name;
        QVariantMap setting;
        // The path the log line must name. A setting without one is logged with nothing between
        // the quotes.
        QString path;
    } cases[] = {
        {"a missing file", {{"type", "custom"}, {"filepath", missing}}, missing},
        {"no path", {{"type", "custom"}}, QString()},
        {"a folder", {{"type", "custom"}, {"filepath", data.path()}}, data.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(storeLogo(c.setting));
        // A value from before shows that a failed run neither overwrites nor removes the output
        // variable.
        context.m_variables = {{"logo", "before"}};
        LogCapture capture;
        EXPECT_FALSE(runBlock(QStringLiteral("GetLogoPdf"), {{"output", "logo"}}));
        EXPECT_EQ(context.m_variables, (QVariantMap{{"logo", "before"}}));
        const QList<QString> lines = capture.linesWithId(4185);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith(QLatin1String("[ERROR  ]"))) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].endsWith(QStringLiteral("(core.workflow) Failed to open logo pdf file to read, "
                                                     "filePath='%1' [msgid: 4185]")
                                          .arg(c.path)))
            << lines[0].toStdString();
    }
}

TEST_F(ReportRoutesIT, TheTemplateRouteAnswersAnyoneWithTheTemplateOr404)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    HttpReply reply = get(QStringLiteral("/resulttemplate/") + STORED);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(json(reply), (QVariantMap{{"template", TEMPLATE}}));

    // Sent with a session this time: being known to the user manager changes nothing about the
    // answer, and a stored but empty template is a 404 like an unknown one.
    for (const QString& hash : {UNKNOWN, STORED_EMPTY}) {
        reply = get(QStringLiteral("/resulttemplate/") + hash, REPORTER);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, R"({"err":"Template not found!"})");
    }
}

TEST_F(ReportRoutesIT, TheLogRouteWritesTheLogForTheCurrentCodeAndRefusesOtherwise)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    const QVariantMap input{{"template_hash", STORED}, {"template", TEMPLATE}, {"log", "no verdict in the answer"}};
    // This capture stays open to the end of the test, so the counts down there cover the accepted
    // request and all the refused ones together.
    LogCapture capture;
    HttpReply reply = post(QStringLiteral("/resulttemplate/log"),
                           tesk::mapToJson({{"passcode", codeAt(NOW)}, {"logLevel", 3}, {"input", input}}).toUtf8());
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, R"({"status":"Save log successfully!"})");
    const QList<QString> lines = capture.linesWithId(5132);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("(core.result_preference) Found a warning after scanning result "
                                                 "preference log, templateHash='%1'")
                                      .arg(STORED)))
        << lines[0].toStdString();
    // No line of the run shows the passcode.
    EXPECT_EQ(testsupport::linesGivingAway(capture.sync(), {codeAt(NOW)}), QList<QString>());

    const struct
    {
        const char* name;
        QByteArray body;
        const char* answer;
    } refused[] = {
        {"the previous step's code",
         tesk::mapToJson({{"passcode", codeAt(NOW - 1)}, {"input", input}}).toUtf8(),
         R"({"err":"Passcode is mismatch!"})"},
        {"an empty log",
         tesk::mapToJson({{"passcode", codeAt(NOW)}, {"input", QVariantMap{{"template_hash", STORED}}}}).toUtf8(),
         R"({"err":"Log is empty!"})"},
        {"no passcode", tesk::mapToJson({{"input", input}}).toUtf8(), R"({"err":"Missing key: passcode"})"},
        {"no input", tesk::mapToJson({{"passcode", codeAt(NOW)}}).toUtf8(), R"({"err":"Missing key: input"})"},
        {"a level that is no number",
         tesk::mapToJson({{"passcode", codeAt(NOW)}, {"logLevel", "high"}, {"input", input}}).toUtf8(),
         R"({"err":"Invalid value type for option 'logLevel'"})"},
        {"an input that is no object",
         tesk::mapToJson({{"passcode", codeAt(NOW)}, {"input", "log"}}).toUtf8(),
         R"({"err":"Invalid value type for option 'input'"})"},
        {"no JSON", "passcode=1", R"({"err":"Invalid JSON body"})"},
        {"no body", "", R"({"err":"Invalid JSON body"})"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        reply = post(QStringLiteral("/resulttemplate/log"), c.body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, c.answer);
    }
    // The one line is that of the accepted request: none of the refused ones wrote to the log
    // under this id.
    EXPECT_EQ(capture.countId(5132), 1);
    EXPECT_EQ(capture.countId(5129), 0);
}

TEST_F(ReportRoutesIT, TheLogoRouteNeedsTheReportingRight)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    HttpReply reply = get(QStringLiteral("/admin/report/logo"), REPORTER);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(json(reply),
              (QVariantMap{{"type", "default"},
                           {"data", QString::fromLatin1(resource(tesk::core::DEFAULT_LOGO_PDF_RESOURCE).toBase64())}}));

    // The two refusals differ: a known caller without the right gets 403, a request without a
    // session 401.
    EXPECT_EQ(get(QStringLiteral("/admin/report/logo"), OUTSIDER).status, 403);
    EXPECT_EQ(get(QStringLiteral("/admin/report/logo")).status, 401);

    // The file is never created. The setting changes while the routes are being served, and the
    // next request must already go by it.
    ASSERT_NO_FATAL_FAILURE(storeLogo({{"type", "custom"}, {"filepath", data.filePath(QStringLiteral("gone.png"))}}));
    reply = get(QStringLiteral("/admin/report/logo"), REPORTER);
    EXPECT_EQ(reply.status, 500);
    // The client is told that the file could not be opened but not its path, which the block
    // writes to the log only.
    EXPECT_EQ(reply.body, R"({"err":"Failed to open logo pdf file to read"})");
}

} // namespace reportroutes_it
