/*
 * Checks what the audit log stores, finds and deletes in a real database. Entries are written
 * either by AuditLog's own insert calls, which set time and instance themselves, or by store,
 * which sends audit.insertLog with values the test picks. They are read back through queryAuditLog
 * and auditLogItemCount. A second instance is registered once for the suite, and its entries show
 * which operations reach across instances. The tests share one table, so SetUp empties it for both
 * instances first.
 */
#include "common/extension/auditlog.h"

#include "common/extension/extensionmanager.h"

#include "support/dbpgmodule.h"
#include "support/eventloopwait.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"

#include <QtCore/QDateTime>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using tesk::Extension::ExtensionManager;
using tesk::audit::AuditLog;
using tesk::audit::AuditLogItem;
using testsupport::spinUntil;

namespace {

// Entry times are in milliseconds while the retention setting counts hours, so a cleanuprange of 1
// stands for 3600000.
constexpr qint64 HOUR = 3600000;

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// The members stand in the order of the arguments of audit.insertLog. The tests fill them by
// position, so a member that moves shifts the values in every table below.
struct Entry
{
    int instance;
    QString system;
    QString module;
    QString submodule;
    QString message;
    qint64 time;
    int level;
    QString source;
};

// The real database module on the test cluster, with a database of its own
// and a second core instance registered beside this one.
class AuditLogIT : public testsupport::DbpgSuite<AuditLogIT>
{
public:
    // The class hands itself to its base as a template argument, which lets the base read these
    // constants by name. The instance name is the one that comes back in instanceName.
    static constexpr const char* database = "auditlog_it";
    static constexpr const char* instance = "audit-it";
    static constexpr bool requireCluster = true;

    static void startedDbpg()
    {
        // The new id comes back as text. Anything that is no number, such as an error message,
        // turns into 0 in toInt, fails the check below and is printed there.
        const QString other = testsupport::runSql(setup, QStringLiteral(
            "INSERT INTO register.instance (instance_name) VALUES ('audit-other') RETURNING instance_id"));
        otherInstance = other.trimmed().toInt();
        ASSERT_GT(otherInstance, 0) << other.toStdString();
    }

protected:
    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        audit.init(manager);
        ASSERT_NE(audit.getInstanceId(), otherInstance);
        // Every test starts from an empty table.
        ASSERT_FALSE(audit.doCleanup(0));
        // doCleanup(0) removes the entries of its own instance alone, so those of the second
        // instance need a command with the other id. The count over all instances then proves the
        // table empty.
        run(QStringLiteral("audit.clearall"), {otherInstance});
        ASSERT_EQ(countAll(), 0u);
    }

    // Runs one SQL statement in a session of its own; its unaligned output.
    QVariantList run(const QString& command, const QVariantList& arguments)
    {
        // The text names a command of the database module, sent through AuditLog's own invoke. A
        // refused command fails the test, but the helper still returns, with an empty list if no
        // result was set.
        QVariant result;
        QString error;
        EXPECT_TRUE(audit.invoke(command, arguments, result, error)) << command.toStdString() << ": "
                                                                     << error.toStdString();
        return result.toList();
    }

    // Stores an entry as it stands, with its own time stamp and instance.
    void store(const Entry& entry)
    {
        // Goes round insertAuditLog, which would stamp the current time and this instance's id.
        run(QStringLiteral("audit.insertLog"), {entry.instance, entry.system, entry.module, entry.submodule,
                                                entry.message, entry.time, entry.level, entry.source});
    }

    int self() const { return audit.getInstanceId(); }

    // Empty texts and -1 switch the filters off, and the view "all" counts the entries of every
    // instance.
    qulonglong countAll() const { return audit.auditLogItemCount({}, -1, {}, -1, -1, {}, QStringLiteral("all")); }

    QList<QString> messagesOf(const QList<AuditLogItem>& items)
    {
        QList<QString> messages;
        for (const AuditLogItem& item : items)
            messages.append(item.message);
        return messages;
    }

    // Static because the instance is registered once for the suite, while each test gets a new
    // fixture object.
    static inline int otherInstance = 0;

    // False leaves deletion switched on; an AuditLog built with true sends no clean-up commands.
    AuditLog audit{false};
};

TEST_F(AuditLogIT, InitRecordsTheAuditSchemaVersion)
{
    EXPECT_EQ(audit.getDbSchemaVersion(QStringLiteral("audit")), 3);
    AuditLog again(false);
    // A second AuditLog on the same manager has to report the same instance id, or its entries
    // would count as those of another instance.
    again.init(manager);
    EXPECT_EQ(again.getInstanceId(), audit.getInstanceId());
}

TEST_F(AuditLogIT, WrittenEntriesComeBackNewestFirst)
{
    const qint64 before = now();
    audit.insertAuditLog(QStringLiteral("update"), QStringLiteral("engine"), QStringLiteral("activate"), 1,
                         QStringLiteral("first"), QStringLiteral("pool"));
    // Puts the two entries into different milliseconds, so their order follows from the time
    // stamps.
    QThread::msleep(5);
    // The new values are passed before the old ones, but the stored row holds the old value first.
    // A change from 20 to 30 under the item "options" becomes ["options timeout",20,30].
    audit.insertConfigAuditLog(QStringLiteral("scan"), QStringLiteral("edit"), QStringLiteral("admin"),
                               audit.prepareConfigChangeAuditLog(QStringLiteral("scan"), 1,
                                                                 {{QStringLiteral("timeout"), 30}},
                                                                 QStringLiteral("options"), QStringLiteral("admin"),
                                                                 {{QStringLiteral("timeout"), 20}},
                                                                 QStringLiteral("edit")));
    const qint64 after = now();

    const QList<AuditLogItem> items = audit.queryAuditLog({}, 0, 10, -1, {}, -1, -1, {}, {}, true);
    ASSERT_EQ(items.size(), 2);
    const AuditLogItem& change = items.at(0);
    EXPECT_EQ(change.system, QStringLiteral("config"));
    EXPECT_EQ(change.module, QStringLiteral("scan"));
    EXPECT_EQ(change.submodule, QStringLiteral("edit"));
    EXPECT_EQ(change.message, QStringLiteral(R"([["options timeout",20,30]])"));
    EXPECT_EQ(change.level, 0);
    EXPECT_EQ(change.source, QStringLiteral("admin"));
    EXPECT_EQ(change.instanceName, QStringLiteral("audit-it"));
    const AuditLogItem& update = items.at(1);
    EXPECT_EQ(update.system, QStringLiteral("update"));
    EXPECT_EQ(update.message, QStringLiteral("first"));
    EXPECT_EQ(update.level, 1);
    EXPECT_GE(qint64(update.timestamp), before);
    EXPECT_LE(qint64(change.timestamp), after);
    EXPECT_LE(update.timestamp, change.timestamp);

    // Without messages the other fields must still land in their places. A reader that expected
    // the message column would shift time, source and instance name by one.
    const QList<AuditLogItem> withoutMessage = audit.queryAuditLog({}, 0, 10, -1, {}, -1, -1, {}, {}, false);
    ASSERT_EQ(withoutMessage.size(), 2);
    EXPECT_EQ(withoutMessage.at(1).message, QString());
    EXPECT_EQ(withoutMessage.at(1).source, QStringLiteral("pool"));
    EXPECT_EQ(withoutMessage.at(1).timestamp, update.timestamp);
    EXPECT_EQ(withoutMessage.at(1).instanceName, QStringLiteral("audit-it"));
}

TEST_F(AuditLogIT, FiltersPagingAndCount)
{
    // A fixed time in the past makes every bound exact: the entries lie between t + 1 and t + 5.
    const qint64 t = 1700000000000;
    const int other = otherInstance;
    const QList<Entry> entries = {
        {self(), "config", "user", "edit", "alpha", t + 1, 0, "admin"},
        {self(), "config", "LDAP", "import", "beta", t + 2, 0, "root"},
        {self(), "update", "engine", "activate", "gamma", t + 3, 1, "pool"},
        {self(), "update", "engine", "fail", "delta", t + 4, 2, "pool"},
        {other, "config", "user", "edit", "epsilon", t + 5, 0, "admin"},
        // Same millisecond as gamma but written later: listed before it.
        {self(), "config", "user", "edit", "zeta", t + 3, 0, "admin"},
    };
    for (const Entry& entry : entries)
        store(entry);

    struct Case
    {
        const char* name;
        QString system;
        qulonglong offset;
        uint limit;
        int level;
        QString search;
        qint64 start;
        qint64 end;
        QString source;
        QString view;
        QList<QString> expected; // the page
        qulonglong count;        // every match
    };
    // Both time bounds are inclusive: t + 2 to t + 3 finds beta, gamma and zeta. An empty view
    // means the same as "all". In the combined case the "instance" view drops epsilon, which
    // passes all the other filters, and leaves zeta and alpha.
    const QList<Case> cases = {
        {"everything", "", 0, 50, -1, "", -1, -1, "", "", {"epsilon", "delta", "zeta", "gamma", "beta", "alpha"}, 6},
        {"all instances", "", 0, 50, -1, "", -1, -1, "", "all", {"epsilon", "delta", "zeta", "gamma", "beta", "alpha"}, 6},
        {"this instance", "", 0, 50, -1, "", -1, -1, "", "instance", {"delta", "zeta", "gamma", "beta", "alpha"}, 5},
        {"system", "config", 0, 50, -1, "", -1, -1, "", "", {"epsilon", "zeta", "beta", "alpha"}, 4},
        {"level 2", "", 0, 50, 2, "", -1, -1, "", "", {"delta"}, 1},
        {"level 0", "", 0, 50, 0, "", -1, -1, "", "", {"epsilon", "zeta", "beta", "alpha"}, 4},
        {"source", "", 0, 50, -1, "", -1, -1, "pool", "", {"delta", "gamma"}, 2},
        {"search in module, any case", "", 0, 50, -1, "ENGINE", -1, -1, "", "", {"delta", "gamma"}, 2},
        {"search in submodule", "", 0, 50, -1, "impo", -1, -1, "", "", {"beta"}, 1},
        {"search in message", "", 0, 50, -1, "lph", -1, -1, "", "", {"alpha"}, 1},
        {"search in source", "", 0, 50, -1, "Roo", -1, -1, "", "", {"beta"}, 1},
        {"from", "", 0, 50, -1, "", t + 3, -1, "", "", {"epsilon", "delta", "zeta", "gamma"}, 4},
        {"until", "", 0, 50, -1, "", -1, t + 2, "", "", {"beta", "alpha"}, 2},
        {"between", "", 0, 50, -1, "", t + 2, t + 3, "", "", {"zeta", "gamma", "beta"}, 3},
        {"combined", "config", 0, 50, 0, "user", t + 1, t + 5, "admin", "instance", {"zeta", "alpha"}, 2},
        {"first page", "", 0, 2, -1, "", -1, -1, "", "", {"epsilon", "delta"}, 6},
        {"middle page", "", 2, 2, -1, "", -1, -1, "", "", {"zeta", "gamma"}, 6},
        {"last page", "", 4, 2, -1, "", -1, -1, "", "", {"beta", "alpha"}, 6},
        {"past the end", "", 10, 2, -1, "", -1, -1, "", "", {}, 6},
        {"no match", "nothing", 0, 50, -1, "", -1, -1, "", "", {}, 0},
    };
    for (const Case& c : cases) {
        const QList<AuditLogItem> items = audit.queryAuditLog(c.system, c.offset, c.limit, c.level, c.search,
                                                              c.start, c.end, c.source, c.view, true);
        EXPECT_EQ(messagesOf(items), c.expected) << c.name;
        // The count takes the same filters but no offset or limit, so a page past the end is empty
        // while the count stays 6.
        EXPECT_EQ(audit.auditLogItemCount(c.system, c.level, c.search, c.start, c.end, c.source, c.view), c.count)
            << c.name;
    }

    const QList<AuditLogItem> first = audit.queryAuditLog({}, 0, 1, -1, {}, -1, -1, {}, {}, true);
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first.first().instanceName, QStringLiteral("audit-other"));
    EXPECT_EQ(first.first().timestamp, quint64(t + 5));
}

TEST_F(AuditLogIT, SearchTermsMatchLiterally)
{
    // A search also looks at module, submodule and source, here "m", "s" and "u". A term of one of
    // these letters would match every entry, so the terms below avoid them.
    const QList<QString> messages = {"100% done", "a_b", "axb", "it's here", "back\\slash", "plain"};
    qint64 t = 1700000000000;
    for (const QString& message : messages)
        store({self(), "config", "m", "s", message, ++t, 0, "u"});

    // In an SQL pattern "%" and "_" are wildcards and the backslash escapes them. Unescaped, "%"
    // would find all six entries and "a_b" would find "axb" too. "%d" finds nothing, since "100%
    // done" has a blank after the percent sign.
    const QList<std::pair<QString, QList<QString>>> cases = {
        {"%", {"100% done"}},
        {"_", {"a_b"}},
        {"a_b", {"a_b"}},
        {"'", {"it's here"}},
        {"it's", {"it's here"}},
        {"\\", {"back\\slash"}},
        {"\\s", {"back\\slash"}},
        {"%d", {}},
        {"'; DELETE FROM audit.log; --", {}},
    };
    for (const auto& [term, expected] : cases) {
        const QList<AuditLogItem> items = audit.queryAuditLog({}, 0, 50, -1, term, -1, -1, {}, {}, true);
        QList<QString> found = messagesOf(items);
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected) << term.toStdString();
        EXPECT_EQ(audit.auditLogItemCount({}, -1, term, -1, -1, {}, {}), qulonglong(expected.size()))
            << term.toStdString();
    }
    // The last term was itself SQL text. All six entries are still there, so it was compared as
    // text and not run.
    EXPECT_EQ(countAll(), qulonglong(messages.size()));
}

TEST_F(AuditLogIT, RetentionClearsBatchByBatchUntilNoneIsLeft)
{
    const qint64 old = now() - 10 * HOUR;
    for (int i = 0; i < 250; ++i)
        store({self(), "config", "m", "s", QStringLiteral("old %1").arg(i), old + i, 0, "u"});
    store({otherInstance, "config", "m", "s", "other old", old, 0, "u"});
    for (int i = 0; i < 3; ++i)
        store({self(), "config", "m", "s", QStringLiteral("new %1").arg(i), now(), 0, "u"});

    // The old entries lie ten hours back and the new ones are stamped now, so this point separates
    // them with a wide margin on both sides.
    const qint64 point = now() - HOUR;
    std::vector<qulonglong> left;
    std::vector<bool> more;
    for (int i = 0; i < 4; ++i) {
        more.push_back(audit.doCleanup(point));
        left.push_back(countAll());
    }
    // The table starts with 254 entries and a batch takes up to 100. The third call removes the
    // last 50 and still answers true; only the fourth, which finds nothing, answers false. The 4
    // entries left are the three new ones and the old one of the other instance.
    EXPECT_EQ(more, (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(left, (std::vector<qulonglong>{154, 54, 4, 4}));
    EXPECT_EQ(audit.auditLogItemCount({}, -1, {}, -1, -1, {}, QStringLiteral("instance")), 3u);
}

TEST_F(AuditLogIT, RetentionSettingAgesEntriesOutOnTheCleanupThread)
{
    const qint64 old = now() - 2 * HOUR;
    for (int i = 0; i < 150; ++i)
        store({self(), "config", "m", "s", QStringLiteral("old %1").arg(i), old + i, 0, "u"});
    store({self(), "config", "m", "s", "recent", now() - HOUR / 2, 0, "u"});

    // The range is one hour, so the 150 entries from two hours ago must go and the one from half
    // an hour ago must stay. With 100 entries to a batch this takes more than one.
    audit.notify(QStringLiteral("/admin/config/auditlog"), {{QStringLiteral("cleanuprange"), 1}});
    EXPECT_TRUE(spinUntil([&] { return countAll() == 1; }, 10000)) << countAll();
    const QList<AuditLogItem> left = audit.queryAuditLog({}, 0, 10, -1, {}, -1, -1, {}, {}, true);
    EXPECT_EQ(messagesOf(left), QList<QString>{QStringLiteral("recent")});

    // A range of 0 switches retention off again before the fixture is destroyed.
    audit.notify(QStringLiteral("/admin/config/auditlog"), {{QStringLiteral("cleanuprange"), 0}});
    testsupport::spinFor(100);
}

TEST_F(AuditLogIT, TotalClearKeepsOtherInstances)
{
    store({self(), "config", "m", "s", "mine", now(), 0, "u"});
    store({otherInstance, "config", "m", "s", "theirs", now(), 0, "u"});
    // Point 0 means everything of this instance, whatever its age: "mine" was stamped just now and
    // goes too.
    EXPECT_FALSE(audit.doCleanup(0));
    const QList<AuditLogItem> left = audit.queryAuditLog({}, 0, 10, -1, {}, -1, -1, {}, {}, true);
    EXPECT_EQ(messagesOf(left), QList<QString>{QStringLiteral("theirs")});
}

TEST_F(AuditLogIT, ClearRecentRemovesOnlyThisInstancesRecentMatches)
{
    audit.insertAuditLog(QStringLiteral("config"), QStringLiteral("config"), QStringLiteral("import"), 0,
                         QStringLiteral("recent import"), QStringLiteral("u"));
    store({self(), "config", "config", "import", "old import", now() - 60000, 0, "u"});
    store({self(), "config", "config", "edit", "recent edit", now(), 0, "u"});
    store({otherInstance, "config", "config", "import", "their import", now(), 0, "u"});

    // Each survivor differs from the removed entry in one respect: "old import" in age, at 60
    // seconds, "recent edit" in submodule, and "their import" in instance.
    audit.clearRecentAuditLogs(QStringLiteral("config"), QStringLiteral("config"), QStringLiteral("import"));
    QList<QString> left = messagesOf(audit.queryAuditLog({}, 0, 10, -1, {}, -1, -1, {}, {}, true));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (QList<QString>{"old import", "recent edit", "their import"}));
}

} // namespace
