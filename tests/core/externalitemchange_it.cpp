// Changing and removing an external scanner as a client does, on the scan
// road: Debian's nginx in front of the shipped definitions, the rules of the
// core's own schema, and a program of the test sources as the scanner, run
// by our engine-kernel module.

#include "scanharness.h"

#include "core/config/coreschematestsupport.h"

#include "support/qtprinters.h"

#include <QtCore/QCryptographicHash>

#include <gtest/gtest.h>

namespace externalitemchange_it {

using testsupport::CannedCallers;
using testsupport::HttpReply;
using tesk::Verdict;

const QString WRITER = QStringLiteral("a1");
const QString READER = QStringLiteral("b2");
const QString SCANNERS = QStringLiteral("/admin/config/external/scanners");
const QString SCANNER_KEY = QStringLiteral("external_scanner.engines");

QString sha256(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// A scanner that prints a verdict (and a threat) and exits with 0.
QString printing(int verdict, const QString& threat)
{
    return QStringLiteral(EXTERNAL_PROGRAMS_DIR
                          "/print.sh '{\"def_time\":0,\"threat_found\":\"%1\",\"scan_result_i\":%2}' 0")
        .arg(threat)
        .arg(verdict);
}

const QString FIRST_COMMAND = printing(0, QString());
const QString CHANGED_COMMAND = printing(1, QStringLiteral("Changed.Threat"));

// The core's fresh configuration with one rule of the loopback zone over the
// default scan definition, selecting the scanners given.
QVariantMap policySelecting(const QStringList& scanners)
{
    QVariantMap document = coretest::schemaDocument(tesk::core::CORE_DEFAULT_CONFIG_RESOURCE);
    QVariantMap config = document.value("config").toMap();
    QVariantMap rule =
        config.value(tesk::core::RULE_LIST_PATH).toMap().value("items").toList().first().toMap();
    rule.insert("name", "external");
    rule.insert("option_values", QVariantMap{{SCANNER_KEY, scanners}});
    const QVariantMap workflow{{"id", 1}, {"name", "default"}, {"active", true}, {"mutable", true},
                               {"workflow", coretest::defaultScanDefinition()},
                               {"option_values", tesk::rest::DEFAULT_WF_OPTS}};
    const QVariantMap zone{{"id", 1}, {"name", "Loopback"}, {"active", true}, {"networks", QStringList{"127.0.0.0/8"}}};
    config.insert(tesk::core::RULE_LIST_PATH, QVariantMap{{"items", QVariantList{rule}}, {"order", QVariantList{1}}});
    config.insert(tesk::core::WORKFLOW_LIST_PATH, QVariantMap{{"items", QVariantList{workflow}}});
    config.insert(tesk::core::ZONE_LIST_PATH, QVariantMap{{"items", QVariantList{zone}}});
    document.insert("config", config);
    return document;
}

class ExternalItemChangeIT : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        road.policySchema = coretest::schemaDocument(tesk::core::CORE_SCHEMA_RESOURCE);
        ASSERT_EQ(road.start(QStringLiteral("externalitemchange_it"), policySelecting({sha256(FIRST_COMMAND)})),
                  QString());
        testsupport::runSql(road.setup, QStringLiteral("TRUNCATE setup.shared_external_scanner RESTART IDENTITY"));
        // The store reads the emptied list anew.
        road.callers->store.setConfigurationWithoutSavingDb(SCANNERS, {{"external_scanners", QVariantList()}});
        road.services.add<tesk::schemaconfig::SchemaConfig>(&road.policy->store);
        road.callers->add(WRITER, QStringLiteral("writer"), {{"external", QStringList{"read", "write"}}});
        road.callers->add(READER, QStringLiteral("reader"), {{"external", QStringList{"read"}}});
    }

    void TearDown() override
    {
        if (HasFailure())
            coretest::printRoadLogs(road, log);
        road.stop();
    }

    HttpReply send(const char* method, const QString& path, const QString& key, const QByteArray& body = {})
    {
        QStringList arguments = CannedCallers::as(key) + QStringList{QStringLiteral("-X"), QLatin1String(method)};
        if (!body.isEmpty())
            arguments += {QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                          QStringLiteral("--data-binary"), QString::fromUtf8(body)};
        return road.request(arguments, path);
    }

    static QByteArray item(const QString& name, const QString& command)
    {
        return QJsonDocument(QJsonObject{{"name", name}, {"command", command}}).toJson(QJsonDocument::Compact);
    }

    QStringList ruleSelection()
    {
        const QList<tesk::rest::Rule> rules = road.ruleFeature->getRules();
        return rules.isEmpty() ? QStringList() : rules.first().optionValues.value(SCANNER_KEY).toStringList();
    }

    // The result of the scanner "quick" for a scan under the rule.
    tesk::core::ScanResult scannerResult()
    {
        const QString dataId = road.scanned("harmless text\n", QStringLiteral("notes.txt"));
        const std::unique_ptr<tesk::core::ScanRequest> request = road.scanDb->queryScanRequest(dataId);
        tesk::core::ScanResult found;
        if (!request) {
            ADD_FAILURE() << "no request " << dataId.toStdString();
            return found;
        }
        for (const tesk::core::ScanResult& result :
             road.scanDb->queryScanResults(dataId, request->requestId, road.scanDb->getInstanceId(), false)) {
            if (result.engineName == QLatin1String("quick"))
                found = result;
        }
        return found;
    }

    testsupport::LogCapture log;
    coretest::ScanHarness road;
};

TEST_F(ExternalItemChangeIT, AChangedCommandFollowsTheRuleAndRemovalWaitsUntilNoRuleSelectsIt)
{
    const HttpReply added = send("POST", SCANNERS, WRITER, item("quick", FIRST_COMMAND));
    ASSERT_EQ(added.status, 200) << added.body.toStdString();
    const QString id = QJsonDocument::fromJson(added.body).object().value("id").toString();
    ASSERT_EQ(id, "1");
    EXPECT_EQ(scannerResult().verdict, Verdict::NoThreatDetected);

    const QString item1 = SCANNERS + QStringLiteral("/1");
    HttpReply reply = send("PUT", item1, WRITER, item("quick", CHANGED_COMMAND));
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, "{}");
    EXPECT_EQ(ruleSelection(), QStringList{sha256(CHANGED_COMMAND)});
    const tesk::core::ScanResult changed = scannerResult();
    EXPECT_EQ(changed.verdict, Verdict::Infected);
    EXPECT_EQ(changed.scanDescription, QStringLiteral("Changed.Threat"));

    reply = send("DELETE", item1, WRITER);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"err":"ITEM_IN_USED"})");

    QString error;
    ASSERT_TRUE(road.policy->store.modifyItem(QStringLiteral("rule"), 1, {{"option_values", QVariantMap()}},
                                              QStringLiteral("admin"), &error))
        << error.toStdString();
    reply = send("DELETE", item1, WRITER);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    EXPECT_EQ(reply.body, "{}");
    reply = send("DELETE", item1, WRITER);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"err":"ITEM_NOT_FOUND"})");
}

TEST_F(ExternalItemChangeIT, ChangesNeedTheExternalWriteRightAndRefusalsNameTheirReason)
{
    ASSERT_EQ(send("POST", SCANNERS, WRITER, item("quick", FIRST_COMMAND)).status, 200);
    ASSERT_EQ(send("POST", SCANNERS, WRITER, item("other", CHANGED_COMMAND)).status, 200);
    const struct
    {
        const char* name;
        const char* method;
        QString path;
        QString key;
        QByteArray body;
        int status;
        QByteArray answer;
    } rows[] = {
        {"change without a credential", "PUT", SCANNERS + "/1", {}, item("x", "/bin/x"), 401,
         R"({"err":"Authentication required"})"},
        {"change by a reader", "PUT", SCANNERS + "/1", READER, item("x", "/bin/x"), 403,
         R"({"err":"Permission denied"})"},
        {"removal without a credential", "DELETE", SCANNERS + "/2", {}, {}, 401,
         R"({"err":"Authentication required"})"},
        {"removal by a reader", "DELETE", SCANNERS + "/2", READER, {}, 403, R"({"err":"Permission denied"})"},
        {"another item's name", "PUT", SCANNERS + "/1", WRITER, item("other", "/bin/x"), 400,
         R"({"err":"name is duplicated: other"})"},
        {"an unknown scanner", "PUT", SCANNERS + "/9", WRITER, item("x", "/bin/x"), 400,
         R"({"err":"External scanner is not found"})"},
        {"an unknown action", "PUT", "/admin/config/external/actions/9", WRITER, item("x", "/bin/x"), 400,
         R"({"err":"External action is not found"})"},
        {"an id beyond any item", "DELETE", SCANNERS + "/99999999999", WRITER, {}, 400,
         R"({"err":"Invalid value type for option 'id'"})"},
        {"removing an unknown action", "DELETE", "/admin/config/external/actions/9", WRITER, {}, 404,
         R"({"err":"ITEM_NOT_FOUND"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const HttpReply reply = send(row.method, row.path, row.key, row.body);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.body, row.answer);
    }
    const QVariantList stored =
        road.callers->store.getConfiguration(SCANNERS).value("external_scanners").toList();
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored.first().toMap().value("command"), FIRST_COMMAND);
}

} // namespace externalitemchange_it
