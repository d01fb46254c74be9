#include "rest/reportingvalidators.h"

#include "rest/entitytestsupport.h"
#include "support/settingvalidatorcases.h"

#include <gtest/gtest.h>

#include <memory>

using testsupport::expectSettingCases;
using testsupport::jsonValue;
using testsupport::with;
using testsupport::without;

namespace {

TEST(ReportingValidatorsTest, DiagnosticsNeedAReportingSwitchOfAConvertibleType)
{
    const QString invalid = QStringLiteral("INVALID_PARAMETERS");
    expectSettingCases(QStringLiteral("/admin/config/diagnostics"),
                       std::make_unique<tesk::rest::DiagnosticsDataValidator>(),
                       {
                           {R"({"reporting": true})", {}},
                           {R"({"reporting": false})", {}},
                           {R"({"reporting": "anything"})", {}},
                           {R"({"reporting": 0})", {}},
                           {R"({"reporting": true, "other": [1]})", {}},
                           {"{}", invalid},
                           {R"({"reporting": {}})", invalid},
                           {R"({"reporting": [true]})", invalid},
                           {R"({"reporting": null})", invalid},
                           {R"({"Reporting": true})", invalid},
                       });
}

TEST(ReportingValidatorsTest, StatisticsNeedReportingATimeOfDayAndTheFiveSectionSwitches)
{
    const QVariantMap valid = testsupport::jsonMap(R"({"reporting": false, "time": "3:00", "report_info_enable":
        {"files_scanned_info": true, "cdr_info": true, "dlp_info": true, "vul_info": true, "node_info": true}})");
    const QVariantMap sections = valid.value(QStringLiteral("report_info_enable")).toMap();
    const auto withTime = [&](const char* json) { return with(valid, QStringLiteral("time"), jsonValue(json)); };
    const auto withSections = [&](const QVariantMap& switches) {
        return with(valid, QStringLiteral("report_info_enable"), switches);
    };
    const QString invalidTime = QStringLiteral("Invalid value: time");
    expectSettingCases(
        QStringLiteral("/admin/config/statistic"), std::make_unique<tesk::rest::StatisticDataValidator>(),
        {
            {valid, {}},
            {with(valid, QStringLiteral("other"), 1), {}},
            {with(valid, QStringLiteral("reporting"), QStringLiteral("yes")), {}},
            {withTime(R"("0:00")"), {}},
            {withTime(R"("9:05")"), {}},
            {withTime(R"("23:59")"), {}},
            {withSections(with(sections, QStringLiteral("extra_info"), true)), {}},
            {withSections(with(sections, QStringLiteral("cdr_info"), 0)), {}},
            {without(valid, {QStringLiteral("reporting")}), QStringLiteral("Missing key: reporting")},
            {with(valid, QStringLiteral("reporting"), QVariantMap()), QStringLiteral("Missing key: reporting")},
            {without(valid, {QStringLiteral("time")}), QStringLiteral("Missing key: time")},
            {withTime("[\"3:00\"]"), QStringLiteral("Missing key: time")},
            {withTime(R"("24:00")"), invalidTime},
            {withTime(R"("12:60")"), invalidTime},
            {withTime(R"("9:5")"), invalidTime},
            {withTime(R"("3:00 ")"), invalidTime},
            {withTime(R"("")"), invalidTime},
            // The number's text "5" is no time of day.
            {withTime("5"), invalidTime},
            {without(valid, {QStringLiteral("report_info_enable")}), QStringLiteral("Missing key: report_info_enable")},
            {with(valid, QStringLiteral("report_info_enable"), QStringLiteral("all")),
             QStringLiteral("Invalid value: report_info_enable")},
            {with(valid, QStringLiteral("report_info_enable"), QVariantList{true}),
             QStringLiteral("Invalid value: report_info_enable")},
            {withSections(without(sections, {QStringLiteral("node_info")})),
             QStringLiteral("Invalid value: node_info")},
            {withSections(without(sections, {QStringLiteral("vul_info"), QStringLiteral("cdr_info")})),
             QStringLiteral("Invalid value: cdr_info")},
            {withSections(with(sections, QStringLiteral("dlp_info"), QVariantMap())),
             QStringLiteral("Invalid value: dlp_info")},
            {withSections(with(sections, QStringLiteral("files_scanned_info"), QVariantList())),
             QStringLiteral("Invalid value: files_scanned_info")},
            // The first failing step ends the check.
            {with(without(valid, {QStringLiteral("reporting")}), QStringLiteral("time"), QStringLiteral("25:00")),
             QStringLiteral("Missing key: reporting")},
        });
}

} // namespace
