/*
 * Seeds rows straight into a live test database with SQL, then reads them back through the core's
 * scan database (`db`) or the layer below it (`d()`), and compares the answers, the order of lists
 * and the log ids. Many request ids are stored a second time under instance OTHER, so a read that
 * loses or shortens the instance id returns visibly wrong data. To learn whether a read touched
 * the database, a test renames the table away and counts the failures logged: none means that the
 * answer came from memory or that the call was refused first. Order matters there: seed first,
 * rename next, capture the log, then read. The fixture's service can also be replaced in mid-test
 * by one of another database mode, which changes what the cache may answer alone.
 */
#include "core/ownscandb.h"

#include "scantestsupport.h"

#include "common/extension/dbpgwire.h"
#include "common/foundation/logtestsupport.h"
#include "core/storage/storedoutputfiles.h"

#include "support/qtprinters.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>

#include <algorithm>

namespace scandb_read_it {

using tesk::Verdict;
using tesk::core::Origin;
using tesk::core::ScanDbTestAccess;
using tesk::core::ScanRequest;
using tesk::core::ScanResult;
using testsupport::dataIdsOf;

namespace {

// Another instance, whose request ids repeat this core's: instance 300 cut
// to a byte.
constexpr int OTHER = 44;

using Requests = QList<std::shared_ptr<ScanRequest>>;

// The 52 stored columns of a file request, each as text, in row order.
QStringList storedColumnsOf(const ScanRequest& r)
{
    // Iterating a QSet gives no fixed order, so the numbers are sorted before they are joined;
    // otherwise two equal sets could give different texts. The set {19, 1} becomes "1,19", and an
    // empty set gives an empty text.
    const auto verdicts = [](const QSet<Verdict>& set) {
        QList<int> numbers;
        for (const Verdict verdict : set)
            numbers.append(int(verdict));
        std::sort(numbers.begin(), numbers.end());
        QStringList texts;
        for (const int number : numbers)
            texts.append(QString::number(number));
        return texts.join(QLatin1Char(','));
    };
    // Going through QVariant lets columns of different types be compared as one list of texts. The
    // last two are turned into JSON because QVariant::toString gives an empty text for a map or a
    // list of variants, which would hide any difference. As text, a null string and an empty one
    // count as equal.
    const QVariantList values{
        r.requestId, r.requestType, r.userAgent, r.dataId, r.uploadTimestamp, r.startTime, r.duration,
        int(r.verdict), r.blocked, verdicts(r.blockedReason), r.source, r.ruleId, r.rule, r.userId, r.md5, r.sha1,
        r.sha256, r.displayName, r.size, r.workflow, r.scanDuration, r.actionRan, r.actionFailed, r.filetypeDetails,
        r.extractionDetails, r.vulnerabilityDetails, r.sanitizedDetails, r.dlpDetails, r.yaraDetails, r.metadata,
        r.isSkipHash, r.avEngineCount, r.worstRequestId, r.extractedNum, r.totalExtractedNum, r.callbackUrl,
        r.callbackStatus, r.callbackRetry, r.sanitizedCallbackUrl, r.sanitizedCallbackStatus,
        r.sanitizedCallbackRetry, r.downloadUrl, r.downloadStatus, r.downloadError, r.cloudDetails, r.instanceId,
        r.instanceName, int(r.currentAvVerdict), r.receiveDataTimestamp, r.hashTime,
        QJsonDocument::fromVariant(r.signerInfos).toJson(QJsonDocument::Compact),
        QJsonDocument::fromVariant(r.engineStat).toJson(QJsonDocument::Compact)};
    QStringList columns;
    for (const QVariant& value : values)
        columns.append(value.toString());
    return columns;
}

// The 13 stored columns of an engine result, the result id left out: the
// database assigns it.
QStringList storedColumnsOf(const ScanResult& r)
{
    return {QString::number(r.requestId), r.engineId, r.engineName, r.engineParameters, r.engineVersion,
            r.engineDbVersion, QString::number(r.engineDbTimeStamp), QString::number(r.scanDuration),
            QString::number(int(r.verdict)), r.scanDescription, r.location, QString::number(r.waitTime)};
}

// Keeps order and duplicates, so comparing the returned list also checks the order in which the
// results came and that none came twice.
QStringList enginesOf(const QList<ScanResult>& results)
{
    QStringList engines;
    for (const ScanResult& result : results)
        engines.append(result.engineId);
    return engines;
}

// Fixture for the read tests. It adds to the base fixture a way to make a table unreachable for a
// while, a restart in another database mode, and small SQL helpers for seeding.
class ScanDbReadIT : public testsupport::OwnScanDbIT
{
protected:
    // GoogleTest runs this once before the first test of the suite, so the started module is
    // shared by the tests and not set up again for each.
    static void SetUpTestSuite() { startModule(QStringLiteral("scanread_it"), QStringLiteral("read-core")); }

    // The table renamed while the object lives: a command that touches it
    // fails and logs, so a quiet log shows that none was sent.
    static std::unique_ptr<testsupport::ScopedSql> gone(const QString& table)
    {
        // RENAME TO takes a name without a schema, and the table stays in the schema it was in.
        // For "scan.file" the bare name is "file": the table becomes scan.file_gone, and the undo
        // statement renames scan.file_gone back to file. Callers must keep the returned pointer in
        // a named variable, since a discarded one would restore the table at once.
        const QString bare = table.section(QLatin1Char('.'), 1);
        return std::make_unique<testsupport::ScopedSql>(
            setup, QStringLiteral("ALTER TABLE %1 RENAME TO %2_gone").arg(table, bare),
            QStringLiteral("ALTER TABLE %1_gone RENAME TO %2").arg(table, bare));
    }

    // A new service of the database mode in place of the current one, which
    // goes after it with the configuration it read.
    void startInMode(int dbMode)
    {
        auto mode = testsupport::coreConfigOf(files, coreName, dbMode);
        // The registry is given a raw pointer, so the object has to outlive this function. Moving
        // `mode` into `config` below passes on the ownership and leaves the object at the same
        // address.
        registry.add(mode.get());
        start();
        // The assignment destroys the configuration held until now. It therefore comes after
        // start() has replaced the service that was reading it; the other way round, the old
        // service would for a moment refer to a destroyed object.
        config = std::move(mode);
    }

    // An engine result row of a request.
    static void insertResult(int instance, quint64 requestId, const QString& engineId,
                             const QString& description = QString())
    {
        // No result id is given, so rows get theirs in the order of the calls, which the tests on
        // ordering rely on. The texts are put between quotes unchanged and so must not contain a
        // single quote. Without a description the row holds an empty text, not NULL.
        sql(QStringLiteral("INSERT INTO scan.result (instance_id, request_id, engine_id, scan_description) "
                           "VALUES (%1, %2, '%3', '%4')")
                .arg(instance)
                .arg(requestId)
                .arg(engineId, description));
    }

    // "Now" minus ms, in the database's clock, as SQL.
    static QString msAgo(int ms)
    {
        // Returns an expression to be placed in a VALUES list, not a number: msAgo(2000) ends in
        // "- 2000" and is evaluated by the server when the row is inserted.
        return QStringLiteral("(extract(epoch FROM clock_timestamp()) * 1000)::bigint - %1").arg(ms);
    }
};

// The stored request type decides where a request is read from, and it has to match exactly:
// "Rest" and an empty type are turned down like a batched file without a batch. Those rows exist
// and log 4447, whereas id 12 has no row at all and logs 4445.
TEST_F(ScanDbReadIT, ARequestIdResolvesInItsOwnInstanceThroughItsExactType)
{
    // Both rows have request id 7 and differ only in instance and data id, so the data id returned
    // tells which instance was read.
    insertFile(7, QStringLiteral("own-7"), QStringLiteral("request_type"), QStringLiteral("'rest'"));
    insertFile(7, QStringLiteral("other-7"), QStringLiteral("request_type"), QStringLiteral("'rest'"), OTHER);
    insertBatch(8, QStringLiteral("batch-8"));
    insertFile(9, QStringLiteral("orphan"), QStringLiteral("request_type"), QStringLiteral("'batched'"));
    insertFile(10, QStringLiteral("capital"), QStringLiteral("request_type"), QStringLiteral("'Rest'"));
    insertFile(11, QStringLiteral("blank"), QStringLiteral("request_type"), QStringLiteral("''"));
    struct Case
    {
        quint64 requestId;
        qint16 instance;
        QString dataId; // empty: no request
        int logId;      // logged on the way, 0 for none
    };
    const Case cases[] = {
        {7, OWN, QStringLiteral("own-7"), 0},
        {7, OTHER, QStringLiteral("other-7"), 0},
        {8, OWN, QStringLiteral("batch-8"), 0},
        // A batched file whose parent cannot be found is no request at all.
        {9, OWN, QString(), 4447},
        {10, OWN, QString(), 4447},
        {11, OWN, QString(), 4447},
        {12, OWN, QString(), 4445},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.requestId << " of " << c.instance);
        testsupport::LogCapture log;
        // Starts out non-null on purpose: a null pointer after a failed lookup then proves that
        // the call reset it, and not merely that it left it alone.
        std::unique_ptr<ScanRequest> request = std::make_unique<ScanRequest>();
        QString error;
        EXPECT_EQ(d().getFileRequestById(c.requestId, c.instance, request, error), !c.dataId.isEmpty());
        // Holds for the failing cases too. A request that is not found is reported by the return
        // value and the log, while the error text stays empty.
        EXPECT_EQ(error, QString());
        if (c.logId != 0) {
            EXPECT_EQ(log.countId(c.logId), 1);
        }
        if (c.dataId.isEmpty()) {
            EXPECT_EQ(request, nullptr);
            // The checks that follow dereference the request, which is null in this case.
            continue;
        }
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->dataId, c.dataId);
        EXPECT_EQ(request->instanceId, c.instance);
        EXPECT_EQ(request->parentDataId, QString());
    }
}

// With both tables renamed, any read of them would fail and be logged. The type is compared as it
// stands, so a wrong capital, an empty type and the unknown word "file" all end before a command
// is sent.
TEST_F(ScanDbReadIT, AnUnknownTypeSendsNothingMore)
{
    const auto files = gone(QStringLiteral("scan.file"));
    const auto batches = gone(QStringLiteral("scan.batch"));
    for (const QString& type : {QStringLiteral("Rest"), QString(), QStringLiteral("file")}) {
        testsupport::LogCapture log;
        // A null result alone proves little, because a failed read gives null as well, as the last
        // check of this test shows. Only together with the two zero counts does it mean that
        // nothing was sent.
        EXPECT_EQ(ScanDbTestAccess::requestOf(d(), 7, type, OWN), nullptr);
        EXPECT_EQ(log.countId(4110), 0) << type.toStdString();
        EXPECT_EQ(log.countId(4451), 0) << type.toStdString();
    }
    // The same read of a known type does reach the database.
    testsupport::LogCapture log;
    // This is the control for the loop above: it shows that the rename is in effect and that a
    // read which is sent does log 4451. Without it the zero counts could be meaningless.
    EXPECT_EQ(ScanDbTestAccess::requestOf(d(), 7, QStringLiteral("rest"), OWN), nullptr);
    EXPECT_EQ(log.countId(4451), 1);
}

// A file row whose children were not summed yet gets its child count from the links when it is
// read. If that count fails, the request is still returned, with -1 as the number.
TEST_F(ScanDbReadIT, AnUnsummedChildCountIsCountedOnceAndStaysMinusOneWhenThatFails)
{
    insertFile(20, QStringLiteral("archive"), QStringLiteral("request_type"), QStringLiteral("'rest'"));
    // Requests 21 and 22 get links but no file rows. The expected count of 2 therefore comes from
    // the links alone.
    sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                       "VALUES (%1, 21, 20), (%1, 22, 20)")
            .arg(OWN));
    const auto countOf = [&] {
        std::unique_ptr<ScanRequest> request;
        QString error;
        EXPECT_TRUE(d().getFileRequestById(20, OWN, request, error)) << error.toStdString();
        // A missing request gives -2, so that it can't be mistaken for -1, the value expected when
        // counting fails.
        return request ? request->extractedNum : -2;
    };
    EXPECT_EQ(countOf(), 2);

    const auto links = gone(QStringLiteral("scan.archive_link"));
    testsupport::LogCapture log;
    // The lambda also expects the call to return true, so this checks that losing the links table
    // costs only the count and not the whole request.
    EXPECT_EQ(countOf(), -1);
    EXPECT_EQ(log.countId(4450), 1);
}

// Instance 300 cut to a byte is 300 - 256 = 44, which is OTHER. Its rows share the request ids
// used here, so a listing that shortened the instance, or ignored it, would show names beginning
// with "other".
TEST_F(ScanDbReadIT, ChildListingsOfInstance300LeaveOutWhatCannotBeRead)
{
    // A batch with five linked files and an archive with five children; one
    // of each has no row. Instance 44 has rows under the same request ids.
    insertBatch(30, QStringLiteral("batch-30"));
    insertFile(40, QStringLiteral("archive-40"), QStringLiteral("request_type"), QStringLiteral("'rest'"));
    for (int i = 1; i <= 5; ++i) {
        // The statement names no columns, so its values depend on the column order of the table.
        // The first argument fills both places of %1, the second fills %2.
        sql(QStringLiteral("INSERT INTO scan.batch_link VALUES (%1, %2, %1, 30)").arg(OWN).arg(30 + i));
        sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                           "VALUES (%1, %2, 40)")
                .arg(OWN)
                .arg(40 + i));
        for (const int instance : {OWN, OTHER}) {
            const QString owner = instance == OWN ? QStringLiteral("own") : QStringLiteral("other");
            // Link 3 of the batch and of the archive gets no row under OWN, but OTHER does have
            // rows 33 and 43. A listing that filled the gap from another instance would show them
            // instead of leaving the entry out.
            if (i != 3 || instance == OTHER) {
                insertFile(30 + i, QStringLiteral("%1-batched-%2").arg(owner).arg(i), QStringLiteral("request_type"),
                           QStringLiteral("'batched'"), instance);
                insertFile(40 + i, QStringLiteral("%1-extracted-%2").arg(owner).arg(i),
                           QStringLiteral("request_type"), QStringLiteral("'extracted'"), instance);
            }
        }
    }
    // A batch of instance 44 with the same request id.
    insertBatch(30, QStringLiteral("other-batch-30"), QString(), QString(), OTHER);
    // Only request 36 is linked to the batch of OTHER. Its rows 31 to 35 have no link there, so
    // they must not appear when that batch is listed.
    sql(QStringLiteral("INSERT INTO scan.batch_link VALUES (%1, 36, %1, 30)").arg(OTHER));
    insertFile(36, QStringLiteral("other-batched-6"), QStringLiteral("request_type"), QStringLiteral("'batched'"),
               OTHER);

    const QStringList batched{"own-batched-1", "own-batched-2", "own-batched-4", "own-batched-5"};
    const QStringList extracted{"own-extracted-1", "own-extracted-2", "own-extracted-4", "own-extracted-5"};
    const Requests all = db->queryAllBatched(30, OWN);
    EXPECT_EQ(dataIdsOf(all), batched);
    for (const auto& request : all) {
        EXPECT_EQ(request->instanceId, OWN);
        EXPECT_EQ(request->parentDataId, QStringLiteral("batch-30"));
    }
    // Offset and limit count links, not readable files. The first three links are 31, 32 and 33;
    // since 33 has no row, only two files come back. Offset 3 then begins at 34 and returns the
    // last two, so paging neither repeats nor skips a file.
    EXPECT_EQ(dataIdsOf(db->queryBatched(30, 0, 3, OWN)), batched.mid(0, 2));
    EXPECT_EQ(dataIdsOf(db->queryBatched(30, 3, 10, OWN)), batched.mid(2));
    EXPECT_EQ(dataIdsOf(db->queryAllBatched(30, OTHER)), QStringList{"other-batched-6"});
    const Requests children = db->queryExtracted(QStringLiteral("archive-40"), 0, 10);
    EXPECT_EQ(dataIdsOf(children), extracted);
    for (const auto& request : children)
        EXPECT_EQ(request->parentDataId, QStringLiteral("archive-40"));
    // Offset 4 again counts the link without a row: it skips 41 to 44 and leaves only 45, the
    // fourth name in the expected list.
    EXPECT_EQ(dataIdsOf(db->queryExtracted(QStringLiteral("archive-40"), 4, 10)), extracted.mid(3));

    const auto links = gone(QStringLiteral("scan.batch_link"));
    testsupport::LogCapture log;
    // A failed read gives an empty list, which looks just like a batch without files. The two log
    // entries are what tells them apart.
    EXPECT_TRUE(db->queryAllBatched(30, OWN).isEmpty());
    EXPECT_EQ(log.countId(4440), 1);
    EXPECT_EQ(log.countId(4295), 1);
}

// A listed member that is an archive itself shows its own children: the
// summary once it was written, counted from the links before.
TEST_F(ScanDbReadIT, AListedMemberShowsItsOwnChildrenCountedFromTheLinksUntilSummed)
{
    insertFile(90, QStringLiteral("outer"), QStringLiteral("request_type"), QStringLiteral("'rest'"));
    insertFile(91, QStringLiteral("unsummed"), QStringLiteral("request_type"), QStringLiteral("'extracted'"));
    insertFile(92, QStringLiteral("summed"), QStringLiteral("request_type"), QStringLiteral("'extracted'"));
    insertFile(93, QStringLiteral("leaf"), QStringLiteral("request_type"), QStringLiteral("'extracted'"));
    // Two of the links lead to member 91, from requests 94 and 95, which have no file rows.
    // Members 92 and 93 have no children linked to them.
    sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                       "VALUES (%1, 91, 90), (%1, 92, 90), (%1, 93, 90), (%1, 94, 91), (%1, 95, 91)")
            .arg(OWN));
    // Here -1 marks a count that was not summed. Member 91 has it with two links and member 93
    // with none, so the two must read as 2 and 0.
    sql(QStringLiteral("UPDATE scan.file SET extracted_num = -1 WHERE request_id IN (91, 93)"));
    sql(QStringLiteral("UPDATE scan.file SET extracted_num = 7 WHERE request_id = 92"));

    const Requests members = db->queryExtracted(QStringLiteral("outer"), 0, 10);
    ASSERT_EQ(dataIdsOf(members), (QStringList{"unsummed", "summed", "leaf"}));
    QList<qint64> children;
    for (const auto& member : members) {
        children.append(member->extractedNum);
        EXPECT_EQ(member->parentDataId, QStringLiteral("outer"));
        EXPECT_EQ(member->instanceId, OWN);
    }
    // For 92 the stored 7 is returned although no link leads to it, which shows that a written
    // summary wins over counting. The other two are counted from the links, and -1 never reaches
    // the caller.
    EXPECT_EQ(children, (QList<qint64>{2, 7, 0}));
}

// In a hub the instance that extracts an archive stores and links its
// members, and whichever instance takes a member from the broker takes its
// row over: the archive, asked of any instance, lists every member where it
// now is, and the member's own finalization still finds its link.
TEST_F(ScanDbReadIT, AnArchiveListsTheMembersThatAnotherInstanceTookOver)
{
    // Must differ from OWN, the instance that does the asking below. The archive, its members and
    // the links all start out under this instance.
    constexpr int EXTRACTOR = 7;
    insertFile(70, QStringLiteral("hub-archive"), QStringLiteral("request_type"), QStringLiteral("'rest'"), EXTRACTOR);
    for (int i = 1; i <= 3; ++i) {
        insertFile(70 + i, QStringLiteral("member-%1").arg(i), QStringLiteral("request_type"),
                   QStringLiteral("'extracted'"), EXTRACTOR);
        sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                           "VALUES (%1, %2, 70)")
                .arg(EXTRACTOR)
                .arg(70 + i));
    }
    // Only the first and third members change hands. Member 2 stays with the extractor, so the
    // listing has to join rows of two instances and still keep the order of the links.
    for (int i : {1, 3}) {
        ScanRequest member = testsupport::scanRequest(QStringLiteral("member-%1").arg(i));
        // The id must be that of the seeded row, 71 or 73, for the takeover to concern the member
        // that the archive's link names.
        member.requestId = quint64(70 + i);
        QString error;
        ASSERT_TRUE(db->updateRequestFromHub(QString(), member, error)) << error.toStdString();
    }

    const Requests members = db->queryExtracted(QStringLiteral("hub-archive"), 0, 10);
    EXPECT_EQ(dataIdsOf(members), (QStringList{"member-1", "member-2", "member-3"}));
    QList<int> instances;
    for (const auto& member : members) {
        instances.append(member->instanceId);
        EXPECT_EQ(member->parentDataId, QStringLiteral("hub-archive"));
    }
    // The links were written under EXTRACTOR, yet members 1 and 3 now have their rows under OWN. A
    // join that also demanded the same instance on both sides would return member 2 alone.
    EXPECT_EQ(instances, (QList<int>{OWN, EXTRACTOR, OWN}));
    // Offset 1 with limit 1 picks the second link, whose row was not moved. Paging thus follows
    // the links, whichever instance holds the rows.
    EXPECT_EQ(dataIdsOf(db->queryExtracted(QStringLiteral("hub-archive"), 1, 1)), QStringList{"member-2"});
    quint64 count = 0;
    QString error;
    EXPECT_TRUE(d().getExtractedNum(QStringLiteral("hub-archive"), count, error));
    EXPECT_EQ(count, 3u);
    // Clearing the flag on 72 leaves 71 and 73 as the blocked ones, and those are the rows that
    // moved. The question is still asked with the archive's own instance, EXTRACTOR.
    sql(QStringLiteral("UPDATE scan.file SET blocked = false WHERE request_id = 72"));
    EXPECT_EQ(db->getBlockedExtractedIds(70, EXTRACTOR, error), (QList<quint64>{71, 73}));

    // An infected member marks its link unclean from the instance that ran it.
    ScanDbTestAccess::update(*db, QStringLiteral("member-3"),
                             [](tesk::core::CachedScanRequest& entry) { entry.request->verdict = Verdict::Infected; });
    db->linkExtractedToArchiveFinalize(QStringLiteral("member-3"));
    // The aggregate folds the three links into one text, ordered by request id so that it can be
    // compared. Only 73 turns false, although its link is stored under EXTRACTOR and the
    // finalizing core is OWN.
    EXPECT_EQ(sql(QStringLiteral("SELECT string_agg(request_id || ':' || clean, ' ' ORDER BY request_id) "
                                 "FROM scan.archive_link")),
              QStringLiteral("71:true 72:true 73:false"));
}

// A poll reads an archive's children from the links unless the core knows
// there are none: it holds the file, only it links files to its archives in
// its mode, and it linked none. Other cores of a shared database or a hub
// link files to this core's archives without its cache knowing.
TEST_F(ScanDbReadIT, TheChildrenOfAFileAreReadFromTheLinksUnlessOnlyThisCoreLinksAndItLinkedNone)
{
    enum class Held { InCache, OnlyStored };
    // ByThisCore goes through the core's own call, so its cache learns of the link. ByAnotherCore
    // is a plain INSERT that the cache knows nothing about.
    enum class Link { None, ByThisCore, ByAnotherCore };
    struct Case
    {
        const char* what;
        // The labels of the cases give the meaning: 1 is standalone, 2 a hub instance, 3
        // impersistent and 4 shared.
        int dbMode;
        Held held;
        Link link;
        // Whether the read must query the links table. This is not the same as having children:
        // the hub case with nothing linked has an empty answer but has to ask for it, since
        // another core could have added a link.
        bool asksDatabase;
    };
    const QList<Case> cases = {
        {"standalone, held, nothing linked", 1, Held::InCache, Link::None, false},
        {"impersistent, held, nothing linked", 3, Held::InCache, Link::None, false},
        {"standalone, held, linked by this core", 1, Held::InCache, Link::ByThisCore, true},
        {"standalone, only stored, linked", 1, Held::OnlyStored, Link::ByAnotherCore, true},
        {"standalone, only stored, nothing linked", 1, Held::OnlyStored, Link::None, true},
        {"shared, held, linked by another core", 4, Held::InCache, Link::ByAnotherCore, true},
        {"hub instance, held, linked by another core", 2, Held::InCache, Link::ByAnotherCore, true},
        {"hub instance, held, nothing linked", 2, Held::InCache, Link::None, true},
    };
    for (qsizetype row = 0; row < cases.size(); ++row) {
        const Case& c = cases.at(row);
        SCOPED_TRACE(c.what);
        startInMode(c.dbMode);
        // The row number goes into each data id and request id, so that cases don't meet the rows
        // of earlier ones, which stay in the database. Case 5 uses archive-5 and, for its child,
        // request 9005.
        const QString archiveId = QStringLiteral("archive-%1").arg(row);
        const QString childId = QStringLiteral("child-%1").arg(row);
        const quint64 childRequest = 9000 + quint64(row);
        quint64 archiveRequest = 8000 + quint64(row);
        if (c.held == Held::InCache) {
            ScanRequest archive = testsupport::intakeFileRequest(archiveId);
            QString error;
            db->insertScanRequest(error, archive, true);
            ASSERT_EQ(error, QString());
            // Registering the archive gives it its request id, so the 8000-based number is dropped
            // here. The link written below has to name the real id, or the archive would seem to
            // have no children.
            archiveRequest = archive.requestId;
        } else {
            insertFile(archiveRequest, archiveId);
        }
        insertFile(childRequest, childId, QStringLiteral("request_type"), QStringLiteral("'extracted'"));
        if (c.link == Link::ByThisCore) {
            db->linkExtractedToArchive(archiveId, childId, childRequest);
        } else if (c.link == Link::ByAnotherCore) {
            // Written with the archive's actual request id, behind the core's back. In standalone
            // mode this is paired only with an archive that isn't cached, since there the core
            // relies on being the only one that links.
            sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                               "VALUES (%1, %2, %3)")
                    .arg(OWN)
                    .arg(childRequest)
                    .arg(archiveRequest));
        }

        const QStringList expected = c.link == Link::None ? QStringList() : QStringList{childId};
        // The answer is checked first, with the table in place. The rename that follows only finds
        // out how the answer was obtained.
        EXPECT_EQ(dataIdsOf(db->queryExtracted(archiveId, 0, 10)), expected);
        // Without the links table, a read that asks fails and logs; one that
        // knows needs nothing.
        const auto links = gone(QStringLiteral("scan.archive_link"));
        testsupport::LogCapture log;
        // The returned list is ignored, because a failed read and a known absence of children
        // could both leave it empty. Log id 4226 decides: one entry if the table was asked for,
        // none if memory was enough.
        db->queryExtracted(archiveId, 0, 10);
        EXPECT_EQ(log.countId(4226), c.asksDatabase ? 1 : 0);
    }
}

// A poll asks the output store for a file's sanitized output unless the
// core knows there is none: it registered the file as new, in a mode where
// only it stores its files' outputs, and no output was handed for it since.
TEST_F(ScanDbReadIT, AFileIsKnownToHaveNoSanitizedOutputOnlyWhileThisCoreRegisteredItAndHandedNone)
{
    // Registered means that this core inserted the request as new, with or without having
    // announced its data id as pending before. CachedAsGiven is in the cache as well, but got
    // there without a registration, so the cache can't vouch for what happened to the file
    // earlier.
    enum class Held { Registered, RegisteredWhilePending, CachedAsGiven, OnlyStored };
    struct Case
    {
        const char* what;
        int dbMode;
        Held held;
        bool outputHanded;
        // False means only that the core can't be sure and has to ask the output store; it doesn't
        // say that an output exists.
        bool known;
    };
    const QList<Case> cases = {
        {"standalone, registered here", 1, Held::Registered, false, true},
        {"impersistent, registered here", 3, Held::Registered, false, true},
        {"standalone, registered here while pending", 1, Held::RegisteredWhilePending, false, true},
        {"standalone, registered here while pending, an output handed", 1, Held::RegisteredWhilePending, true, false},
        {"standalone, registered here, an output handed", 1, Held::Registered, true, false},
        {"standalone, cached as another core gave it", 1, Held::CachedAsGiven, false, false},
        {"standalone, only stored", 1, Held::OnlyStored, false, false},
        {"shared, registered here", 4, Held::Registered, false, false},
        {"hub instance, registered here", 2, Held::Registered, false, false},
    };
    for (qsizetype row = 0; row < cases.size(); ++row) {
        const Case& c = cases.at(row);
        SCOPED_TRACE(c.what);
        startInMode(c.dbMode);
        ScanRequest request = testsupport::intakeFileRequest(QStringLiteral("output-%1").arg(row));
        QString error;
        // Has to run before the insert, so that the registration meets an entry which is already
        // pending. The knowledge about outputs must survive that path too.
        if (c.held == Held::RegisteredWhilePending)
            db->addPendingDataId(request.dataId, request);
        if (c.held == Held::Registered || c.held == Held::RegisteredWhilePending) {
            db->insertScanRequest(error, request, true);
            ASSERT_EQ(error, QString());
        } else {
            insertFile(7000 + quint64(row), request.dataId);
            // Nothing assigns an id to a request that isn't registered, so it is set by hand to
            // match the row just stored, for example 7005 for case 5.
            request.requestId = 7000 + quint64(row);
            if (c.held == Held::CachedAsGiven)
                db->addToCache(request, true, true);
        }
        // A default-constructed output is enough: handing over any output at all ends the
        // knowledge that there is none, whatever it contains.
        if (c.outputHanded)
            db->addSanitizedFileToCache(request.dataId, tesk::core::SanitizedFile());
        EXPECT_EQ(db->knownToHaveNoSanitizedOutput(request.dataId), c.known);
    }
}

// The table of estimates stays renamed from the first read to the last, so neither the zeros nor
// the later sizes can have been read from it.
TEST_F(ScanDbReadIT, ACachedRequestInProgressTakesItsEstimateFromMemoryAndAsksNothingWithoutOne)
{
    QString error;
    ScanRequest request = testsupport::intakeFileRequest(QStringLiteral("cached-estimate"));
    // Set before the insert so that the cached entry is in progress, the state in which a read
    // fills in the estimate and the current size.
    request.verdict = Verdict::InProgress;
    db->insertScanRequest(error, request, true);
    ASSERT_EQ(error, QString());
    const auto estimates = gone(QStringLiteral("cached_scan.estimate_size"));
    testsupport::LogCapture log;
    std::unique_ptr<ScanRequest> read = db->queryScanRequest(request.dataId);
    ASSERT_NE(read, nullptr);
    // Without an estimate both sizes read as 0, and the missing value isn't looked up in the
    // database either, as the absent 4424 shows.
    EXPECT_EQ(read->estimateSize, 0u);
    EXPECT_EQ(read->currentSize, 0u);
    EXPECT_EQ(log.countId(4424), 0);

    // The setters run while the table is gone. The 900 and 300 read back can therefore only have
    // been kept in memory.
    db->setEstimatedExtractedSize(request.requestId, request.dataId, 900);
    db->updateExtractedFileSize(request.requestId, request.dataId, 300);
    read = db->queryScanRequest(request.dataId);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->estimateSize, 900u);
    EXPECT_EQ(read->currentSize, 300u);
    EXPECT_EQ(log.countId(4424), 0);
}

TEST_F(ScanDbReadIT, AHashLooksUpThisInstancesLatestFinishedFileWithinTheTimeLimit)
{
    struct Seed
    {
        quint64 requestId;
        const char* dataId;
        // One text for three columns: it fills the single place %1 in the VALUES list below. With
        // 'rest' before it and three more places after it, that makes the seven values for the
        // seven columns named.
        const char* hashes; // md5, sha1 and sha256 as SQL texts
        int uploadedMsAgo;
        // An SQL text rather than a number, so that it can also be NULL, which marks a file whose
        // scan hasn't finished.
        const char* duration;
        int ruleId;
        int instance;
    };
    // Rows 50 and 51 share an MD5 but differ in age and rule, so the choice between them shows
    // both the order by upload time and the rule filter. Row 54 has a hash that no row of OWN has.
    const Seed seeds[] = {
        {50, "older-md5", "'aa', '', ''", 2000, "5", 3, OWN},
        {51, "newer-md5", "'aa', '', ''", 1000, "5", 4, OWN},
        {52, "running", "'bb', '', ''", 0, "NULL", 3, OWN},
        {53, "old-sha1", "'', 'cc', ''", 600000, "5", 3, OWN},
        {54, "elsewhere", "'', '', 'dd'", 0, "5", 3, OTHER},
        {55, "sha256", "'', '', 'ee'", 0, "5", 3, OWN},
    };
    for (const Seed& seed : seeds) {
        insertFile(seed.requestId, QString::fromLatin1(seed.dataId),
                   QStringLiteral("request_type, md5, sha1, sha256, upload_timestamp, duration, rule_id"),
                   QStringLiteral("'rest', %1, %2, %3, %4")
                       .arg(QLatin1String(seed.hashes), msAgo(seed.uploadedMsAgo), QLatin1String(seed.duration))
                       .arg(seed.ruleId),
                   seed.instance);
    }

    using Lookup = std::unique_ptr<ScanRequest> (tesk::core::ScanDb::*)(const QString&, quint64, qint32) const;
    // Pointers to the three member functions let one table of cases drive them all. That also
    // makes it easy to look up a hash of one kind through the function of another.
    const Lookup md5 = &tesk::core::ScanDb::queryScanRequestMD5;
    const Lookup sha1 = &tesk::core::ScanDb::queryScanRequestSHA1;
    const Lookup sha256 = &tesk::core::ScanDb::queryScanRequestSHA256;
    // The time limit is the earliest upload time, in ms since the epoch.
    const auto since = [](qint64 msAgo) { return quint64(QDateTime::currentMSecsSinceEpoch() - msAgo); };
    struct Case
    {
        Lookup lookup;
        const char* hash;
        quint64 timeLimiter; // 0: no limit
        // The value -1 accepts any rule: "aa" gives the newer file. Rule 3 gives the older one,
        // and rule 9, which no row has, gives none.
        qint32 ruleId;
        QString found; // empty: null
    };
    // Upload times come from the server's clock and limits from this process's clock, so the
    // distances are wide: 1 and 2 seconds against a limit of 60, and 600 seconds against limits of
    // 60 and 6000. "bb" is refused even without a limit, which shows that the missing duration
    // excludes it and not its age.
    const Case cases[] = {
        {md5, "aa", since(60000), -1, QStringLiteral("newer-md5")},
        {md5, "aa", since(60000), 3, QStringLiteral("older-md5")},
        {md5, "aa", since(60000), 9, QString()},
        // Still in progress.
        {md5, "bb", since(60000), -1, QString()},
        {md5, "bb", 0, -1, QString()},
        {sha1, "cc", since(60000), -1, QString()},
        {sha1, "cc", since(6000000), -1, QStringLiteral("old-sha1")},
        {sha1, "cc", 0, -1, QStringLiteral("old-sha1")},
        {md5, "cc", since(6000000), -1, QString()},
        {sha256, "dd", 0, -1, QString()},
        {sha256, "ee", since(60000), -1, QStringLiteral("sha256")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hash << " " << c.timeLimiter << " " << c.ruleId);
        // The inner parentheses are needed, because a function call binds more tightly than the
        // member pointer operator.
        const std::unique_ptr<ScanRequest> request =
            ((*db).*c.lookup)(QString::fromLatin1(c.hash), c.timeLimiter, c.ruleId);
        EXPECT_EQ(request ? request->dataId : QString(), c.found);
    }

    // Another kind is refused by the module before anything is sent.
    const auto files = gone(QStringLiteral("scan.file"));
    QVariant result;
    QString error;
    int code = 0;
    EXPECT_FALSE(d().invoke(QStringLiteral("scan.getRequestIdByHash"),
                            QVariantList{QStringLiteral("crc32"), QStringLiteral("aa"), 60000, -1}, result, error,
                            &code));
    EXPECT_EQ(code, tesk::dbpg::rc::BadArguments);
    EXPECT_TRUE(error.contains(QStringLiteral("Unknown hash_type"))) << error.toStdString();
}

// The rows form a tree: batch 60 holds file 61, and archive 61 holds 62, 63 and 64. Request id 61
// exists under OTHER as well, as an unrelated file.
TEST_F(ScanDbReadIT, SingleFactsOfStoredRequests)
{
    insertBatch(60, QStringLiteral("batch-60"));
    insertFile(61, QStringLiteral("zip-61"), QStringLiteral("request_type, display_name, verdict"),
               QStringLiteral("'batched', 'outer.zip', 1"));
    insertFile(62, QStringLiteral("inner-62"), QStringLiteral("request_type, display_name, blocked"),
               QStringLiteral("'extracted', 'inner.zip', true"));
    insertFile(63, QStringLiteral("leaf-63"), QStringLiteral("request_type, display_name, blocked"),
               QStringLiteral("'extracted', 'leaf.txt', false"));
    insertFile(64, QStringLiteral("leaf-64"), QStringLiteral("request_type, blocked"),
               QStringLiteral("'extracted', true"));
    insertFile(61, QStringLiteral("other-61"), QStringLiteral("request_type"), QStringLiteral("'rest'"), OTHER);
    sql(QStringLiteral("INSERT INTO scan.batch_link VALUES (%1, 61, %1, 60)").arg(OWN));
    sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                       "VALUES (%1, 62, 61), (%1, 63, 61), (%1, 64, 61)")
            .arg(OWN));

    EXPECT_EQ(db->getDataIdByRequestId(61, OWN), QStringLiteral("zip-61"));
    EXPECT_EQ(db->getDataIdByRequestId(61, OTHER), QStringLiteral("other-61"));
    EXPECT_EQ(db->getDataIdByRequestId(60, OWN), QStringLiteral("batch-60"));
    EXPECT_EQ(db->getDataIdByRequestId(69, OWN), QString());
    EXPECT_EQ(db->getOrigin(QStringLiteral("zip-61")), Origin::Batched);
    EXPECT_EQ(db->getOrigin(QStringLiteral("batch-60")), Origin::Batch);
    EXPECT_EQ(db->getOrigin(QStringLiteral("nowhere")), Origin::Unknown);
    // The data id isn't known, so the verdict comes from the stored row with the request id,
    // seeded as 1. Without such a row the answer is nullopt, which callers can tell from any real
    // verdict.
    EXPECT_EQ(db->getVerdict(QStringLiteral("uncached"), 61), std::optional<Verdict>(Verdict(1)));
    EXPECT_EQ(db->getVerdict(QStringLiteral("uncached"), 69), std::nullopt);
    EXPECT_EQ(db->getTotalRequests(60), 4);
    EXPECT_EQ(db->getTotalRequests(0), 5);

    // Starts at a value that is no expected answer, so a call that succeeds without writing the
    // count would be noticed.
    quint64 count = 99;
    QString error;
    EXPECT_TRUE(d().getBatchNum(QStringLiteral("batch-60"), count, error));
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(d().getExtractedNum(QStringLiteral("zip-61"), count, error));
    EXPECT_EQ(count, 3u);
    // The data id exists but belongs to a file, not a batch. The count drops from the 3 of the
    // previous call to 0, so a failure leaves no old number behind.
    EXPECT_FALSE(d().getBatchNum(QStringLiteral("zip-61"), count, error));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(error, QStringLiteral("Batch request not found"));

    // The text of the failed call above is still in here. Clearing it makes the later check speak
    // for the next call alone.
    error.clear();
    // Child 63 is stored with blocked = false and is left out; the others come in ascending order
    // of request id.
    EXPECT_EQ(db->getBlockedExtractedIds(61, OWN, error), (QList<quint64>{62, 64}));
    EXPECT_EQ(error, QString());

    QString fileName;
    QString dataId;
    EXPECT_TRUE(db->getFileNameAndDataIdFromRequestId(62, OWN, fileName, dataId, error));
    EXPECT_EQ(fileName, QStringLiteral("inner.zip"));
    EXPECT_EQ(dataId, QStringLiteral("inner-62"));
    testsupport::LogCapture log;
    EXPECT_FALSE(db->getFileNameAndDataIdFromRequestId(69, OWN, fileName, dataId, error));
    EXPECT_EQ(error, QStringLiteral("result empty"));
    const QList<QString> warned = log.linesWithId(4829);
    // Has to be an ASSERT, since calling first() on an empty list is not allowed.
    ASSERT_EQ(warned.size(), 1);
    EXPECT_TRUE(warned.first().contains(QStringLiteral("[WARNING]")));
    EXPECT_TRUE(warned.first().contains(QStringLiteral("Could not get file name by request ID, request_id='69', "
                                                       "reason='result empty'")));

    // Walking up from a leaf: archive, batched archive, batch, end.
    struct Step
    {
        QString dataId;
        QString type;
    };
    QList<Step> walk;
    Step step{QStringLiteral("leaf-63"), QStringLiteral("extracted")};
    // Each answer is the input of the next call: the parent's id and type replace the child's. The
    // walk goes from leaf-63 to zip-61 to batch-60 and breaks on the third call, when the parent
    // is empty. The bound of five only keeps a wrong answer from looping forever.
    for (int i = 0; i < 5; ++i) {
        // The outputs are filled with a marker first, so that the empty texts expected at the top
        // of the tree must really have been written by the call.
        QString parent = QStringLiteral("stale");
        QString parentType = QStringLiteral("stale");
        QString name = QStringLiteral("stale");
        ASSERT_TRUE(db->getParentDataIdAndDisplayName(step.dataId, step.type, parent, parentType, name));
        if (parent.isEmpty()) {
            EXPECT_EQ(parentType, QString());
            EXPECT_EQ(name, QString());
            break;
        }
        walk.append({parent + QLatin1Char(' ') + name, parentType});
        step = {parent, parentType};
    }
    // Guards the indexing below and also proves that the walk ended by itself: without the break
    // it would have five entries.
    ASSERT_EQ(walk.size(), 2);
    EXPECT_EQ(walk[0].dataId, QStringLiteral("zip-61 outer.zip"));
    EXPECT_EQ(walk[0].type, QStringLiteral("batched"));
    // The trailing space is the separator added above, followed by an empty name, as a batch gives
    // no display name here.
    EXPECT_EQ(walk[1].dataId, QStringLiteral("batch-60 "));
    EXPECT_EQ(walk[1].type, QStringLiteral("batch"));
}

// A "rest" file has no parent by definition of its type, so the call succeeds with empty outputs
// even though the file table is gone.
TEST_F(ScanDbReadIT, AParentOfATopLevelTypeIsEmptyWithoutAsking)
{
    const auto files = gone(QStringLiteral("scan.file"));
    testsupport::LogCapture log;
    QString parent = QStringLiteral("stale");
    QString parentType = QStringLiteral("stale");
    QString name = QStringLiteral("stale");
    EXPECT_TRUE(db->getParentDataIdAndDisplayName(QStringLiteral("any"), QStringLiteral("rest"), parent, parentType,
                                                  name));
    EXPECT_EQ(parent + parentType + name, QString());
    EXPECT_EQ(log.countId(4110), 0);

    // The same call with a type that can have a parent does need the table. It returns false and
    // logs 4448, which confirms that the rename was in effect for the first call too.
    EXPECT_FALSE(db->getParentDataIdAndDisplayName(QStringLiteral("any"), QStringLiteral("extracted"), parent,
                                                   parentType, name));
    EXPECT_EQ(log.countId(4448), 1);
}

// The list is cut without an error, so a caller can't take its length for the number of blocked
// children.
TEST_F(ScanDbReadIT, TheBlockedChildrenListStopsAt101)
{
    insertFile(70, QStringLiteral("big"), QStringLiteral("request_type"), QStringLiteral("'rest'"));
    // The series creates the children 1001 to 1120 in one statement; the file rows inserted next
    // use the same numbers, so each link has its row.
    sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                       "SELECT %1, 1000 + g, 70 FROM generate_series(1, 120) g")
            .arg(OWN));
    sql(QStringLiteral("INSERT INTO scan.file (instance_id, request_id, data_id, request_type, blocked) "
                       "SELECT %1, 1000 + g, 'c' || g, 'extracted', true FROM generate_series(1, 120) g")
            .arg(OWN));
    QString error;
    const QList<quint64> ids = db->getBlockedExtractedIds(70, OWN, error);
    EXPECT_EQ(error, QString());
    ASSERT_EQ(ids.size(), 101);
    EXPECT_EQ(ids.first(), 1001u);
    // The entries kept are the lowest request ids: 1001 to 1101 makes 101 of them, and the
    // remaining 19 are dropped.
    EXPECT_EQ(ids.last(), 1101u);
}

// Two newer rows must be passed over: the third has an empty description and the fourth belongs to
// OTHER. That leaves the second as the newest named threat of this instance.
TEST_F(ScanDbReadIT, TheLastThreatIsThisInstancesNewestNamedOneAndEmptyOnFailure)
{
    insertResult(OWN, 1, QStringLiteral("e1"), QStringLiteral("Older-Threat"));
    insertResult(OWN, 2, QStringLiteral("e2"), QStringLiteral("EICAR-Test"));
    insertResult(OWN, 3, QStringLiteral("e3"));
    insertResult(OTHER, 4, QStringLiteral("e4"), QStringLiteral("Elsewhere"));
    EXPECT_EQ(db->getLastThreat(), QStringLiteral("EICAR-Test"));

    const auto results = gone(QStringLiteral("scan.result"));
    testsupport::LogCapture log;
    EXPECT_EQ(db->getLastThreat(), QString());
    EXPECT_EQ(log.countId(4441), 1);
}

// Compares a request read before its cache entry is evicted with the same request read after it,
// column by column as text. A column that finalization failed to write, or that a read changed,
// shows up as a difference.
TEST_F(ScanDbReadIT, AFinishedRequestOf300ReadsBackAsStoredAfterEviction)
{
    ScanRequest request = testsupport::intakeFileRequest(QStringLiteral("round-trip"));
    QString error;
    db->insertScanRequest(error, request, true);
    ASSERT_EQ(error, QString());
    const QString id = request.dataId;

    // Every column that finalization writes, changed once.
    db->finishScanRequest(id, Verdict(1), Verdict(1));
    db->setStartTime(id, 1700000000200);
    // Larger than 4294967295, so that any step keeping only 32 bits on the way to the row and back
    // would change the value.
    db->setScanDuration(id, 5000000001);
    db->setTotalExtractedFiles(id, 3);
    db->insertScanWorkflow(id, QStringLiteral("wf"));
    db->updateScanRequestYara(id, QStringLiteral(R"({"y":1})"));
    db->updateScanRequestCloud(id, QStringLiteral(R"({"c":1})"));
    db->updateScanRequestVulnerability(id, QStringLiteral(R"({"v":1})"));
    db->updateScanRequestDLP(id, QStringLiteral(R"({"d":1})"));
    db->updateScanRequestFileType(id, {{QStringLiteral("rawData"), QVariantMap{{QStringLiteral("type"), 1}}}});
    db->setDSProcessDetails(id, QStringLiteral(R"({"s":1})"), 9);
    db->setArchiveDetails(id, QStringLiteral(R"({"a":1})"), 10, 11);
    db->addAction(id, QStringLiteral("Quarantine"), true);
    db->addAction(id, QStringLiteral("Sanitize"), false);
    db->addEngineStat(id, {{QStringLiteral("e"), 1}});
    db->addSignerInfos(id, {QStringLiteral("signer")});
    db->storeScanFinishedTime(id, 4);
    // Two reasons instead of one, so that storing and reading a set is covered; the comparison
    // sorts them to "1,19".
    db->setIsBlocked(id, true, {Verdict(1), Verdict(19)});
    db->setWorstChildrenId(id, 77, QString());
    db->linkExtractedToArchive(id, QStringLiteral("child"), 78);
    QList<ScanResult> results;
    for (const char* engine : {"eng_1", "eng_2"}) {
        ScanResult result = testsupport::filledScanResult();
        result.requestId = request.requestId;
        result.engineId = QString::fromLatin1(engine);
        result.scanDuration = 4000;
        db->insertScanResult(id, result);
        // The list keeps what was handed to the core, so that the rows read after the eviction are
        // compared with the input and not with another read.
        results.append(result);
    }
    db->finalizeProcess(id, request.requestId);
    // Taken before the eviction, as the reference for the later comparison.
    const std::unique_ptr<ScanRequest> finished = db->queryScanRequest(id);
    ASSERT_NE(finished, nullptr);

    db->notify(QStringLiteral("/admin/config/scan"), {{QStringLiteral("max_queue_per_agent"), 0}});
    db->addToCacheIds(id);
    db->addToCache(testsupport::scanRequest(QStringLiteral("next")), false, false);
    // The notification and the two cache calls above serve to push the request out. If it were
    // still cached, the read below could be answered from memory and prove nothing about the
    // stored row, so the test stops here.
    ASSERT_FALSE(ScanDbTestAccess::cachedIds(*db).contains(id));

    const std::unique_ptr<ScanRequest> stored = db->queryScanRequest(id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->instanceId, OWN);
    EXPECT_EQ(storedColumnsOf(*stored), storedColumnsOf(*finished));

    const QList<ScanResult> read = db->queryScanResults(id, request.requestId, OWN, true);
    ASSERT_EQ(read.size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(storedColumnsOf(read[i]), storedColumnsOf(results[i]));
        // The result id is left out of the column comparison and checked separately: it must have
        // been assigned, and below it must rise in the order of insertion.
        EXPECT_NE(read[i].resultId, 0u);
    }
    EXPECT_LT(read[0].resultId, read[1].resultId);
}

// Rows of requests 1 and 2 alternate, so splitting them has to group by request id and can't rely
// on neighbouring rows belonging together. Within each request the order of insertion must remain.
TEST_F(ScanDbReadIT, ResultsOfSeveralRequestsComeAsOneArrayAndInterleavedRowsSplitInOrder)
{
    const std::pair<int, const char*> rows[] = {{1, "e1"}, {2, "e2"}, {1, "e3"}, {2, "e4"}, {3, "e5"}};
    for (const auto& [request, engine] : rows)
        insertResult(OWN, request, QString::fromLatin1(engine));
    insertResult(OTHER, 1, QStringLiteral("other"));

    const QMap<quint64, QList<ScanResult>> byRequest = db->queryScanResults(QStringLiteral("1,2"), OWN);
    // Request 3 has a result but wasn't asked for, so it must not appear as a key. The row stored
    // under OTHER for request 1 must not show up in its list either.
    ASSERT_EQ(byRequest.keys(), (QList<quint64>{1, 2}));
    EXPECT_EQ(enginesOf(byRequest[1]), (QStringList{"e1", "e3"}));
    EXPECT_EQ(enginesOf(byRequest[2]), (QStringList{"e2", "e4"}));
    // This overload returns one flat list for all the ids, in the order of insertion, and is asked
    // with a data id for which no request was stored.
    EXPECT_EQ(enginesOf(db->queryScanResults(QStringLiteral("absent"), QStringLiteral("1,3"), OWN, true)),
              (QStringList{"e1", "e3", "e5"}));

    // The module takes the ids as a list or as their joined text alike, and
    // refuses any other text before the statement runs: with the table gone
    // the answer is still the argument's code, not the server's.
    const auto rowsFor = [&](const QVariant& ids, int* code) {
        // Hands back only the rows and the code; the error text is dropped, since the checks below
        // tell the cases apart by the code.
        QVariant result;
        QString error;
        d().invoke(QStringLiteral("scan.getResults"), QVariantList{ids, OWN}, result, error, code);
        return result.toList();
    };
    int code = 0;
    const QVariantList joined = rowsFor(QStringLiteral("1,2"), &code);
    EXPECT_EQ(joined.size(), 4);
    // Compares the whole rows and not just their number, so both forms of the argument must give
    // the same rows in the same order.
    EXPECT_EQ(rowsFor(QVariantList{1, 2}, &code), joined);
    const auto results = gone(QStringLiteral("scan.result"));
    // The texts cover an empty element, a foreign character, no id at all, and parentheses that
    // would alter a condition they were pasted into.
    for (const QString& bad : {QStringLiteral("1,,2"), QStringLiteral("1;x"), QString(), QStringLiteral("1) OR (1")}) {
        rowsFor(bad, &code);
        EXPECT_EQ(code, tesk::dbpg::rc::BadArguments) << bad.toStdString();
    }
}

// An entry remembers its results only after a successful read. If a failure were remembered as "no
// results", the entry would go on answering with an empty list after the database had recovered.
TEST_F(ScanDbReadIT, AFailedResultsReadIsNotRememberedByTheCacheEntry)
{
    insertResult(OWN, 1, QStringLiteral("e1"));
    db->addToCache(testsupport::scanRequest(QStringLiteral("pending")), false, false);
    {
        // The inner block limits the rename: the table is back at its closing brace, before the
        // next read.
        const auto results = gone(QStringLiteral("scan.result"));
        testsupport::LogCapture log;
        EXPECT_TRUE(db->queryScanResults(QStringLiteral("pending"), 1, OWN, true).isEmpty());
        EXPECT_EQ(log.countId(4231), 1);
    }
    // The same call now reaches the table and finds the row, which shows that the earlier empty
    // answer was not kept.
    EXPECT_EQ(enginesOf(db->queryScanResults(QStringLiteral("pending"), 1, OWN, true)), QStringList{"e1"});
    // Loaded now: later reads come from memory.
    sql(QStringLiteral("DELETE FROM scan.result"));
    // The row has been deleted, so "e1" can only come from the cache entry.
    EXPECT_EQ(enginesOf(db->queryScanResults(QStringLiteral("pending"), 1, OWN, true)), QStringList{"e1"});
}

} // namespace

}  // namespace scandb_read_it
