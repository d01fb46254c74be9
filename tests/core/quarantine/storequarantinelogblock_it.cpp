// The quarantine listing against the real quarantine store of instance 300
// and its database.

#include "quarantineblockfixture.h"

#include "core/quarantine/storequarantinelogblock.h"

#include "support/pgcluster.h"

#include <QtCore/QSet>

namespace storequarantinelogblock_it {

using testsupport::fileIdOf;

// Runs the StoreQuarantineLog block, which lists one page of the quarantine, against the real
// store and its database. Tests write rows straight into the tables, since a listing needs no
// stored files, and list() passes the query on as the variables of a request. The result map holds
// the items of the page, newest first, and the total count of matching records. Rows of instance
// 44 must appear in neither. The context of the last run is kept for the tests that read its error
// variables.
constexpr int OTHER = 44;

class StoreQuarantineLogIT : public coretest::QuarantineBlockIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("storequarantinelog"), QStringLiteral("east")); }

    // Records 1 to count of the instance, record n quarantined at time n
    // (so the newest comes first), named "file-<n>.bin".
    static void insertRecords(int count, int instance = OWN)
    {
        // The id is the number in hexadecimal, padded with zeros to 64 digits: record 1001 ends in
        // 3e9. It has to agree with fileIdOf(), which the tests use for the expected ids.
        sql(QStringLiteral("INSERT INTO quarantine.file (instance_id, file_id, data_id, display_name, quarantine_time) "
                           "SELECT %1, lpad(to_hex(n), 64, '0'), 'data-' || n, 'file-' || n || '.bin', n "
                           "FROM generate_series(1, %2) n")
                .arg(instance)
                .arg(count));
    }

    // Runs the listing with the variables as the query would give them;
    // the result map (none when the block failed).
    QVariantMap list(const QVariantMap& query, bool* succeeded = nullptr)
    {
        QVariantMap options{{"output", "quarantine"}};
        // All four options are set in each run, whether or not the query has a value. One that is
        // absent then refers to a missing variable, and the block has to fall back on its default.
        for (const char* name : {"first_index", "page_size", "search_term", "view"})
            options.insert(QString::fromLatin1(name), QString(QStringLiteral("&rest.query.") + QLatin1String(name)));
        QVariantMap variables;
        // The key "page_size" becomes the variable "rest.query.page_size", the name that the
        // options above refer to.
        for (auto it = query.cbegin(); it != query.cend(); ++it)
            variables.insert(QStringLiteral("rest.query.") + it.key(), it.value());
        context = contextWith(variables);
        const bool result = coretest::startBlock(QStringLiteral("StoreQuarantineLog"), options, *context);
        // A caller that passes the pointer expects a failure and judges the result itself; for the
        // others a failed run is an error right here.
        if (succeeded)
            *succeeded = result;
        else
            EXPECT_TRUE(result);
        // A variable that was not written gives an empty map, so callers need no check of their
        // own before reading from it.
        return context->m_variables.value(QStringLiteral("quarantine")).toMap();
    }

    static QStringList idsOf(const QVariantMap& listing)
    {
        QStringList ids;
        for (const QVariant& item : listing.value(QStringLiteral("items")).toList())
            ids << item.toMap().value(QStringLiteral("id")).toString();
        return ids;
    }

    // Replaced by each list(); null before the first one.
    std::unique_ptr<tesk::workflow::WorkflowContext> context;
};

// 1001 records are one more than the largest page. Index 0 is the newest, record 1001, so index 2
// is record 999 and index 1000 is record 1. A page size of 0 counts as not given. An index past
// the end, even the highest qint64, gives an empty page and no error.
TEST_F(StoreQuarantineLogIT, PagesStartAtZeroHoldFiftyByDefaultAndAtMostAThousand)
{
    insertRecords(1001);
    // These have the same file ids as three records of OWN, so only the instance tells them apart;
    // counted as well, they would make the total 1004.
    insertRecords(3, OTHER);
    const struct
    {
        const char* what;
        QVariantMap query;
        int items;
        QString first;
    } cases[] = {
        {"no paging", {}, 50, fileIdOf(1001)},
        {"page size 0", {{"page_size", "0"}}, 50, fileIdOf(1001)},
        {"page size 1000", {{"page_size", "1000"}}, 1000, fileIdOf(1001)},
        {"a number, not a text", {{"page_size", 3}, {"first_index", 2}}, 3, fileIdOf(999)},
        {"the last item", {{"first_index", "1000"}}, 1, fileIdOf(1)},
        {"at the end", {{"first_index", "1001"}}, 0, QString()},
        {"far past the end", {{"first_index", "9223372036854775807"}}, 0, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QVariantMap listing = list(c.query);
        const QStringList ids = idsOf(listing);
        EXPECT_EQ(ids.size(), c.items);
        // value(0) of an empty list is an empty text, which is what the cases without items
        // expect.
        EXPECT_EQ(ids.value(0), c.first);
        // Only this instance's records count, over all pages.
        EXPECT_EQ(listing.value(QStringLiteral("total_count")), QVariant(quint64(1001)));
    }
}

// A page size above 1000 is refused and not cut down to the limit: 1000 passes in the test above,
// 1001 fails here. It makes no difference whether the value comes as text or as a number.
TEST_F(StoreQuarantineLogIT, AValueThatIsNoWholeNumberIsTheCallersFault)
{
    insertRecords(1);
    const struct
    {
        QVariantMap query;
        const char* option;
    } cases[] = {
        {{{"page_size", "abc"}}, "page_size"},
        {{{"page_size", "1.5"}}, "page_size"},
        {{{"page_size", "-5"}}, "page_size"},
        {{{"page_size", "1001"}}, "page_size"},
        {{{"page_size", 5000}}, "page_size"},
        {{{"first_index", "abc"}}, "first_index"},
        {{{"first_index", "-1"}}, "first_index"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        // Starts as true so that the check below can hold only if list() has written the result.
        bool succeeded = true;
        list(c.query, &succeeded);
        EXPECT_FALSE(succeeded);
        EXPECT_EQ(context->m_variables.value(QStringLiteral("_errorCode")), QVariant(400));
        EXPECT_EQ(context->m_variables.value(QStringLiteral("_errorMsgString")).toString(),
                  QStringLiteral("Invalid value type for option '%1'").arg(QLatin1String(c.option)));
        // A refused query leaves no output variable, not even an empty listing.
        EXPECT_FALSE(context->m_variables.contains(QStringLiteral("quarantine")));
    }
}

// Both keys are there even with nothing to list. The comparison is with a real empty list and a
// real zero, as a missing key would give an invalid QVariant that equals neither.
TEST_F(StoreQuarantineLogIT, AnEmptyQuarantineListsNothing)
{
    insertRecords(2, OTHER);
    const QVariantMap listing = list({});
    EXPECT_EQ(listing.value(QStringLiteral("items")), QVariant(QVariantList()));
    EXPECT_EQ(listing.value(QStringLiteral("total_count")), QVariant(quint64(0)));
}

// Whole maps are compared, so an added key fails the test just as a lost one does. The rows
// therefore also fill columns that must stay out of the listing, such as the path, the scan
// details and the user.
TEST_F(StoreQuarantineLogIT, EveryItemHasExactlyTheElevenKeys)
{
    sql(QStringLiteral("INSERT INTO quarantine.file (instance_id, file_id, data_id, display_name, comment, source, "
                       "pinned, path, quarantine_time, scan_details, user_id, rule_id) VALUES "
                       "(%1, '%2', 'd1', 'plain.bin', '', 'upload', 0, '/q/secret/path', 10, '{\"x\": 1}', 7, 3), "
                       "(%1, '%3', 'd2', 'noted.bin', 'keep it', 'agent', 1, '', 20, '', 0, -1)")
            .arg(OWN)
            .arg(fileIdOf(1), fileIdOf(2)));
    // Inserted out of order on purpose: the listing is expected to give c-a, c-b, c-c.
    sql(QStringLiteral("INSERT INTO quarantine.cloud_link (instance_id, file_id, process_id) VALUES "
                       "(%1, '%2', 'c-b'), (%1, '%2', 'c-a'), (%1, '%2', 'c-c')")
            .arg(OWN)
            .arg(fileIdOf(2)));
    // File 1 has a sandbox link, yet its sandbox_processes are expected to be empty below; the
    // listing does not report these links.
    sql(QStringLiteral("INSERT INTO quarantine.sandbox_link (process_id, file_id) VALUES ('s-1', '%1')")
            .arg(fileIdOf(1)));

    const QVariantList items = list({}).value(QStringLiteral("items")).toList();
    ASSERT_EQ(items.size(), 2);
    // Comes first because its time is 20 and that of the other is 10. The pinned column holds 1
    // and has to arrive as a bool.
    const QVariantMap noted{{"id", fileIdOf(2)},
                            {"data_id", "d2"},
                            {"display_name", "noted.bin"},
                            {"comment", "keep it"},
                            {"source", "agent"},
                            {"pinned", true},
                            {"quarantine_time", qint64(20)},
                            {"sandbox_processes", QStringList()},
                            {"cloud_processes", QStringList{"c-a", "c-b", "c-c"}},
                            {"instance_name", "east"},
                            {"instance_id", OWN}};
    const QVariantMap plain{{"id", fileIdOf(1)},
                            {"data_id", "d1"},
                            {"display_name", "plain.bin"},
                            {"comment", ""},
                            {"source", "upload"},
                            {"pinned", false},
                            {"quarantine_time", qint64(10)},
                            {"sandbox_processes", QStringList()},
                            {"cloud_processes", QStringList()},
                            {"instance_name", "east"},
                            {"instance_id", OWN}};
    EXPECT_EQ(items.value(0).toMap(), noted);
    EXPECT_EQ(items.value(1).toMap(), plain);
    // The cloud processes in the order the store holds them.
    tesk::core::QuarantinedFile stored;
    ASSERT_TRUE(quarantine->getQuarantinedFile(fileIdOf(2), &stored, false));
    EXPECT_EQ(items.value(0).toMap().value(QStringLiteral("cloud_processes")).toStringList(), stored.cloudProcesses);
}

// "%" and "_" are wildcards in an SQL LIKE pattern. Taken as such, "%" would find all three
// records, and "0%_s" would find "100x sure.exe" as well as "100%_sure.exe". The quote must not
// end the SQL text. A view that is not empty matches nothing, whatever it says.
TEST_F(StoreQuarantineLogIT, TheSearchTextMatchesLiterallyAndOnlyTheEmptyViewHasItems)
{
    // The times 3, 2 and 1 fix the order, so the expected ids can be compared as a list.
    sql(QStringLiteral("INSERT INTO quarantine.file (instance_id, file_id, display_name, quarantine_time) VALUES "
                       "(%1, '%2', '100%_sure.exe', 3), (%1, '%3', '100x sure.exe', 2), "
                       "(%1, '%4', 'o''brien.doc', 1)")
            .arg(OWN)
            .arg(fileIdOf(1), fileIdOf(2), fileIdOf(3)));
    const struct
    {
        const char* what;
        QVariantMap query;
        QStringList ids;
    } cases[] = {
        {"everything", {}, {fileIdOf(1), fileIdOf(2), fileIdOf(3)}},
        {"a percent sign", {{"search_term", "%"}}, {fileIdOf(1)}},
        {"an underscore", {{"search_term", "0%_s"}}, {fileIdOf(1)}},
        {"a quote", {{"search_term", "o'b"}}, {fileIdOf(3)}},
        {"any letter case", {{"search_term", "SURE"}}, {fileIdOf(1), fileIdOf(2)}},
        {"a view", {{"view", "pinned"}}, {}},
        {"a number as view", {{"view", 1}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QVariantMap listing = list(c.query);
        EXPECT_EQ(idsOf(listing), c.ids);
        // The total follows the search too: it counts the matches and not the whole quarantine.
        EXPECT_EQ(listing.value(QStringLiteral("total_count")), QVariant(quint64(c.ids.size())));
    }
}

// A failure of the database does not fail the block. list() is called without its pointer and so
// expects success; the part that could not be read comes as an empty list or a zero.
TEST_F(StoreQuarantineLogIT, AFailingDatabaseStillGivesTheMap)
{
    insertRecords(3);
    {
        // The page reads the cloud processes, the count does not.
        const testsupport::ScopedSql pageFails(setup,
                                               QStringLiteral("ALTER TABLE quarantine.cloud_link RENAME TO link_away"),
                                               QStringLiteral("ALTER TABLE quarantine.link_away RENAME TO cloud_link"));
        const QVariantMap listing = list({});
        EXPECT_EQ(listing.value(QStringLiteral("items")), QVariant(QVariantList()));
        EXPECT_EQ(listing.value(QStringLiteral("total_count")), QVariant(quint64(3)));
    }
    {
        // With the table itself out of reach the count fails as well, so the total drops from 3 to
        // 0.
        const testsupport::ScopedSql gone(setup, QStringLiteral("ALTER TABLE quarantine.file RENAME TO file_away"),
                                          QStringLiteral("ALTER TABLE quarantine.file_away RENAME TO file"));
        const QVariantMap listing = list({});
        EXPECT_EQ(listing.value(QStringLiteral("items")), QVariant(QVariantList()));
        EXPECT_EQ(listing.value(QStringLiteral("total_count")), QVariant(quint64(0)));
    }
    // With both tables back under their names the same store lists all three again, so the
    // failures have left nothing behind in it.
    EXPECT_EQ(idsOf(list({})).size(), 3);
}

} // namespace storequarantinelogblock_it
