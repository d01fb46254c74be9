/*
 * Holds the shared status constants to fixed values: the two tables of engine type names, the
 * default report, and a set of keys, modes and level names. The expected texts are spelled out
 * here instead of being taken from another constant, so a changed value fails a test. The tests
 * only read constants and do not depend on one another.
 */
#include "core/status/statusconstants.h"

#include "core/coreconstants.h"
#include "support/qtprinters.h"
#include "update/updatemode.h"
#include "workflow/blocks/storeissuesblock.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

using namespace tesk;

TEST(StatusConstantsTest, TheAgentTableNamesEveryTypeButCompression)
{
    for (int type = 0; type <= 10; ++type) {
        EXPECT_FALSE(core::agentEngineTypeToString.value(type).isEmpty()) << type;
        EXPECT_EQ(core::agentEngineTypeToString.value(type), core::engineTypeToString.value(type)) << type;
    }
    EXPECT_EQ(core::engineTypeToString.value(11), "compression");
    EXPECT_FALSE(core::agentEngineTypeToString.contains(11));
    // Eleven entries, with the names found for 0 to 10 above, leave no room for a further key.
    EXPECT_EQ(core::agentEngineTypeToString.size(), 11);
    EXPECT_EQ(core::engineTypeToString.value(12), "");
    EXPECT_EQ(core::agentEngineTypeToString.value(12), "");
}

TEST(StatusConstantsTest, TheDefaultReportCountsZeroUnderEachLabel)
{
    // QJsonObject keeps its keys sorted, so the expected text is alphabetical and not in the order
    // of the labels below.
    EXPECT_EQ(QJsonDocument(QJsonObject::fromVariantMap(core::DEFAULT_REPORT)).toJson(QJsonDocument::Compact),
              R"({"dlp_detected":0,"malware_detected":0,"threats_prevented":0,"total_processed":0,)"
              R"("vulnerabilities_detected":0})");
    const QString labels[] = {core::LABEL_TOTAL_PROCESSED, core::LABEL_VULNERABILITIES_DETECTED,
                              core::LABEL_DLP_DETECTED, core::LABEL_THREATS_PREVENTED, core::LABEL_MALWARE_DETECTED};
    // JSON shows an integer and a floating zero alike, so the stored type is checked too; a label
    // missing from the report would give an invalid variant and fail.
    for (const QString& label : labels)
        EXPECT_EQ(core::DEFAULT_REPORT.value(label).typeId(), QMetaType::Int) << label.toStdString();
}

TEST(StatusConstantsTest, SharedTexts)
{
    const std::pair<const QString*, const char*> rows[] = {
        {&core::SET_ENGINE_STATUS, "set_engine_status"},
        {&core::SET_ENGINE_STATUS_NOTIFY, "set_engine_status"},
        {&core::HEALTHCHECK_CONFIGURATION_KEY, "/admin/config/healthcheck"},
        {&core::SCAN_CONFIGURATION_KEY, "/admin/config/scan"},
        {&update::UPDATE_MODE_ONLINE, "online"},
        {&update::UPDATE_MODE_OFFLINE, "offline"},
        {&workflow::LEVEL_INFO, "info"},
        {&workflow::LEVEL_WARNING, "warning"},
        {&workflow::LEVEL_ERROR, "error"},
    };
    for (const auto& [constant, text] : rows)
        EXPECT_EQ(*constant, text);
}
