/*
 * Pins the exact texts of constants the core shares: URL lists per mode, placeholder entries,
 * event names, engine type names, download states and message keys. Each expectation is spelled
 * out here instead of derived from the constant, so a changed text fails until this copy is
 * changed too. The cases only read constants, so they need no running core and no order among
 * themselves. Several look up a key that has no entry, where value() returns a default-constructed
 * result.
 */
#include "core/agents/agentpool.h"
#include "core/coreconstants.h"
#include "core/status/corestatusmanager.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

// Unity batches: the using-directive stays out of the files compiled after this one.
namespace coreconstants_test {

using namespace tesk;

TEST(CoreConstantsTest, RestrictedUrlsPerMode)
{
    // A missing key also yields an empty list here, so this check alone would accept an entry that
    // holds an empty list; the contains() check below rules that out.
    EXPECT_TRUE(REST_URLS_BY_MODE.value(NORMAL).isEmpty());
    EXPECT_FALSE(REST_URLS_BY_MODE.contains(NORMAL));
    // List equality includes the order, so a moved URL fails just as a missing one does.
    EXPECT_EQ(REST_URLS_BY_MODE.value(MIGRATION),
              (QList<QString>{"/migration/stat", "/migration/finish", "/upgrade/stat", "/status/coremode", "/version"}));
    EXPECT_EQ(REST_URLS_BY_MODE.value(NO_DATABASE),
              (QList<QString>{"/status/coremode", "/dbconfig/testpgconnection", "/dbconfig/savepgconnection",
                              "/pincode", "/pincode/test"}));
}

// The two placeholders stand for the same missing engine in two lists; only
// their texts differ, and each list shows its own.
TEST(CoreConstantsTest, TheRetainPasswordPlaceholdersDifferOnlyInTheirTexts)
{
    const QVariantMap status = core::CoreStatusManager::retainPasswordDefault;
    const QVariantMap agents = core::AgentPool::retainPasswordDefaultMap;
    // QVariantMap returns its keys sorted, so this list is alphabetical whatever order the map was
    // filled in.
    EXPECT_EQ(status.keys(), (QList<QString>{"display_name", "id", "type"}));
    EXPECT_EQ(agents.keys(), status.keys());
    EXPECT_EQ(status.value("display_name"), QVariant("No active Archive Compression engine which supports encryption found"));
    EXPECT_EQ(agents.value("display_name"), QVariant("No active Compression engine which supports encryption found"));
    for (const QVariantMap& item : {status, agents}) {
        EXPECT_EQ(item.value("type"), QVariant("statictext"));
        EXPECT_EQ(item.value("id"), QVariant("unavailabletext_archive"));
    }
}

TEST(CoreConstantsTest, EventNamesHoldTheirOwnNames)
{
    // Each row points at the constant itself and repeats its identifier as text, so two events
    // given the same text by mistake fail in one of their rows.
    const std::pair<const QString*, const char*> rows[] = {
        {&EVENT_UPDATE_ENGINE, "EVENT_UPDATE_ENGINE"},
        {&EVENT_TEST_ENGINE, "EVENT_TEST_ENGINE"},
        {&EVENT_TEST_DATABASE, "EVENT_TEST_DATABASE"},
        {&EVENT_REMOVE_ENGINE, "EVENT_REMOVE_ENGINE"},
        {&EVENT_RELOAD_ENGINE_CONFIG, "EVENT_RELOAD_ENGINE_CONFIG"},
        {&EVENT_UPDATE_SANDBOX_PROCESSES, "EVENT_UPDATE_SANDBOX_PROCESSES"},
        {&EVENT_SANDBOX_QUARANTINED_FILE, "EVENT_SANDBOX_QUARANTINED_FILE"},
        {&EVENT_UPDATE_CLOUD_PROCESSES, "EVENT_UPDATE_CLOUD_PROCESSES"},
        {&EVENT_CLOUD_QUARANTINED_FILE, "EVENT_CLOUD_QUARANTINED_FILE"},
        {&EVENT_REPORT_STATISTIC_INFO, "EVENT_REPORT_STATISTIC_INFO"},
    };
    for (const auto& [constant, name] : rows)
        EXPECT_EQ(*constant, name);
}

TEST(CoreConstantsTest, EngineTypeNamesAndFolders)
{
    // The position is the engine type's number: names[0] is "archive", names[6] "whitelist",
    // names[11] "compression".
    const char* const names[] = {"archive", "av",        "filetype", "util",  "ds",    "quenta",
                                 "whitelist", "dlp",     "yara",     "sandbox", "cloud", "compression"};
    // The bound must equal the number of names; a larger one would read past the array.
    for (int type = 0; type < 12; ++type)
        EXPECT_EQ(core::engineTypeToString.value(type), names[type]) << type;
    // 12 is one past the last name and -1 one before the first.
    EXPECT_EQ(core::engineTypeToString.value(12), "");
    EXPECT_EQ(core::engineTypeToString.value(-1), "");

    EXPECT_EQ(core::REPORT_PDF_DIR_NAME, "report_pdf");
    EXPECT_EQ(core::IMEX_DIR_NAME, "imex");
    EXPECT_EQ(core::POSTGRES_DB_NAME_DEFAULT, "postgres");
}

TEST(CoreConstantsTest, DownloadStatesReadAsTheirTextsAndAnUnknownStateAsNone)
{
    using tesk::core::DownloadStatus;
    // The last row casts a number with no entry in the table, so the lookup falls back to a null
    // QString.
    const struct
    {
        DownloadStatus status;
        QString text;
    } cases[] = {
        {DownloadStatus::Downloading, "Downloading"},
        {DownloadStatus::DownloadSuccess, "Download Success"},
        {DownloadStatus::DownloadTimeout, "Download Timeout"},
        {DownloadStatus::DownloadFailed, "Download Failed"},
        {DownloadStatus::DownloadCancelled, "Download Cancelled"},
        {DownloadStatus(5), QString()},
    };
    // The number is printed because an unknown state has no text to tell its row by.
    for (const auto& c : cases)
        EXPECT_EQ(tesk::core::DOWNLOAD_STATUS_TO_STRING.value(c.status), c.text) << int(c.status);
}

TEST(CoreConstantsTest, BrokerMessageKeysAreTheWireNames)
{
    EXPECT_EQ(core::KEY_CHANNEL_ID, "channel_id");
    EXPECT_EQ(core::KEY_MESSAGE_ID, "message_id");
}

} // namespace coreconstants_test
