#include "rest/integersettingvalidators.h"

#include "support/settingvalidatorcases.h"

#include <gtest/gtest.h>

#include <memory>

using testsupport::expectSettingCases;
using testsupport::SettingCase;

namespace {

// {"<key>": <json>}
SettingCase keyRow(const QString& key, const char* json, const QString& error)
{
    return {QStringLiteral("{\"%1\": %2}").arg(key, QString::fromUtf8(json)), error};
}

// The rows every validator of a whole number of zero or more holds.
QList<SettingCase> notNegativeRows(const QString& key)
{
    const QString invalid = QStringLiteral("Invalid value: ") + key;
    return {
        keyRow(key, "0", {}),
        keyRow(key, "672", {}),
        keyRow(key, "\"24\"", {}),
        // The integer test reads a bool as 1 or 0.
        keyRow(key, "true", {}),
        {QStringLiteral("{\"%1\": 5, \"other\": [1]}").arg(key), {}},
        {"{}", QStringLiteral("Missing key: ") + key},
        {R"({"other": 1})", QStringLiteral("Missing key: ") + key},
        keyRow(key, "-1", QStringLiteral("Value cannot be negative: ") + key),
        keyRow(key, "\"ten\"", invalid),
        keyRow(key, "[1]", invalid),
        keyRow(key, "{}", invalid),
        keyRow(key, "null", invalid),
        // Beyond 32 bits, where toInt would wrap to 0 and to -1.
        keyRow(key, "4294967296", invalid),
        keyRow(key, "-4294967297", invalid),
        keyRow(key, "1e30", invalid),
    };
}

TEST(IntegerSettingValidatorsTest, ScanQueueCapacityLiesBetween4And40000)
{
    const QString key = QStringLiteral("max_queue_per_agent");
    const QString invalid = QStringLiteral("Invalid value: max_queue_per_agent");
    expectSettingCases(QStringLiteral("/admin/config/scan"), std::make_unique<tesk::rest::ScanValidator>(),
                       {
                           keyRow(key, "4", {}),
                           keyRow(key, "40000", {}),
                           keyRow(key, "500", {}),
                           keyRow(key, "\"100\"", {}),
                           {R"({"max_queue_per_agent": 500, "other": [1], "MAX_QUEUE_PER_AGENT": "x"})", {}},
                           keyRow(key, "3", invalid),
                           keyRow(key, "40001", invalid),
                           keyRow(key, "0", invalid),
                           keyRow(key, "-1", invalid),
                           keyRow(key, "5000000000", invalid),
                           // 2^32 + 4, which a 32-bit conversion would read as 4.
                           keyRow(key, "4294967300", invalid),
                           keyRow(key, "1e30", invalid),
                           keyRow(key, "\"many\"", invalid),
                           keyRow(key, "[500]", invalid),
                           {"{}", QStringLiteral("Missing key: max_queue_per_agent")},
                           {R"({"Max_queue_per_agent": 500})", QStringLiteral("Missing key: max_queue_per_agent")},
                       });
}

TEST(IntegerSettingValidatorsTest, ScanHistoryRangeIsAWholeNumberNotBelowZero)
{
    expectSettingCases(QStringLiteral("/admin/config/scanhistory"),
                       std::make_unique<tesk::rest::ScanHistoryValidator>(),
                       notNegativeRows(QStringLiteral("cleanuprange")));
}

TEST(IntegerSettingValidatorsTest, QuarantineRangeIsAWholeNumberNotBelowZero)
{
    expectSettingCases(QStringLiteral("/admin/config/quarantine"),
                       std::make_unique<tesk::rest::QuarantineCleanupValidator>(),
                       notNegativeRows(QStringLiteral("cleanuprange")));
}

TEST(IntegerSettingValidatorsTest, SanitizedOutputAgeIsAWholeNumberNotBelowZero)
{
    expectSettingCases(QStringLiteral("/admin/config/sanitize"), std::make_unique<tesk::rest::SanitizeValidator>(),
                       notNegativeRows(QStringLiteral("maxage")));
}

TEST(IntegerSettingValidatorsTest, DlpOutputAgeIsAWholeNumberNotBelowZero)
{
    expectSettingCases(QStringLiteral("/admin/config/dlp"), std::make_unique<tesk::rest::DLPValidator>(),
                       notNegativeRows(QStringLiteral("maxage")));
}

TEST(IntegerSettingValidatorsTest, EmailPortIsAWholeNumberNotBelowZeroWithoutUpperBound)
{
    const QString key = QStringLiteral("port");
    QList<SettingCase> rows = notNegativeRows(key);
    rows << keyRow(key, "70000", {}) << keyRow(key, "-25", QStringLiteral("Value cannot be negative: port"))
         << SettingCase(R"({"username": "mail", "password": "secret", "server": "", "port": 0, "authmethod": 0,
                            "connectiontype": 0})",
                        {});
    expectSettingCases(QStringLiteral("/admin/config/email"), std::make_unique<tesk::rest::EmailServerValidator>(),
                       rows);
}

TEST(IntegerSettingValidatorsTest, WarehouseRangeRefusesBooleans)
{
    const QString key = QStringLiteral("cleanuprange");
    const QString invalid = QStringLiteral("Invalid value: cleanuprange");
    expectSettingCases(QStringLiteral("/admin/config/statsetting"), std::make_unique<tesk::rest::WarehouseValidator>(),
                       {
                           keyRow(key, "0", {}),
                           keyRow(key, "30", {}),
                           keyRow(key, "4380", {}),
                           keyRow(key, "\"24\"", {}),
                           {R"({"cleanuprange": 5, "other": [1]})", {}},
                           keyRow(key, "true", invalid),
                           keyRow(key, "false", invalid),
                           keyRow(key, "\"true\"", invalid),
                           keyRow(key, "\"ten\"", invalid),
                           keyRow(key, "[1]", invalid),
                           keyRow(key, "4294967296", invalid),
                           keyRow(key, "-1", QStringLiteral("Value cannot be negative: cleanuprange")),
                           {"{}", QStringLiteral("Missing key: cleanuprange")},
                       });
}

} // namespace
