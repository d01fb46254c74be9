#include "core/proxy/proxymanager.h"

#include "common/foundation/logtestsupport.h"

#include "support/qtprinters.h"
#include "support/rowname.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <optional>

using tesk::core::ProxyManager;

namespace {

const QList<quint64> RULE_LOG_IDS{4768, 4769, 4770, 4771};

struct RuleRow
{
    std::string name;
    const char* config;
    bool onlyEnabled;
    QString error;
    // The one rule line expected ("[msgid: N]" aside), or none.
    std::optional<quint64> logId;
    QString logLine;
};

void PrintTo(const RuleRow& row, std::ostream* os)
{
    *os << row.name;
}

class ProxyRulesTest : public testing::TestWithParam<RuleRow>
{
};

// A line is written exactly when its rule fails, under "core.workflow" with
// the field's name and never its value.
TEST_P(ProxyRulesTest, LogsTheRuleThatFailsAtDebug)
{
    const RuleRow& row = GetParam();
    const QVariantMap config = QJsonDocument::fromJson(QByteArray(row.config)).toVariant().toMap();
    testsupport::LogCapture capture;
    QString error;

    EXPECT_EQ(ProxyManager::validateProxyConfig(error, config, row.onlyEnabled), row.error.isEmpty());

    EXPECT_EQ(error, row.error);
    const QList<QString> lines = capture.sync();
    for (const quint64 id : RULE_LOG_IDS) {
        const QList<QString> found = testsupport::linesOf(lines, id);
        if (row.logId == id) {
            ASSERT_EQ(found.size(), 1) << id;
            EXPECT_TRUE(found.first().startsWith(QStringLiteral("[DEBUG"))) << found.first().toStdString();
            EXPECT_TRUE(found.first().endsWith(row.logLine + QStringLiteral(" [msgid: %1]").arg(id)))
                << found.first().toStdString();
        } else {
            EXPECT_EQ(found, QList<QString>()) << id;
        }
    }
    EXPECT_EQ(testsupport::linesGivingAway(lines, {QStringLiteral("secret"), QStringLiteral("proxy example")}),
              QList<QString>());
}

const QString MISSING = QStringLiteral("(core.workflow) Missing mandatory proxy field, field='%1'");
const QString EMPTY = QStringLiteral("(core.workflow) Invalid field, value is empty, field='%1'");
const QString NOT_VALID = QStringLiteral("(core.workflow) Invalid field, value is not valid, field='%1'");

const RuleRow RULE_ROWS[] = {
    {"enabled missing", "{}", false, QStringLiteral("Missing enabled field"), 4771,
     QStringLiteral("(core.workflow) Missing enabled proxy field")},
    {"disabled", R"({"enabled": false, "password": "secret"})", false, {}, std::nullopt, {}},
    {"server missing", R"({"enabled": true, "port": 80})", false, QStringLiteral("Missing server field"), 4768,
     MISSING.arg(QStringLiteral("server"))},
    {"server empty", R"({"enabled": true, "server": "", "port": 80})", false, QStringLiteral("Invalid server field"),
     4769, EMPTY.arg(QStringLiteral("server"))},
    {"server with a blank", R"({"enabled": true, "server": "proxy example", "port": 80})", false,
     QStringLiteral("Invalid server field"), 4770, NOT_VALID.arg(QStringLiteral("server"))},
    {"port missing", R"({"enabled": true, "server": "proxy"})", false, QStringLiteral("Missing port field"), 4768,
     MISSING.arg(QStringLiteral("port"))},
    {"port empty", R"({"enabled": true, "server": "proxy", "port": ""})", false, QStringLiteral("Invalid port field"),
     4769, EMPTY.arg(QStringLiteral("port"))},
    {"port out of range", R"({"enabled": true, "server": "proxy", "port": 65536, "password": "secret"})", false,
     QStringLiteral("Invalid port field"), 4770, NOT_VALID.arg(QStringLiteral("port"))},
    {"all pass", R"({"enabled": true, "server": "proxy", "port": 3128, "password": "secret"})", false, {},
     std::nullopt, {}},
    {"only enabled, server and port missing", R"({"enabled": true})", true, {}, std::nullopt, {}},
    {"only enabled, bad server and port", R"({"enabled": true, "server": "proxy example", "port": "x"})", true, {},
     std::nullopt, {}},
    {"only enabled, enabled missing", R"({"server": "proxy"})", true, QStringLiteral("Missing enabled field"), 4771,
     QStringLiteral("(core.workflow) Missing enabled proxy field")},
};

INSTANTIATE_TEST_SUITE_P(Rules, ProxyRulesTest, testing::ValuesIn(RULE_ROWS), testsupport::rowName<RuleRow>);

// Only a failing rule writes the error text: a caller hands it in empty.
TEST(ProxyManagerTest, APassingRunLeavesTheGivenErrorTextAndAFailingRuleReplacesIt)
{
    const QVariantMap valid{{QStringLiteral("enabled"), true},
                            {QStringLiteral("server"), QStringLiteral("proxy")},
                            {QStringLiteral("port"), 3128}};
    QString error = QStringLiteral("earlier");
    EXPECT_FALSE(ProxyManager::validateProxyConfig(error, valid, false));
    EXPECT_EQ(error, QStringLiteral("earlier"));

    // A disabled proxy fails its rule with an empty text, which replaces it.
    EXPECT_TRUE(ProxyManager::validateProxyConfig(error, {{QStringLiteral("enabled"), false}}, false));
    EXPECT_EQ(error, QString());

    error = QStringLiteral("earlier");
    EXPECT_FALSE(ProxyManager::validateProxyConfig(error, {{QStringLiteral("enabled"), true}}, false));
    EXPECT_EQ(error, QStringLiteral("Missing server field"));
}

} // namespace
