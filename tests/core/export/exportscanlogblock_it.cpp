// The scan-log export block against the real scan database, user store and
// a fixture rule: the search it builds from its options and the caller's
// rights, its refusals, and the reply pieces it sends.

#include "core/export/exportscanlogblock.h"

#include "../ownscandb.h"
#include "../recordingblock.h"
#include "../scanlogtestsupport.h"
#include "exportxmltestsupport.h"
#include "users/scanpolicytestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "core/coreworkflowblockregistry.h"
#include "users/rulefeature.h"
#include "workflow/workflowexception.h"

#include "support/cannedcallers.h"
#include "support/qtprinters.h"

#include <QtCore/QDateTime>

#include <gtest/gtest.h>

#include <optional>

namespace tesk::core {

class ExportScanLogBlockTestAccess
{
public:
    static const QVariantMap& filter(const ExportScanLogBlock& block) { return block.m_filter; }
};

} // namespace tesk::core

namespace exportscanlogblock_it {

namespace {

using scanlogtest::caller;
using scanlogtest::everybody;
using tesk::core::ExportScanLogBlockTestAccess;

using Frame = coretest::Frame;
using RecordingBlock = coretest::RecordingBlock<tesk::core::ExportScanLogBlock>;

class ExportScanLogIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("exportscanlog_it"), QStringLiteral("exportlog-core")); }

    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        ASSERT_EQ(callers.start(manager, setup, registry), QString());
        callers.store.setFeatures(
            {{qMetaTypeId<tesk::rest::RuleFeature*>(), new tesk::rest::RuleFeature(nullptr, &policy.store)}});
        registry.add(db.get());
    }

    void TearDown() override
    {
        if (context)
            tesk::workflow::WorkflowContext::deleteChannel(context->m_restChannel);
        testsupport::clearUserTables(setup);
    }

    // Runs the block for the caller with the query parameters (format "csv"
    // and hours "24" unless given), each referenced as the shipped definition
    // does; the block's result. With a pair, the run's REST channel is over
    // it; from the frame numbered failAt on, frames are refused.
    bool exportAs(const QVariantMap& user, QVariantMap query = {}, qsizetype failAt = -1,
                  scanlogtest::ChannelPair* pair = nullptr)
    {
        if (context)
            tesk::workflow::WorkflowContext::deleteChannel(context->m_restChannel);
        context = std::make_unique<tesk::workflow::WorkflowContext>();
        context->m_services = &registry;
        if (pair)
            context->m_restChannel = pair->takeChannel();
        context->insert(QStringLiteral("user"), user);
        if (!query.contains(QStringLiteral("format")))
            query.insert(QStringLiteral("format"), QStringLiteral("csv"));
        if (!query.contains(QStringLiteral("hours")))
            query.insert(QStringLiteral("hours"), QStringLiteral("24"));
        QVariantMap options{{QStringLiteral("output"), QStringLiteral("export_error")},
                            {QStringLiteral("user"), QStringLiteral("&user")}};
        for (auto it = query.cbegin(); it != query.cend(); ++it) {
            context->insert(QStringLiteral("rest.query.") + it.key(), it.value());
            options.insert(it.key(), QString(QStringLiteral("&rest.query.") + it.key()));
        }
        block = std::make_unique<RecordingBlock>(*context);
        block->failAt = failAt;
        before = QDateTime::currentMSecsSinceEpoch();
        const bool result = block->start(options);
        after = QDateTime::currentMSecsSinceEpoch();
        return result;
    }

    QVariantMap filter() const { return ExportScanLogBlockTestAccess::filter(*block); }
    QVariant refusal() const { return context->m_variables.value(QStringLiteral("export_error")); }
    QByteArray body() const
    {
        QByteArray all;
        for (const Frame& frame : block->frames)
            all += frame.body;
        return all;
    }
    // The data ids of the CSV rows sent.
    QStringList rowIds() const
    {
        QStringList ids;
        const QStringList lines = QString::fromUtf8(body()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (qsizetype i = 1; i < lines.size(); ++i)
            ids.append(lines.at(i).section(QStringLiteral("\",\""), 1, 1));
        return ids;
    }

    // A finished file of this instance started now, of the user.
    static void addFile(quint64 requestId, const QString& dataId, quint64 userId, bool blocked)
    {
        insertFile(requestId, dataId, QStringLiteral("request_type, start_time, user_id, blocked, verdict"),
                   QStringLiteral("'rest', %1, %2, %3, %4")
                       .arg(QDateTime::currentMSecsSinceEpoch())
                       .arg(userId)
                       .arg(blocked ? QStringLiteral("true") : QStringLiteral("false"))
                       .arg(blocked ? 1 : 0));
    }

    testsupport::CannedCallers callers;
    testsupport::PolicyStore policy{userstest::scanPolicySchema(),
                                    userstest::scanPolicy(R"({"items": [{"id": 7, "name": "Seven", "active": true}]})",
                                                          R"({"items": []})", R"({"items": []})")};
    std::unique_ptr<tesk::workflow::WorkflowContext> context;
    std::unique_ptr<RecordingBlock> block;
    qint64 before = 0;
    qint64 after = 0;
};

TEST_F(ExportScanLogIT, OptionsAndRightsBecomeTheSearch)
{
    const QStringList selfOnly{QStringLiteral("selfonly")};
    struct Case
    {
        const char* what;
        QVariantMap query;
        // Beside "view" (invalid unless given) and "limit" 10000.
        QVariantMap keys;
        // The window ending now that "starttime_from" opens; none: it is in keys.
        std::optional<qint64> windowHours;
        QVariantMap user;
    };
    const Case cases[] = {
        {"no time bounds, 24 hours", {}, {}, 24, everybody()},
        {"starttime_from 0 is no bound", {{"starttime_from", "0"}}, {}, 24, everybody()},
        {"starttime_to 0 is kept", {{"starttime_to", "0"}}, {{"starttime_to", quint64(0)}}, 24, everybody()},
        {"a time in milliseconds as text is taken whole",
         {{"starttime_from", "1700000000000"}, {"starttime_to", "1700000000999"}},
         {{"starttime_from", quint64(1700000000000)}, {"starttime_to", quint64(1700000000999)}},
         std::nullopt,
         everybody()},
        {"hours 0: from now", {{"hours", "0"}}, {}, 0, everybody()},
        {"48 hours", {{"hours", 48}}, {}, 48, everybody()},
        {"blocked 1", {{"blocked", "1"}}, {{"blocked", true}}, 24, everybody()},
        {"blocked 0", {{"blocked", "0"}}, {{"blocked", false}}, 24, everybody()},
        {"blocked as a number", {{"blocked", 5}}, {{"blocked", true}}, 24, everybody()},
        {"blocked as a negative number", {{"blocked", "-1"}}, {{"blocked", true}}, 24, everybody()},
        {"texts as they are",
         {{"filename", "a.txt"}, {"source", "10.0.0.1"}, {"hash", "ABC"}},
         {{"filename", "a.txt"}, {"source", "10.0.0.1"}, {"hash", "ABC"}},
         24,
         everybody()},
        {"a known rule", {{"rule", "Seven"}}, {{"rule", quint64(7)}}, 24, everybody()},
        {"an unknown rule", {{"rule", "seven"}}, {{"rule", quint64(0)}}, 24, everybody()},
        {"a verdict in lower case", {{"verdict", "infected"}}, {{"verdict", 1}}, 24, everybody()},
        {"a verdict in capitals", {{"verdict", "INFECTED"}}, {{"verdict", 1}}, 24, everybody()},
        {"an unknown verdict", {{"verdict", "nonsense"}}, {{"verdict", 10}}, 24, everybody()},
        {"a verdict above a byte keeps its number", {{"verdict", "Sanitized"}}, {{"verdict", 1003}}, 24, everybody()},
        {"workflow has no effect", {{"workflow", "anything"}}, {}, 24, everybody()},
        {"the empty view", {{"view", ""}}, {{"view", ""}}, 24, everybody()},
        {"self only: the caller's own", {}, {{"user_ids", QStringList{"42"}}}, 24, caller(42, selfOnly)},
        {"read: the caller's own", {}, {{"user_ids", QStringList{"42"}}}, 24,
         caller(42, QStringList{QStringLiteral("read")})},
        {"self only and anyone: everybody's", {}, {}, 24,
         caller(42, QStringList{QStringLiteral("selfonly"), QStringLiteral("anyone")})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(exportAs(c.user, c.query));
        EXPECT_EQ(refusal(), QVariant());
        QVariantMap expected{{QStringLiteral("view"), QVariant()}, {QStringLiteral("limit"), 10000}};
        expected.insert(c.keys);
        QVariantMap built = filter();
        if (c.windowHours) {
            const qint64 window = *c.windowHours * 3600000;
            const quint64 from = built.take(QStringLiteral("starttime_from")).toULongLong();
            EXPECT_GE(from, quint64(before - window));
            EXPECT_LE(from, quint64(after - window));
        }
        EXPECT_EQ(built, expected);
        // A whole CSV download went out, however the search was narrowed.
        ASSERT_GE(block->frames.size(), 2);
        EXPECT_TRUE(block->frames.constLast().last);
    }
}

TEST_F(ExportScanLogIT, RefusalsComeBeforeAnyQueryOrReplyPiece)
{
    struct Case
    {
        const char* what;
        QVariantMap user;
        QVariantMap query;
        QString refusal;
    };
    const Case cases[] = {
        {"no fetch right", caller(42, std::nullopt), {}, QStringLiteral("PERMISSION_DENIED")},
        {"an empty fetch list", caller(42, QStringList()), {}, QStringLiteral("PERMISSION_DENIED")},
        {"no fetch right comes before the format", caller(42, std::nullopt), {{"format", "Csv"}},
         QStringLiteral("PERMISSION_DENIED")},
        {"a format in other letter case", everybody(), {{"format", "Csv"}}, QStringLiteral("INVALID_FORMAT")},
        {"an unknown format", everybody(), {{"format", "xml"}}, QStringLiteral("INVALID_FORMAT")},
        {"a view the database does not answer", everybody(), {{"view", "x"}}, QStringLiteral("INVALID_VIEW")},
        {"a view as STIX", everybody(), {{"view", "instance"}, {"format", "stix"}}, QStringLiteral("INVALID_VIEW")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LogCapture log;
        ASSERT_TRUE(exportAs(c.user, c.query));
        EXPECT_EQ(refusal(), QVariant(c.refusal));
        EXPECT_TRUE(block->frames.isEmpty());
        // A search with another view would have failed and said so.
        EXPECT_EQ(log.countId(4241), 0);
    }
}

TEST_F(ExportScanLogIT, AValueOfTheWrongKindIsTheCallersFault)
{
    struct Case
    {
        const char* option;
        QVariant value;
    };
    const Case cases[] = {
        {"blocked", "abc"},        {"blocked", "1.5"},     {"starttime_from", "soon"}, {"starttime_to", "-5"},
        {"starttime_from", "-1"}, {"hours", "abc"},        {"hours", "-1"},          {"version", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.value.toString().toStdString());
        ASSERT_FALSE(exportAs(everybody(), {{QString::fromLatin1(c.option), c.value}}));
        EXPECT_EQ(context->m_variables.value(QStringLiteral("_errorCode")), QVariant(400));
        EXPECT_EQ(context->m_variables.value(QStringLiteral("_errorMsgString")),
                  QVariant(QStringLiteral("Invalid value type for option '%1'").arg(QString::fromLatin1(c.option))));
        EXPECT_TRUE(block->frames.isEmpty());
    }
}

TEST_F(ExportScanLogIT, TheDownloadOpensWithItsHeadersAndHoldsOnlyTheCallersRequests)
{
    addFile(1, QStringLiteral("mine"), 42, false);
    addFile(2, QStringLiteral("theirs"), 43, true);
    addFile(3, QStringLiteral("mine-blocked"), 42, true);

    struct Case
    {
        const char* what;
        QVariantMap user;
        QStringList rows;
    };
    const Case cases[] = {
        {"self only", caller(42, QStringList{QStringLiteral("selfonly")}), {"mine-blocked", "mine"}},
        {"anyone", everybody(), {"mine-blocked", "theirs", "mine"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(exportAs(c.user));
        ASSERT_EQ(block->frames.size(), 3);
        const QMap<QString, QString> headers{{"Content-Type", "text/csv"},
                                             {"Content-Disposition", "attachment; filename=\"scanhistory-csv.csv\""}};
        EXPECT_EQ(block->frames[0].headers, headers);
        for (const Frame& frame : block->frames)
            EXPECT_EQ(frame.code, 200);
        EXPECT_EQ(block->frames[1].headers, (QMap<QString, QString>()));
        EXPECT_EQ(block->frames[2].headers, (QMap<QString, QString>()));
        EXPECT_FALSE(block->frames[0].last);
        EXPECT_FALSE(block->frames[1].last);
        EXPECT_TRUE(block->frames[2].last);
        EXPECT_EQ(rowIds(), c.rows);
    }

    ASSERT_TRUE(exportAs(caller(42, QStringList{QStringLiteral("selfonly")}), {{"format", "stix"}}));
    EXPECT_EQ(block->frames.value(0).headers,
              (QMap<QString, QString>{{"Content-Type", "application/xml"},
                                      {"Content-Disposition", "attachment; filename=\"scanhistory-stix.xml\""}}));
    EXPECT_EQ(exporttest::xmllintErrors(body()), QString());
    EXPECT_EQ(exporttest::attributeValues(body(), QStringLiteral("stix:TTP"), QStringLiteral("id")),
              QStringList{QStringLiteral("vantrel:ttp-dataid-mine-blocked")});
    EXPECT_EQ(exporttest::attributeValues(body(), QStringLiteral("stix:STIX_Package"), QStringLiteral("version")),
              QStringList{QStringLiteral("1.1")});

    // A version the writer has no package for: nothing at all, no refusal.
    ASSERT_TRUE(exportAs(everybody(), {{"format", "stix"}, {"version", "1.3"}}));
    EXPECT_TRUE(block->frames.isEmpty());
    EXPECT_EQ(refusal(), QVariant());
}

// A piece the front end does not take ends the run; what went out is the
// start of a file, so the channel is closed rather than answered.
TEST_F(ExportScanLogIT, APieceThatCannotBeSentClosesTheChannel)
{
    addFile(1, QStringLiteral("one"), 42, false);
    scanlogtest::ChannelPair pair;
    ASSERT_FALSE(exportAs(everybody(), {}, 1, &pair));
    EXPECT_EQ(block->frames.size(), 1);
    EXPECT_EQ(context->m_restChannel, nullptr);
    EXPECT_TRUE(pair.frontEndSeesTheEnd());
}

} // namespace

} // namespace exportscanlogblock_it
