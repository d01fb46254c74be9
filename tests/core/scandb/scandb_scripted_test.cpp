/*
 * Runs ScanDbPrivate against a scripted module to see how it handles answers that hold no rows.
 * The fixture scripts the schema version, then initialises the object with the extension manager;
 * each test scripts the commands it needs before calling the method that sends them. A count or an
 * export without rows is a failure, whereas a filtered listing without rows is a success.
 */
#include "core/scandb/scandb_p.h"

#include "common/extension/extensionmanager.h"
#include "common/foundation/logtestsupport.h"

#include "support/qtprinters.h"
#include "support/scriptedmodule.h"

#include <gtest/gtest.h>

using tesk::core::HistoryExportResults;
using testsupport::LogCapture;
using tesk::core::ScanDbPrivate;

namespace {

// The private part on a scripted "dbpg" module, for answers the real module
// never gives: a scripted command answers the rows given, any other an echo.
class ScriptedScanDb : public testing::Test
{
protected:
    void SetUp() override
    {
        manager.init({{QStringLiteral("dbpg"), QVariantMap{{QStringLiteral("instance_id"), 300}}}});
        // Scripted before init, so that a schema check made there finds a version number instead
        // of an echo.
        script(QStringLiteral("utils.getSchemaVersion"), {QVariant(QVariantList{39})});
        d.init(&manager);
    }

    void TearDown() override { testsupport::resetScriptedModule(manager, QStringLiteral("dbpg")); }

    // Each element of rows is one row, itself a list of columns: QVariant(QVariantList{39}) is a
    // single row with a single column. An empty list scripts an answer with no rows.
    void script(const QString& command, const QVariantList& rows)
    {
        testsupport::scriptModuleRows(manager, QStringLiteral("dbpg"), command, rows);
    }

    // Declared before d, which is given a pointer to it: members are destroyed in reverse order,
    // so the manager outlives d.
    tesk::Extension::ExtensionManager manager{QList<QString>{QStringLiteral("dbpg")},
                                              QStringLiteral(SCRIPTED_DBPG_DIR)};
    ScanDbPrivate d;
};

TEST_F(ScriptedScanDb, ACountOrExportAnsweredWithoutRowsFailsWithoutALogLine)
{
    script(QStringLiteral("scan.countRequests"), {});
    script(QStringLiteral("scan.getScanResultsForHistoryExport"), {});
    LogCapture log;

    QVariantMap filters;
    // Starts at 7 so that the 0 expected below proves the failing call reset it.
    quint64 count = 7;
    QString error;
    EXPECT_FALSE(d.countSearched(filters, count, error));
    EXPECT_EQ(count, 0u);
    HistoryExportResults results;
    EXPECT_FALSE(d.getScanResultsForHistoryExport(QStringLiteral("'d1'"), results, error));
    EXPECT_TRUE(results.isEmpty());
    EXPECT_EQ(error, QString());
    EXPECT_TRUE(log.sync().isEmpty());

    // The same command with one row now succeeds, so the failure above came from the missing row
    // and not from the filters.
    script(QStringLiteral("scan.countRequests"), {QVariant(QVariantList{qulonglong(12)})});
    EXPECT_TRUE(d.countSearched(filters, count, error));
    EXPECT_EQ(count, 12u);
}

TEST_F(ScriptedScanDb, AFilteredListingWithoutRowsKeepsTheTotalItWasGiven)
{
    script(QStringLiteral("scan.filterFilesByRequestId"), {});
    // The total is preset to 9 because the empty answer carries none, and the caller's value has
    // to survive.
    std::pair<QList<tesk::core::FilteredFilesInfo>, quint64> children{{}, 9};
    QString error;
    EXPECT_TRUE(d.getFilterChildFilesIds({}, children, error));
    EXPECT_TRUE(children.first.isEmpty());
    EXPECT_EQ(children.second, 9u);
}

} // namespace
