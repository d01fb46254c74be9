// The external-item tables as the configuration store feeds them.

#include "core/config/externalconfighandler.h"

#include "common/foundation/util/jsonutils.h"
#include "rest/baseconfig.h"
#include "support/qtprinters.h"

#include <QtCore/QVariantList>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace externalconfighandler_test {

using tesk::core::ExternalConfigHandler;
using tesk::rest::EXTERNAL_ACTIONS_CONFIG_PATH;
using tesk::rest::EXTERNAL_SCANNERS_CONFIG_PATH;

// The id is a QVariant so that a test can pass a number or a text. The tables hold it as text
// either way: 7 comes back as "7".
QVariantMap item(const QVariant& id, const QString& name, const QString& command, const QString& hash)
{
    return {{"id", id}, {"name", name}, {"command", command}, {"cmd_hash", hash}};
}

// The member name has to be the one the handler looks up for the scanners path; under another name
// the list is not found and the table ends up empty.
QVariantMap scanners(const QVariantList& items)
{
    return {{"external_scanners", items}};
}

QVariantMap actions(const QVariantList& items)
{
    return {{"external_actions", items}};
}

TEST(ExternalConfigHandlerTest, FollowsTheActionsThenTheScannersPath)
{
    ExternalConfigHandler handler;
    // QList compares position by position, so this checks the order as well as the two paths:
    // swapping them would fail.
    EXPECT_EQ(handler.registerFor(), (QList<QString>{"/admin/config/external/actions",
                                                      "/admin/config/external/scanners"}));
    EXPECT_EQ(handler.getScanners(), QVariantMap());
    EXPECT_EQ(handler.getActions(), QVariantMap());
}

TEST(ExternalConfigHandlerTest, EachItemBecomesAnEntryOfItsIdAndItsNamedCommandUnderItsHash)
{
    ExternalConfigHandler handler;
    // Five items make four entries, because "first" and "second" share the hash "h3". The fifth
    // item has no id, command or hash; the missing values read as empty texts, so it lands under
    // the key "" instead of being dropped.
    handler.notify(EXTERNAL_SCANNERS_CONFIG_PATH, scanners({item(7, "quickscan", "/opt/quick --json", "h1"),
                                                     item("8", "id", "/opt/named-id", "h2"),
                                                     item("9", "first", "/opt/first", "h3"),
                                                     item("10", "second", "/opt/second", "h3"),
                                                     QVariantMap{{"name", "unhashed"}}}));
    EXPECT_EQ(handler.getScanners(),
              (QVariantMap{{"h1", QVariantMap{{"id", "7"}, {"quickscan", "/opt/quick --json"}}},
                           // The name "id" replaces the id.
                           {"h2", QVariantMap{{"id", "/opt/named-id"}}},
                           // The later item of one hash wins.
                           {"h3", QVariantMap{{"id", "10"}, {"second", "/opt/second"}}},
                           {"", QVariantMap{{"id", ""}, {"unhashed", ""}}}}));
    EXPECT_EQ(handler.getActions(), QVariantMap());
}

TEST(ExternalConfigHandlerTest, ANotificationRebuildsOnlyTheTableOfItsPath)
{
    ExternalConfigHandler handler;
    handler.notify(EXTERNAL_SCANNERS_CONFIG_PATH, scanners({item("1", "scan", "/opt/scan", "s1")}));
    handler.notify(EXTERNAL_ACTIONS_CONFIG_PATH, actions({item("1", "notify", "/opt/notify", "a1")}));
    // Taken before the second actions notification, so the later comparison shows that rebuilding
    // one table leaves the other as it was.
    const QVariantMap scannersBefore = handler.getScanners();

    handler.notify(EXTERNAL_ACTIONS_CONFIG_PATH, actions({item("2", "backup", "/opt/backup", "a2")}));
    // "a1" is absent here: a notification replaces the whole table and does not merge the new
    // items into the old ones.
    const QVariantMap actionsAfter{{"a2", QVariantMap{{"id", "2"}, {"backup", "/opt/backup"}}}};
    EXPECT_EQ(handler.getActions(), actionsAfter);
    EXPECT_EQ(handler.getScanners(), scannersBefore);

    handler.notify(EXTERNAL_SCANNERS_CONFIG_PATH, scanners({item("4", "deep", "/opt/deep", "s4")}));
    const QVariantMap scannersAfter{{"s4", QVariantMap{{"id", "4"}, {"deep", "/opt/deep"}}}};
    EXPECT_EQ(handler.getScanners(), scannersAfter);
    EXPECT_EQ(handler.getActions(), actionsAfter);

    // Other paths change nothing; the other path's member under a path
    // empties that path's table alone.
    handler.notify("/admin/config/ssl", scanners({item("3", "x", "/x", "s3")}));
    // The capital S makes this a different path, so the comparison of paths has to respect case.
    handler.notify("/admin/config/external/Scanners", scanners({item("3", "x", "/x", "s3")}));
    EXPECT_EQ(handler.getScanners(), scannersAfter);
    EXPECT_EQ(handler.getActions(), actionsAfter);
    // The document holds "external_actions", while the scanners path looks for
    // "external_scanners". Nothing is found, so the scanners become empty and the item "s3"
    // reaches neither table.
    handler.notify(EXTERNAL_SCANNERS_CONFIG_PATH, actions({item("3", "x", "/x", "s3")}));
    EXPECT_EQ(handler.getScanners(), QVariantMap());
    EXPECT_EQ(handler.getActions(), actionsAfter);
    handler.notify(EXTERNAL_ACTIONS_CONFIG_PATH, scanners({item("3", "x", "/x", "s3")}));
    EXPECT_EQ(handler.getActions(), QVariantMap());
    EXPECT_EQ(handler.getScanners(), QVariantMap());
}

TEST(ExternalConfigHandlerTest, AMissingOrMistypedListEmptiesTheTable)
{
    // The four documents lack the member, hold an empty list, a text, and a map. The map even has
    // a "cmd_hash", but a single item that is not in a list does not count as one.
    const QVariantMap documents[] = {
        {},
        {{"external_scanners", QVariantList()}},
        {{"external_scanners", "not a list"}},
        {{"external_scanners", QVariantMap{{"cmd_hash", "s1"}}}},
    };
    for (const QVariantMap& document : documents) {
        ExternalConfigHandler handler;
        // Filled first, so that an empty table afterwards proves it was cleared and not merely
        // left unfilled.
        handler.notify(EXTERNAL_SCANNERS_CONFIG_PATH, scanners({item("1", "scan", "/opt/scan", "s1")}));
        handler.notify(EXTERNAL_SCANNERS_CONFIG_PATH, document);
        EXPECT_EQ(handler.getScanners(), QVariantMap()) << tesk::mapToJson(document).toStdString();
    }
}

TEST(ExternalConfigHandlerTest, ACopyTakenEarlierKeepsItsContent)
{
    ExternalConfigHandler handler;
    handler.notify(EXTERNAL_ACTIONS_CONFIG_PATH, actions({item("1", "notify", "/opt/notify", "a1")}));
    // The returned map is a value of its own: the rebuild that follows must not reach into it.
    const QVariantMap taken = handler.getActions();
    handler.notify(EXTERNAL_ACTIONS_CONFIG_PATH, actions({}));
    EXPECT_EQ(taken, (QVariantMap{{"a1", QVariantMap{{"id", "1"}, {"notify", "/opt/notify"}}}}));
    EXPECT_EQ(handler.getActions(), QVariantMap());
}

// Readers see a whole table, old or new, while another thread rebuilds it.
TEST(ExternalConfigHandlerTest, ReadersDuringARebuildSeeAWholeTable)
{
    ExternalConfigHandler handler;
    // The two tables have 1 and 4 entries, so a size of 0, 2 or 3 can come only from a table that
    // is cleared or half built.
    const QVariantMap small = scanners({item("1", "a", "/a", "h1")});
    const QVariantMap large = scanners({item("1", "a", "/a", "h1"), item("2", "b", "/b", "h2"),
                                        item("3", "c", "/c", "h3"), item("4", "d", "/d", "h4")});
    handler.notify(EXTERNAL_SCANNERS_CONFIG_PATH, small);
    // Set before the thread starts; if the writer set it to true itself, the reading loop could
    // end before the first write.
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
            handler.notify(EXTERNAL_SCANNERS_CONFIG_PATH, i % 2 ? small : large);
        writing = false;
    });
    int torn = 0;
    int reads = 0;
    // The second condition forces one read even if the writer finishes all 2000 rounds before this
    // thread gets here.
    while (writing || reads == 0) {
        const qsizetype size = handler.getScanners().size();
        const qsizetype actionsSize = handler.getActions().size();
        // Adds 1 for a read with a size other than 1 or 4. The actions are counted too, since the
        // writer feeds scanners alone and their table has to stay at 0.
        torn += (size != 1 && size != 4) || actionsSize != 0;
        ++reads;
    }
    // The writer uses the handler and the maps by reference, so it has to end before they go out
    // of scope; destroying a thread that is still joinable would also end the process.
    writer.join();
    EXPECT_EQ(torn, 0);
}

} // namespace externalconfighandler_test
