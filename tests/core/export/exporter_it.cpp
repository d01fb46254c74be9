// The scan-history export drivers against the real scan database (core
// instance 300, above a byte) and the real user store, with a small page
// size where a case needs several pages.

#include "core/export/exporter.h"

#include "../ownscandb.h"
#include "../scanlogtestsupport.h"
#include "exportxmltestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "support/cannedcallers.h"
#include "users/userfeature.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace exporter_it {

namespace {

using scanlogtest::newestFirst;
using tesk::core::Exporter;

// One call of a callback: sendFile (file true) or sendChunk.
struct Piece
{
    // The content type and the file name come only with sendFile; for a chunk they stay empty.
    bool file = false;
    QByteArray data;
    bool last = false;
    QString contentType;
    QString fileName;
};

// exportAs() runs one export to its end and records every callback in pieces, in the order of the
// calls. The tests seed the scan tables first, then read either single pieces or the joined
// document. The registry and the context stay the same within a test, so a test can export several
// times.
class ExporterIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("exporter_it"), QStringLiteral("export-core")); }

    void SetUp() override
    {
        // The base class comes first, because it provides the database that is put into the
        // registry below.
        OwnScanDbIT::SetUp();
        ASSERT_EQ(callers.start(manager, setup, registry), QString());
        registry.add(db.get());
        auto* users = qobject_cast<tesk::rest::UserFeature*>(callers.store.selectConfigFeature(tesk::rest::USER));
        ASSERT_NE(users, nullptr);
        QString error;
        // The export has to turn a user id back into a name, so a real user is stored and the id
        // it gets is kept for the seeded rows. An id of 0 means that the user was not added.
        alice = users->_addUser(tesk::rest::User::createUserBase(QStringLiteral("alice"), QStringLiteral("Alice"),
                                                                 {QStringLiteral("1")}, {}, {}, 0, 1,
                                                                 tesk::rest::UserDirectoryType::Local,
                                                                 tesk::rest::EntityState::Normal),
                                error);
        ASSERT_NE(alice, 0u) << error.toStdString();
        // The export receives only the context, so this pointer is its way to the database, the
        // users and the configuration in the registry.
        context.m_services = &registry;
    }

    void TearDown() override
    {
        // The channel is null unless a test put one into the context and the export left it there.
        // The users are cleared so that the next SetUp can add alice again.
        tesk::workflow::WorkflowContext::deleteChannel(context.m_restChannel);
        testsupport::clearUserTables(setup);
    }

    // Files n<first> to n<first + count - 1> of this instance (request ids
    // as their numbers), blocked where blockedEvery divides the id (0:
    // none), submitted by alice.
    void seedFiles(int first, int count, int blockedEvery = 0) const
    {
        // The series counts g from 1, so first - 1 + g is the request id and the same sum goes
        // into the mod. With first 1 and blockedEvery 3, the ids 3, 6, 9 and so on are blocked.
        const QString blocked = blockedEvery == 0 ? QStringLiteral("false")
                                                  : QStringLiteral("mod(%1 + g, %2) = 0").arg(first - 1).arg(blockedEvery);
        sql(QStringLiteral("INSERT INTO scan.file (instance_id, request_id, data_id, request_type, display_name, "
                           "blocked, user_id, md5) SELECT %1, %2 + g, 'n' || (%2 + g), 'rest', 'f' || (%2 + g), %3, "
                           "%4, 'md5-' || (%2 + g) FROM generate_series(1, %5) g")
                .arg(OWN)
                .arg(first - 1)
                .arg(blocked)
                .arg(alice)
                .arg(count));
    }

    static void addResult(int instance, int requestId, const QString& engine, const QString& threat)
    {
        // The texts are pasted into quoted SQL literals as they are, so they must not contain an
        // apostrophe. Both go into one arg() call, which keeps a percent sign in the first from
        // being taken for a placeholder of the second.
        sql(QStringLiteral("INSERT INTO scan.result (instance_id, request_id, engine_name, scan_description, "
                           "verdict, location) VALUES (%1, %2, '%3', '%4', 1, 'local')")
                .arg(instance)
                .arg(requestId)
                .arg(engine, threat));
    }

    // Runs the export the factory makes; false when it makes none.
    bool exportAs(QString format, QVariantMap filters, QVariantMap options = {})
    {
        // The parameters are taken by value because the factory wants variables it may change, as
        // it does with the options. The caller's maps stay as they were, and each export starts
        // with an empty list of pieces.
        pieces.clear();
        const std::shared_ptr<Exporter> exporter = Exporter::createExporter(
            format, filters, options, context,
            [this](const QByteArray& data, const bool& last, const QString& type, const QString& name) {
                pieces.append({true, data, last, type, name});
            },
            [this](const QByteArray& data, const bool& last) {
                // The piece is recorded before the hook runs, so the hook can count it. The hook
                // runs inside the export, between one page and the next query.
                pieces.append({false, data, last, {}, {}});
                if (afterChunk)
                    afterChunk();
            });
        if (!exporter)
            return false;
        exporter->doExport();
        return true;
    }

    // Sets how many requests the export fetches with one query, so a few rows are enough for
    // several pages.
    static QVariantMap pagesOf(int limit) { return {{tesk::core::EXPORT_LIMIT_KEY, limit}}; }

    QByteArray joined() const
    {
        QByteArray all;
        for (const Piece& piece : pieces)
            all += piece.data;
        return all;
    }

    // The data ids of the CSV rows of one piece, in order.
    static QStringList rowIds(const QByteArray& data)
    {
        // The data id is the second cell, so cutting at the quote-comma-quote and taking section 1
        // finds it: "f2","n2", gives n2. The header row gives "Data ID" in the same way, which
        // callers that pass the joined text must drop. The seeded names hold no line breaks, so
        // one line is one row.
        QStringList ids;
        for (const QString& line : QString::fromUtf8(data).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            ids.append(line.section(QStringLiteral("\",\""), 1, 1));
        return ids;
    }

    // The CSV row of the data id, empty when there is none.
    QString rowOf(const QString& dataId) const
    {
        for (const QString& line : QString::fromUtf8(joined()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (line.section(QStringLiteral("\",\""), 1, 1) == dataId)
                return line;
        }
        return {};
    }

    // The database mode the drivers see.
    void useDbMode(int mode)
    {
        // The mode is read from a configuration file, so a new file is written and loaded for each
        // mode. The registry gets a plain pointer, which is why the loader is kept in a member and
        // not in a local variable.
        const QString path = files.writeNew(
            "[global]\nrestaddress=127.0.0.1\nrestport=8008\ndbmode=" + QByteArray::number(mode)
            + "\ninstance_name=" + coreName.toUtf8() + "\n");
        modeConfig = std::make_unique<tesk::core::CoreConfigLoader>(QSettings(path, QSettings::IniFormat), path);
        registry.add(modeConfig.get());
    }

    testsupport::CannedCallers callers;
    quint64 alice = 0;
    tesk::workflow::WorkflowContext context;
    std::unique_ptr<tesk::core::CoreConfigLoader> modeConfig;
    QList<Piece> pieces;
    // An empty function means that there is no hook; exportAs() checks for that before the call.
    std::function<void()> afterChunk;
};

const QString CSV = QStringLiteral("csv");
const QString STIX = QStringLiteral("stix");

TEST_F(ExporterIT, AnEmptyHistoryAsCsvIsTheHeaderAndOneEmptyLastChunk)
{
    // The header goes out with sendFile before any row is read. The end of the transfer is marked
    // by a chunk of its own, even when that chunk has nothing to carry.
    ASSERT_TRUE(exportAs(CSV, pagesOf(10)));
    ASSERT_EQ(pieces.size(), 2);
    EXPECT_TRUE(pieces[0].file);
    EXPECT_TRUE(pieces[0].data.startsWith("\"File name\",\"Data ID\","));
    EXPECT_TRUE(pieces[0].data.endsWith('\n'));
    EXPECT_EQ(pieces[0].data.count('\n'), 1);
    EXPECT_FALSE(pieces[0].last);
    EXPECT_EQ(pieces[0].contentType, QStringLiteral("text/csv"));
    EXPECT_EQ(pieces[0].fileName, QStringLiteral("scanhistory-csv.csv"));
    EXPECT_FALSE(pieces[1].file);
    EXPECT_EQ(pieces[1].data, QByteArray());
    EXPECT_TRUE(pieces[1].last);
}

TEST_F(ExporterIT, CsvSendsOneChunkPerPageAndEveryRequestOnceInTheSearchOrder)
{
    struct Case
    {
        const char* what;
        // The export ends at a page without rows, not at a short one. Ten requests at ten per page
        // give one full chunk and an empty last one; 25 give chunks of 10, 10 and 5 and then the
        // empty one.
        int requests;
        // The rows of each chunk after the header; the last chunk is empty.
        QList<QStringList> chunks;
    };
    const Case cases[] = {
        {"one full page", 10, {newestFirst(10, 1), {}}},
        {"25 requests over three pages", 25, {newestFirst(25, 16), newestFirst(15, 6), newestFirst(5, 1), {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases number their requests from 1, so the rows of the case before must go first.
        sql(QStringLiteral("DELETE FROM scan.file"));
        seedFiles(1, c.requests);
        ASSERT_TRUE(exportAs(CSV, pagesOf(10)));
        // One piece more than the chunks, for the header.
        ASSERT_EQ(pieces.size(), c.chunks.size() + 1);
        EXPECT_TRUE(pieces[0].file);
        for (qsizetype i = 0; i < c.chunks.size(); ++i) {
            const Piece& piece = pieces[i + 1];
            EXPECT_FALSE(piece.file) << i;
            EXPECT_EQ(rowIds(piece.data), c.chunks[i]) << i;
            EXPECT_EQ(piece.last, i == c.chunks.size() - 1) << i;
        }
    }
}

TEST_F(ExporterIT, CsvRowsCarryBatchNamesEngineResultsOfTheWholeInstanceAndTheirUsers)
{
    seedFiles(1, 2);
    // A batch has no file name of its own here; the name typed by the user, in user_data, must
    // show up in the first column.
    insertBatch(3, QStringLiteral("b3"), QStringLiteral("request_type, user_data, blocked"),
                QStringLiteral("'batch', 'Quarterly upload', false"));
    addResult(OWN, 1, QStringLiteral("Engine A"), QStringLiteral("EICAR-Test"));
    // Another core's request 1 (300 cut to a byte): never this row's.
    insertFile(1, QStringLiteral("other"), QString(), QString(), 44);
    // 300 is 256 + 44, so an instance number cut to a byte would match core 44 and bring the
    // result "Theirs" into the row of n1.
    addResult(44, 1, QStringLiteral("Engine B"), QStringLiteral("Theirs"));

    ASSERT_TRUE(exportAs(CSV, pagesOf(10)));
    // The first entry is the header's "Data ID". The batch has the highest request id and
    // therefore comes first.
    EXPECT_EQ(rowIds(joined()).mid(1), (QStringList{"b3", "n2", "n1"}));
    const QString batch = rowOf(QStringLiteral("b3"));
    EXPECT_TRUE(batch.startsWith(QStringLiteral("\"Quarterly upload\","))) << batch.toStdString();
    const QString withResult = rowOf(QStringLiteral("n1"));
    EXPECT_TRUE(withResult.contains(QStringLiteral("EICAR-Test"))) << withResult.toStdString();
    EXPECT_TRUE(withResult.contains(QStringLiteral("Engine A"))) << withResult.toStdString();
    EXPECT_FALSE(withResult.contains(QStringLiteral("Theirs"))) << withResult.toStdString();
    // The closing quote is part of the text searched for, so the cell must end with alice,
    // whatever stands before the name.
    EXPECT_TRUE(withResult.contains(QStringLiteral("alice\""))) << withResult.toStdString();
    const QString without = rowOf(QStringLiteral("n2"));
    EXPECT_TRUE(without.startsWith(QStringLiteral("\"f2\",\"n2\","))) << without.toStdString();
    EXPECT_FALSE(without.contains(QStringLiteral("Engine"))) << without.toStdString();
}

TEST_F(ExporterIT, TheCallersFilterMapStaysAsItWas)
{
    seedFiles(1, 12, 2);
    // An export has to remember which page it is on. This shows that it does so without writing
    // into the map it was given, for either format.
    const QVariantMap given = pagesOf(5);
    for (const QString& format : {CSV, STIX}) {
        SCOPED_TRACE(format.toStdString());
        QVariantMap filters = given;
        QVariantMap options;
        QString asked = format;
        const std::shared_ptr<Exporter> exporter = Exporter::createExporter(
            asked, filters, options, context, [](const QByteArray&, const bool&, const QString&, const QString&) {},
            [](const QByteArray&, const bool&) {});
        ASSERT_NE(exporter, nullptr);
        exporter->doExport();
        EXPECT_EQ(filters, given);
    }
}

TEST_F(ExporterIT, OnlyTheSharedDatabaseModesNameTheInstance)
{
    // The one request is blocked, because the STIX export writes indicators for blocked requests
    // only and would otherwise have nowhere to name the instance.
    seedFiles(1, 1, 1);
    struct Case
    {
        int mode;
        bool named;
    };
    const Case cases[] = {{0, false}, {1, false}, {2, true}, {3, false}, {4, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        useDbMode(c.mode);
        ASSERT_TRUE(exportAs(CSV, pagesOf(10)));
        ASSERT_FALSE(pieces.isEmpty());
        // Header and row are checked apart: a column in only one of them would shift or lose cells
        // for a reader.
        EXPECT_EQ(pieces[0].data.contains("\"Instance name\""), c.named);
        EXPECT_EQ(rowOf(QStringLiteral("n1")).endsWith(QStringLiteral(",\"export-core\"")), c.named)
            << rowOf(QStringLiteral("n1")).toStdString();

        ASSERT_TRUE(exportAs(STIX, pagesOf(10)));
        EXPECT_EQ(joined().contains("instance_name"), c.named);
    }
}

TEST_F(ExporterIT, AnEmptyHistoryAsStixIsFourPiecesOfOneWellFormedPackage)
{
    ASSERT_TRUE(exportAs(STIX, pagesOf(10), {{tesk::core::EXPORT_VERSION_KEY, QStringLiteral("1.1")}}));
    // The four are the empty sendFile that names the file, the one empty page of the indicator
    // pass, the one empty page of the TTP pass, and the closing piece.
    ASSERT_EQ(pieces.size(), 4);
    EXPECT_TRUE(pieces[0].file);
    EXPECT_EQ(pieces[0].data, QByteArray());
    EXPECT_EQ(pieces[0].contentType, QStringLiteral("application/xml"));
    EXPECT_EQ(pieces[0].fileName, QStringLiteral("scanhistory-stix.xml"));
    EXPECT_TRUE(pieces[1].data.contains("<stix:STIX_Package ")) << pieces[1].data.toStdString();
    EXPECT_TRUE(pieces[1].data.contains("<stix:Indicators")) << pieces[1].data.toStdString();
    // The writer ends an empty element only once it knows it stays empty.
    EXPECT_TRUE(pieces[2].data.startsWith("/>")) << pieces[2].data.toStdString();
    EXPECT_TRUE(pieces[2].data.contains("<stix:TTPs")) << pieces[2].data.toStdString();
    EXPECT_TRUE(pieces[3].data.endsWith("</stix:STIX_Package>")) << pieces[3].data.toStdString();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(pieces[i].last, i == 3) << i;
    // Only the joined pieces form a document. A single one may end in the middle of a tag, so none
    // can be parsed alone.
    EXPECT_EQ(exporttest::xmllintErrors(joined()), QString());
    EXPECT_EQ(exporttest::attributeValues(joined(), QStringLiteral("stix:STIX_Package"), QStringLiteral("version")),
              QStringList{QStringLiteral("1.1")});
}

TEST_F(ExporterIT, OnlyBlockedRequestsBecomeIndicatorsAndTtpsInTheSearchOrder)
{
    // n3, n6, …, n24 blocked: three pages of ten, then the empty one.
    seedFiles(1, 25, 3);
    ASSERT_TRUE(exportAs(STIX, pagesOf(10), {{tesk::core::EXPORT_VERSION_KEY, QStringLiteral("1.2")}}));
    QStringList indicators;
    QStringList ttps;
    // Counts down from 24 to 3 in steps of three, since the search returns the newest first. That
    // makes eight ids, and both passes must list them in the same order.
    for (int id = 24; id >= 3; id -= 3) {
        indicators.append(QStringLiteral("vantrel:indicator-dataid-n%1").arg(id));
        ttps.append(QStringLiteral("vantrel:ttp-dataid-n%1").arg(id));
    }
    const QByteArray document = joined();
    EXPECT_EQ(exporttest::xmllintErrors(document), QString());
    EXPECT_EQ(exporttest::attributeValues(document, QStringLiteral("stix:Indicator"), QStringLiteral("id")), indicators);
    EXPECT_EQ(exporttest::attributeValues(document, QStringLiteral("stix:TTP"), QStringLiteral("id")), ttps);
    EXPECT_EQ(exporttest::attributeValues(document, QStringLiteral("stix:STIX_Package"), QStringLiteral("version")),
              QStringList{QStringLiteral("1.2")});
    // sendFile, four pages in each pass, the closing piece.
    EXPECT_EQ(pieces.size(), 10);
}

TEST_F(ExporterIT, WithoutBlockedRequestsStixHasEmptyWrappersAndAChunkPerPageInEachPass)
{
    seedFiles(1, 25);
    ASSERT_TRUE(exportAs(STIX, pagesOf(10)));
    // Paging counts the requests read and not the blocked ones. 25 requests mean four pages in
    // each of the two passes, and with sendFile and the closing piece that makes ten pieces.
    ASSERT_EQ(pieces.size(), 10);
    EXPECT_TRUE(pieces[0].file);
    for (int i = 1; i < 10; ++i) {
        EXPECT_FALSE(pieces[i].file) << i;
        EXPECT_EQ(pieces[i].last, i == 9) << i;
    }
    // Each pass's first page carries what was written before its query;
    // the later pages of a pass wrote nothing.
    for (int i : {2, 3, 4, 6, 7, 8})
        EXPECT_EQ(pieces[i].data, QByteArray()) << i;
    const QByteArray document = joined();
    EXPECT_EQ(exporttest::xmllintErrors(document), QString());
    EXPECT_EQ(exporttest::elementTexts(document, QStringLiteral("stix:Indicator")), QStringList());
    EXPECT_EQ(exporttest::elementTexts(document, QStringLiteral("stix:TTP")), QStringList());
    // The wrapper itself must be there once, even with nothing inside.
    EXPECT_EQ(exporttest::elementTexts(document, QStringLiteral("stix:Indicators")).size(), 1);
    EXPECT_EQ(exporttest::elementTexts(document, QStringLiteral("stix:TTPs")).size(), 1);
}

TEST_F(ExporterIT, TheFactoryTakesOnlyTheExactFormatsAndTheStixVersionsItWrites)
{
    // With blockedEvery 1 both requests are blocked, which gives the two TTPs expected below.
    seedFiles(1, 2, 1);
    // The format is compared exactly, including its case; for anything else the factory returns a
    // null pointer and nothing is sent.
    for (const char* format : {"STIX", "CSV", "Csv", "", "xml"}) {
        SCOPED_TRACE(format);
        EXPECT_FALSE(exportAs(QString::fromLatin1(format), pagesOf(10)));
    }

    struct Case
    {
        const char* what;
        QVariantMap options;
        // The package's version; empty: nothing sent at all.
        QString version;
    };
    // An unknown version still gets an exporter, but one that sends nothing at all. An empty text
    // counts as such an unknown version, while a missing or invalid value falls back to 1.1.
    const Case cases[] = {
        {"1.3", {{"version", "1.3"}}, {}},
        {"the empty version", {{"version", ""}}, {}},
        {"1.2", {{"version", "1.2"}}, QStringLiteral("1.2")},
        {"no version", {}, QStringLiteral("1.1")},
        {"an invalid version", {{"version", QVariant()}}, QStringLiteral("1.1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(exportAs(STIX, pagesOf(10), c.options));
        if (c.version.isEmpty()) {
            EXPECT_TRUE(pieces.isEmpty());
            continue;
        }
        EXPECT_EQ(exporttest::attributeValues(joined(), QStringLiteral("stix:STIX_Package"), QStringLiteral("version")),
                  QStringList{c.version});
        EXPECT_EQ(exporttest::attributeValues(joined(), QStringLiteral("stix:TTP"), QStringLiteral("id")).size(), 2);
    }

    // Looking the version up adds the entry it does not find.
    QVariantMap filters = pagesOf(10);
    QVariantMap options;
    QString format = STIX;
    // The callbacks may be empty here because the exporter is only made and not run.
    EXPECT_NE(Exporter::createExporter(format, filters, options, context, {}, {}), nullptr);
    // The added entry holds an invalid value, the same as in the last case above, so a second
    // export with these options still writes 1.1.
    EXPECT_EQ(options, (QVariantMap{{tesk::core::EXPORT_VERSION_KEY, QVariant()}}));
}

// The search is broken between two pages: the export ends within that
// query, with no last piece, and the channel closed so the client sees the
// transfer cut.
TEST_F(ExporterIT, AFailingPageQueryEndsTheExportAndClosesTheChannel)
{
    seedFiles(1, 25, 1);
    for (const QString& format : {CSV, STIX}) {
        SCOPED_TRACE(format.toStdString());
        scanlogtest::ChannelPair pair;
        // The export reaches the client's connection through the context, so the test puts one end
        // of the pair there and watches the other.
        context.m_restChannel = pair.takeChannel();
        ASSERT_NE(context.m_restChannel, nullptr);
        std::unique_ptr<testsupport::ScopedSql> broken;
        afterChunk = [&] {
            // An export that kept asking would never end on its own.
            if (pieces.size() > 10)
                throw std::runtime_error("the export goes on after the failed query");
            // The table is renamed only after the first chunk, so the first page is read normally
            // and the next query fails. The check for null keeps the rename to one time for each
            // format.
            if (!broken)
                broken = std::make_unique<testsupport::ScopedSql>(setup, QStringLiteral("ALTER TABLE scan.batch RENAME TO batch_gone"),
                                                                  QStringLiteral("ALTER TABLE scan.batch_gone RENAME TO batch"));
        };
        testsupport::LogCapture log;
        ASSERT_TRUE(exportAs(format, pagesOf(10)));
        // The hook refers to variables of this loop round, so it is removed before they go.
        // Resetting broken then renames the table back, ahead of the assertions, which may leave
        // the test early.
        afterChunk = {};
        broken.reset();

        // sendFile and the first page's chunk, nothing after the failure.
        ASSERT_EQ(pieces.size(), 2);
        EXPECT_TRUE(pieces[0].file);
        EXPECT_FALSE(pieces[1].last);
        // Only CSV has rows to compare: ids 25 down to 16, the whole first page. For STIX both
        // sides are empty lists.
        EXPECT_EQ(format == CSV ? rowIds(pieces[1].data) : QStringList(), format == CSV ? newestFirst(25, 16) : QStringList());
        const QList<QString> failures = log.linesWithId(4241);
        // The log is captured anew for each format, so exactly one line means that the failed
        // query was not tried again.
        ASSERT_EQ(failures.size(), 1);
        EXPECT_TRUE(failures.constFirst().contains(QLatin1String("Failed to get requests")));
        // Closing also clears the pointer in the context, so nothing can use the closed channel
        // and TearDown finds nothing left to delete.
        EXPECT_EQ(context.m_restChannel, nullptr);
        EXPECT_TRUE(pair.frontEndSeesTheEnd());
    }
}

} // namespace

} // namespace exporter_it
