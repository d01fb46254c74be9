#include "rest/webhookvalidator.h"

#include "rest/entitytestsupport.h"
#include "support/settingvalidatorcases.h"

#include <gtest/gtest.h>

#include <memory>

using testsupport::expectSettingCases;
using testsupport::jsonValue;
using testsupport::SettingCase;
using testsupport::with;
using testsupport::without;

namespace {

// Parsed on first use, once the test runner is up.
const QVariantMap& webhookValid()
{
    static const QVariantMap object = testsupport::jsonMap(
        R"({"maxretrytime": 3, "delayduration": 1000, "delayprogression": 1000, "transfertimeout": 30000})");
    return object;
}

// The valid object with one key set to a JSON value.
QVariantMap withWebhookValue(const QString& key, const char* json)
{
    return with(webhookValid(), key, jsonValue(json));
}

// The valid object with one key set to a JSON value, refused for that key.
SettingCase refusedWebhookValue(const QString& key, const char* json)
{
    return {withWebhookValue(key, json), QStringLiteral("Invalid value: ") + key};
}

// A row for each value of the key, all accepted or all refused.
QList<SettingCase> boundRows(const QString& key, const QList<const char*>& accepted, const QList<const char*>& refused)
{
    QList<SettingCase> rows;
    for (const char* json : accepted)
        rows.append({withWebhookValue(key, json), {}});
    for (const char* json : refused)
        rows.append(refusedWebhookValue(key, json));
    return rows;
}

TEST(WebhookValidatorTest, AllFourKeysAreRequiredWholeNumbersWithinTheirRanges)
{
    QList<SettingCase> rows{
        {webhookValid(), {}},
        {"{}", QStringLiteral("Missing keys: delayduration, delayprogression, maxretrytime, transfertimeout")},
        {without(webhookValid(), {QStringLiteral("transfertimeout")}), QStringLiteral("Missing key: transfertimeout")},
        // No value is looked at while a key is lacking.
        {R"({"delayprogression": -5, "transfertimeout": "x"})",
         QStringLiteral("Missing keys: delayduration, maxretrytime")},
        {with(webhookValid(), QStringLiteral("other"), 1), QStringLiteral("Missing validator for key: other")},
        {with(webhookValid(), QStringLiteral("Maxretrytime"), 3),
         QStringLiteral("Missing validator for key: Maxretrytime")},
        // Keys are taken in ascending order.
        {with(withWebhookValue(QStringLiteral("delayduration"), "10"), QStringLiteral("a_first"), 1),
         QStringLiteral("Missing validator for key: a_first")},
        {with(withWebhookValue(QStringLiteral("delayduration"), "10"), QStringLiteral("maxretrytime"), 500),
         QStringLiteral("Invalid value: delayduration")},
        {withWebhookValue(QStringLiteral("maxretrytime"), "3.0"), {}},
        refusedWebhookValue(QStringLiteral("maxretrytime"), "2.5"),
        refusedWebhookValue(QStringLiteral("maxretrytime"), R"("3")"),
        refusedWebhookValue(QStringLiteral("maxretrytime"), "null"),
        refusedWebhookValue(QStringLiteral("maxretrytime"), "[3]"),
        refusedWebhookValue(QStringLiteral("transfertimeout"), "1e30"),
        refusedWebhookValue(QStringLiteral("delayprogression"), "-1e30"),
        // 2^64 + 3 would wrap into the range under a 64-bit cast.
        refusedWebhookValue(QStringLiteral("maxretrytime"), "18446744073709551619"),
    };
    rows << boundRows(QStringLiteral("maxretrytime"), {"0", "100"}, {"101", "-1"})
         << boundRows(QStringLiteral("delayduration"), {"50", "60000"}, {"49", "60001"})
         << boundRows(QStringLiteral("delayprogression"), {"0", "60000"}, {"-1", "60001"})
         << boundRows(QStringLiteral("transfertimeout"), {"1000", "1800000"}, {"999", "1800001"});
    expectSettingCases(QStringLiteral("/admin/config/webhook"), std::make_unique<tesk::rest::WebhookValidator>(),
                       rows);
}

} // namespace
