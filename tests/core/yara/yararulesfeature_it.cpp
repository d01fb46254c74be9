// The YARA rule sources store on the real database module and the test
// cluster: the schema's version, the general row, what the commands store
// and read back, and the warning each failing command leaves.

#include "core/yara/yararulesfeature.h"

#include "common/foundation/logtestsupport.h"
#include "core/yara/yararulestestaccess.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/thrown.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace yararulesfeature_it {

using tesk::core::YaraRulesFeature;
using tesk::core::YaraRulesFeatureTestAccess;
using tesk::core::YaraSource;

// A source known only by its text, as the generator names one.
YaraSource named(const QString& text)
{
    YaraSource source;
    source.source = text;
    return source;
}

// The suite shares one database, while every test builds its own store object. State that SetUp
// does not clear, such as the schema version or a renamed table, therefore carries into the next
// test unless the test puts it back.
class YaraRulesFeatureIT : public testsupport::DbpgSuite<YaraRulesFeatureIT>
{
public:
    static constexpr const char* database = "yararules_it";
    static constexpr const char* instance = "yara-one";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        ASSERT_TRUE(manager);
        // The table is emptied before init, not after: init inserts the general row, and a row
        // left by an earlier test would make that insert fail and log warning 4205.
        sql(QStringLiteral("TRUNCATE yara.source"));
        // thrownMessage turns an exception into its text and gives "no exception" when there was
        // none, so a failing init shows its reason in the test output.
        ASSERT_EQ(testsupport::thrownMessage([&] { store.init(manager); }), QStringLiteral("no exception"));
    }

    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }

    // Read from the store on each call rather than kept as a constant. It is meaningful only once
    // init has run, so SetUp must come first.
    QString instanceId() const { return QString::number(store.getInstanceId()); }

    // The stored column of the source's row.
    QString column(const char* name, const QString& source) const
    {
        // The three values are filled in by one arg() call, so a source text that itself holds %1
        // is not replaced again. The text goes between single quotes as it is, which means callers
        // pass texts without quotes. An empty text selects the general row.
        return sql(QStringLiteral("SELECT %1 FROM yara.source WHERE instance_id = %2 AND source = '%3'")
                       .arg(QLatin1String(name), instanceId(), source));
    }

    static QStringList texts(const QList<YaraSource>& sources) { return yaratest::sourceRows(sources, true); }

    YaraRulesFeature store;
};

TEST_F(YaraRulesFeatureIT, AFreshDatabaseStoresVersion60AndAnotherVersionStopsInit)
{
    // The version is kept per instance, so the query and the change below name this store's own
    // instance id.
    EXPECT_EQ(sql(QStringLiteral("SELECT version FROM yara.schema_version WHERE instance_id = %1").arg(instanceId())),
              QStringLiteral("60"));
    // ScopedSql runs its first statement now and the second when the test ends. SetUp truncates
    // only yara.source, so without the second statement version 59 would stay and init would throw
    // in the tests that follow.
    const testsupport::ScopedSql older(
        setup, QStringLiteral("UPDATE yara.schema_version SET version = 59 WHERE instance_id = %1").arg(instanceId()),
        QStringLiteral("UPDATE yara.schema_version SET version = 60 WHERE instance_id = %1").arg(instanceId()));
    // A second object stands for a later start of the service; the fixture's store has already
    // passed its check in SetUp.
    YaraRulesFeature second;
    EXPECT_NE(testsupport::thrownMessage([&] { second.init(manager); }), QStringLiteral("no exception"));
}

TEST_F(YaraRulesFeatureIT, InitMakesTheGeneralRowOnceAndALaterStartOnlyWarns)
{
    // The general row is the one whose source text is empty. It holds the issues that belong to no
    // single source.
    const QString generalRows = QStringLiteral("SELECT count(*) FROM yara.source WHERE source = ''");
    EXPECT_EQ(sql(generalRows), QStringLiteral("1"));
    EXPECT_EQ(column("type", QString()), QString());
    // An empty JSON list is the resting value of the column; resetIssues brings every row back to
    // the same text.
    EXPECT_EQ(column("issues", QString()), QStringLiteral("[]"));

    // The capture starts after SetUp, so it holds only what the second init logs.
    testsupport::LogCapture capture;
    YaraRulesFeature second;
    EXPECT_EQ(testsupport::thrownMessage([&] { second.init(manager); }), QStringLiteral("no exception"));
    // 4205 is also the warning of a failed insertSource: the second init tries to insert the
    // general row again and meets the stored one. The refusal is logged and init still returns
    // normally.
    const QList<QString> lines = capture.linesWithId(4205);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QLatin1String("Can not insert sources from database"))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QLatin1String("WARNING"))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QLatin1String("core.yaragenerator"))) << lines.first().toStdString();
    EXPECT_EQ(sql(generalRows), QStringLiteral("1"));
    // The general row is no configured source.
    EXPECT_TRUE(second.getSources().isEmpty());
}

TEST_F(YaraRulesFeatureIT, SourcesAreStoredChangedAndRemovedByTheirText)
{
    ASSERT_TRUE(store.insertSource({"/srv/rules", "local", "enabled"}));
    ASSERT_TRUE(store.insertSource({"http://127.0.0.1/rules.zip", "http", "disabled"}));
    ASSERT_TRUE(store.insertSource({"/SRV/RULES", "local", "paused"}));
    // The result is ordered by text, not by insertion. "/SRV/RULES" went in last but comes first,
    // because capitals sort ahead of small letters and "/" ahead of "h".
    EXPECT_EQ(texts(store.getSources()),
              (QStringList{"/SRV/RULES|local|paused|0", "/srv/rules|local|enabled|0",
                           "http://127.0.0.1/rules.zip|http|disabled|0"}));

    // A second insert of a stored text fails and changes nothing.
    testsupport::LogCapture capture;
    EXPECT_FALSE(store.insertSource({"/srv/rules", "http", "other"}));
    EXPECT_EQ(capture.countId(4205), 1);
    EXPECT_EQ(column("type", "/srv/rules"), QStringLiteral("local"));

    // The time is set behind the store's back to 77, so that an update which wrote the 5 passed
    // below would show.
    sql(QStringLiteral("UPDATE yara.source SET last_update = 77 WHERE source = '/srv/rules'"));
    // Only the state changes: the type and the time stay.
    ASSERT_TRUE(store.updateSource({"/srv/rules", "http", "disabled", 5}));
    // Type "http" and state "x" differ from the stored "local" and "paused", yet the row goes:
    // only the text selects it. "/srv/rules" stays, so letter case counts.
    ASSERT_TRUE(store.removeSource({"/SRV/RULES", "http", "x"}));
    EXPECT_EQ(texts(store.getSources()),
              (QStringList{"/srv/rules|local|disabled|77", "http://127.0.0.1/rules.zip|http|disabled|0"}));
    // 4206 and 4207 are the warnings of a failed update and a failed removal. A sum of zero proves
    // that neither was logged.
    EXPECT_EQ(capture.countId(4206) + capture.countId(4207), 0);
}

TEST_F(YaraRulesFeatureIT, UpdateTimeStoresWholeSecondsAndTimesAfter2038ReadBackWhole)
{
    ASSERT_TRUE(store.insertSource({"/srv/rules", "local", "enabled"}));
    // The clock counts milliseconds. 1700000000999 / 1000 must be cut to 1700000000; rounding
    // would give 1700000001.
    const auto clock = YaraRulesFeatureTestAccess::installClock(store, 1700000000999);
    ASSERT_TRUE(store.updateTime(named("/srv/rules")));
    EXPECT_EQ(column("last_update", "/srv/rules"), QStringLiteral("1700000000"));

    // 2^31 is the first value a signed 32-bit number can not hold, and 2^32 + 7 would come back as
    // 7 if 32 bits were kept anywhere on the way. The last value lies far above both.
    for (const qint64 seconds : {qint64(1) << 31, (qint64(1) << 32) + 7, qint64(253402300799)}) {
        SCOPED_TRACE(seconds);
        // The store reads this same shared value, so storing into it moves the store's time. The
        // extra 500 ms must be dropped again.
        clock->store(seconds * 1000 + 500);
        // Only the text of the argument is used. The stored time comes from the clock, not from
        // the 1 given here, and the type stays "local".
        ASSERT_TRUE(store.updateTime({"/srv/rules", "http", "ignored", 1}));
        const QList<YaraSource> sources = store.getSources();
        ASSERT_EQ(sources.size(), 1);
        EXPECT_EQ(sources.first().lastUpdate, seconds);
        EXPECT_EQ(sources.first().type, QStringLiteral("local"));
    }
}

TEST_F(YaraRulesFeatureIT, IssuesAreStoredPerSourceReportedUnderGeneralAndReset)
{
    ASSERT_TRUE(store.insertSource({"/srv/rules", "local", "enabled"}));
    ASSERT_TRUE(store.insertSource({"/srv/clean", "local", "enabled"}));
    ASSERT_TRUE(store.insertSource({"/srv/other", "local", "enabled"}));
    const QVariantList warnings{QVariantMap{{"severity", "warning"}, {"message", "Could not fetch source."}},
                                QVariantMap{{"severity", "warning"}, {"message", "second \"quoted\""}}};
    const QVariantList errors{QVariantMap{{"severity", "error"}, {"message", "Can not copy file: /x"}}};
    // The type and state do not match the stored row, which shows that issues too are stored by
    // text alone.
    ASSERT_TRUE(store.setIssues({"/srv/rules", "http", "off"}, warnings));
    // A default source has an empty text and so addresses the general row.
    ASSERT_TRUE(store.setIssues(YaraSource(), errors));
    ASSERT_TRUE(store.setIssues(named("/srv/clean"), {}));
    // Text that is no JSON must not spoil the read: getAllIssues leaves this source out and still
    // returns the others.
    sql(QStringLiteral("UPDATE yara.source SET issues = 'not json' WHERE source = '/srv/other'"));
    // The keys come out in ascending order, "message" before "severity", because a QVariantMap is
    // sorted by key. The quotes inside the message are escaped.
    EXPECT_EQ(column("issues", "/srv/rules"),
              QStringLiteral(R"([{"message":"Could not fetch source.","severity":"warning"},)"
                             R"({"message":"second \"quoted\"","severity":"warning"}])"));
    // "/srv/clean" has an empty list and "/srv/other" unreadable text, so neither gets an entry.
    EXPECT_EQ(store.getAllIssues(), (QVariantMap{{"/srv/rules", warnings}, {"general", errors}}));

    // A source literally named "general" shares the key with the general row.
    ASSERT_TRUE(store.insertSource({"general", "local", "enabled"}));
    ASSERT_TRUE(store.setIssues(named("general"), warnings));
    // The map holds one value per key, so the row read later replaces the earlier one: the general
    // row's errors are hidden by the warnings of the source.
    EXPECT_EQ(store.getAllIssues().value("general"), QVariant(warnings));

    ASSERT_TRUE(store.resetIssues());
    EXPECT_EQ(store.getAllIssues(), QVariantMap());
    // Counted over the whole table, so the reset must also have reached the general row and the
    // row with the unreadable text.
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM yara.source WHERE issues <> '[]'")), QStringLiteral("0"));
}

TEST_F(YaraRulesFeatureIT, EachFailingCommandLogsItsWarningAndReadsAsEmpty)
{
    ASSERT_TRUE(store.insertSource({"/srv/rules", "local", "enabled"}));
    // Without a stored issue getAllIssues would be empty anyway, and its case below would pass
    // even if the read worked.
    ASSERT_TRUE(store.setIssues(named("/srv/rules"), {QVariantMap{{"severity", "warning"}, {"message", "m"}}}));
    const YaraSource source{"/srv/rules", "local", "disabled"};
    // Each call turns its command's way of failing into true: the two reads return something
    // empty, the six writes return false. Expected ids and texts stand beside the call.
    const struct
    {
        quint64 id;
        const char* message;
        std::function<bool()> call;
    } cases[] = {
        {3276, "Can not get sources from database", [&] { return store.getSources().isEmpty(); }},
        {3277, "Can not get issues from database", [&] { return store.getAllIssues().isEmpty(); }},
        {4205, "Can not insert sources from database", [&] { return !store.insertSource({"/new", "local", "on"}); }},
        {4206, "Can not update sources from database", [&] { return !store.updateSource(source); }},
        {4207, "Can not remove sources from database", [&] { return !store.removeSource(source); }},
        {4208, "Can not update time from database", [&] { return !store.updateTime(source); }},
        {4209, "Can not set issues from database", [&] { return !store.setIssues(source, {}); }},
        {4210, "Can not reset issues from database", [&] { return !store.resetIssues(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // A new capture per case keeps the line count at one. It lives outside the inner block so
        // that the lines can be read after the table is back.
        testsupport::LogCapture capture;
        {
            // With the table renamed, any statement on yara.source fails. The inner block ends
            // before the checks, so the table has its name again when the next case renames it.
            const testsupport::ScopedSql gone(setup, QStringLiteral("ALTER TABLE yara.source RENAME TO source_gone"),
                                              QStringLiteral("ALTER TABLE yara.source_gone RENAME TO source"));
            EXPECT_TRUE(c.call());
        }
        const QList<QString> lines = capture.linesWithId(c.id);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines.first().contains(QLatin1String(c.message))) << lines.first().toStdString();
        EXPECT_TRUE(lines.first().contains(QLatin1String("WARNING"))) << lines.first().toStdString();
        EXPECT_TRUE(lines.first().contains(QLatin1String("core.yaragenerator"))) << lines.first().toStdString();
        // The module's reason goes with it.
        EXPECT_TRUE(lines.first().contains(QLatin1String("does not exist"))) << lines.first().toStdString();
    }
    // Nothing was lost while the table was away.
    EXPECT_EQ(texts(store.getSources()), QStringList{"/srv/rules|local|enabled|0"});
    // The issue stored at the start is still there, so the failed setIssues and resetIssues
    // changed nothing.
    EXPECT_EQ(store.getAllIssues().size(), 1);
}

} // namespace yararulesfeature_it
