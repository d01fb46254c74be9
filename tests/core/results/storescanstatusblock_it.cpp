// The scan-result query block against the real scan database and quarantine,
// fixture rules and the real user manager with canned callers; alone and
// after the user visibility block, as the result routes run them.

#include "core/results/storescanstatusblock.h"

#include "resultqueryfixture.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/jsonutils.h"
#include "core/results/resultquery.h"

#include "support/qtprinters.h"

#include <QtCore/QDateTime>

#include <gtest/gtest.h>

namespace storescanstatusblock_it {

namespace {

using namespace resultquerytest;
using tesk::Verdict;

// What a refused caller finds: "permission" false and no output.
constexpr bool REFUSED = false;
// Being allowed does not mean that something was found: a "Not Found" answer comes with
// "permission" true as well.
constexpr bool ALLOWED = true;

// Drives the query block in two ways that end in runQuery: run sets the level itself, runRoute
// lets the visibility block work it out first. Both return whether the blocks succeeded, which
// says nothing about access; that is read from "permission" and "result" afterwards.
class StoreScanStatusIT : public ResultQueryIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("storescanstatus_it"), QStringLiteral("query-core")); }

    // Runs the block as the caller of the key (its API key handed over as
    // "session_id", as the result routes do; a cookie session for
    // COOKIE_SESSION) at the level, about the input, with the variables set.
    bool run(const QString& type, const QString& caller, const QString& input, int level,
             const QVariantMap& variables = {}, const QVariantMap& query = {}, QVariantMap options = {})
    {
        // The request comes first because the variables and the level below are put into its
        // context.
        newRequest(caller, input, options, query);
        for (auto it = variables.cbegin(); it != variables.cend(); ++it)
            context->insert(it.key(), it.value());
        // The level goes in as a variable, not as an option, because runQuery hands the block the
        // reference "&level". In runRoute the same variable is the output of the visibility block.
        context->insert(QStringLiteral("level"), level);
        return runQuery(type, options);
    }

    // The query block on the current context, the level from "level".
    bool runQuery(const QString& type, QVariantMap options)
    {
        // These options are set on a copy and after the caller's own, so an entry of the same name
        // in the caller's map is replaced.
        options.insert(QStringLiteral("type"), type);
        options.insert(QStringLiteral("output"), QStringLiteral("result"));
        options.insert(QStringLiteral("level"), QStringLiteral("&level"));
        options.insert(QStringLiteral("session_id"), QStringLiteral("&rest.header.apikey"));
        return runBlock(QStringLiteral("StoreScanStatus"), options);
    }

    // The visibility block handing over its document, then the query block,
    // with the query values given to both, as the result routes run them.
    bool runRoute(const QString& type, const QString& caller, const QString& input, const QVariantMap& query)
    {
        // The output is named "level" because runQuery refers to that variable.
        QVariantMap visibility{{"type", type}, {"output", "level"}, {"store_scanrequest", true}};
        newRequest(caller, input, visibility, query);
        // When the visibility block fails, the query block does not run, so a false result can
        // come from either of the two.
        if (!runBlock(QStringLiteral("GetUserVisibility"), visibility))
            return false;
        // The query block gets its own options, each a reference into the request: a query value
        // "page_size" becomes the option text "&rest.query.page_size". The block then has to
        // resolve the value, unlike in run, where the options map goes to it directly.
        QVariantMap options;
        for (auto it = query.cbegin(); it != query.cend(); ++it)
            options.insert(it.key(), QString(QStringLiteral("&rest.query.") + it.key()));
        options.insert(QStringLiteral("input"), QStringLiteral("&rest.query.input"));
        return runQuery(type, options);
    }

    // "permission" as written; invalid when not written.
    QVariant permission() const { return variable(QStringLiteral("permission")); }
    // A missing "result" also reads as an empty map here, so a test that cares about the
    // difference has to ask has() too.
    QVariantMap result() const { return variable(QStringLiteral("result")).toMap(); }

    // Adds one engine's verdict to a request, with the lower-cased engine name as its id. The
    // texts are pasted between single quotes in the statement, so they must not contain one.
    static void engineResult(quint64 requestId, const QString& engine, Verdict verdict, const QString& threat)
    {
        sql(QStringLiteral("INSERT INTO scan.result (instance_id, request_id, engine_id, engine_name, verdict, "
                           "scan_description) VALUES (%1, %2, '%3', '%4', %5, '%6')")
                .arg(OWN)
                .arg(requestId)
                .arg(engine.toLower(), engine)
                .arg(int(verdict))
                .arg(threat));
    }
};

// Owning a file is not enough, as the caller also needs a fetch right: the roleless owner of
// "of-4" is refused. GRADED sees files of other owners, and a file without an owner is open to
// callers who count as nobody but not to a signed-in member.
TEST_F(StoreScanStatusIT, AResultIsShownToItsOwnerWithFetchAndToOthersOnlyWithFetchAnyone)
{
    insertRequest(1, QStringLiteral("of-3"), MEMBER_ID, 2, QStringLiteral("Open"));
    insertRequest(2, QStringLiteral("of-4"), ROLELESS_ID, 2, QStringLiteral("Open"));
    insertRequest(3, QStringLiteral("of-5"), COOKIE_ID, 2, QStringLiteral("Open"));
    insertRequest(4, QStringLiteral("of-nobody"), 0, 2, QStringLiteral("Open"));
    // Owners past the signed 32-bit range are users like any other.
    insertRequest(5, QStringLiteral("of-2147483648"), 2147483648u, 2, QStringLiteral("Open"));
    // Read as signed 32-bit numbers, the owners 2147483648 and 4294967295 would become -2147483648
    // and -1. If such an owner were then taken for "no owner", the rows below with NOBODY would be
    // allowed instead of refused.
    insertRequest(6, QStringLiteral("of-4294967295"), 4294967295u, 2, QStringLiteral("Open"));
    // A key that belongs to no user is treated like no key at all: it is refused for "of-3" and
    // allowed for "of-nobody". MISCASED differs, being refused for both.
    const QString unknownKey = QStringLiteral("ff");
    struct Case
    {
        const char* item;
        QString caller;
        bool allowed;
    };
    const Case cases[] = {
        {"of-3", NOBODY, REFUSED},
        {"of-3", unknownKey, REFUSED},
        {"of-3", MEMBER, ALLOWED},
        {"of-3", GRADED, ALLOWED},
        {"of-3", COOKIE_SESSION, REFUSED},
        {"of-3", MISCASED, REFUSED},
        {"of-4", ROLELESS, REFUSED},
        {"of-5", COOKIE_SESSION, ALLOWED},
        {"of-nobody", NOBODY, ALLOWED},
        {"of-nobody", unknownKey, ALLOWED},
        {"of-nobody", GRADED, ALLOWED},
        {"of-nobody", MEMBER, REFUSED},
        {"of-nobody", MISCASED, REFUSED},
        {"of-2147483648", NOBODY, REFUSED},
        {"of-2147483648", MEMBER, REFUSED},
        {"of-2147483648", GRADED, ALLOWED},
        {"of-4294967295", NOBODY, REFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.item << " asked by " << c.caller.toStdString());
        // The block must succeed for refused callers too, since a refusal is an answer and not a
        // failure.
        ASSERT_TRUE(run(QStringLiteral("DataId"), c.caller, QString::fromLatin1(c.item), 3));
        EXPECT_EQ(permission(), QVariant(c.allowed));
        // A refusal must leave "result" unwritten, not merely empty, so that nothing hints at the
        // file.
        EXPECT_EQ(has(QStringLiteral("result")), c.allowed);
        if (c.allowed) {
            EXPECT_EQ(result().value(QStringLiteral("data_id")), QVariant(QString::fromLatin1(c.item)));
        }
    }
}

// Level 1 gives the file and process information, level 2 adds the scan results and level 3 the
// vulnerability information. Level 0 and a negative level give an empty document, still with
// "permission" true.
TEST_F(StoreScanStatusIT, TheLevelCutsTheDocumentAndLevelZeroLeavesItEmpty)
{
    // Owner 0 makes the file readable without a session, so the level is the one thing that varies
    // between the cases.
    insertRequest(1, QStringLiteral("file"), 0, 2, QStringLiteral("Open"));
    engineResult(1, QStringLiteral("Alpha"), Verdict::NoThreatDetected, QString());
    struct Case
    {
        int level;
        QStringList present;
        QStringList absent;
    };
    const Case cases[] = {
        {0, {}, {"data_id", "file_info", "scan_results"}},
        {-1, {}, {"data_id"}},
        {1, {"data_id", "file_info", "process_info"}, {"scan_results"}},
        {2, {"data_id", "file_info", "scan_results"}, {"vulnerability_info"}},
        {3, {"data_id", "scan_results", "vulnerability_info"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        ASSERT_TRUE(run(QStringLiteral("DataId"), NOBODY, QStringLiteral("file"), c.level));
        EXPECT_EQ(permission(), QVariant(true));
        // Checked before the content, because result() would give the same empty map if the block
        // had written nothing.
        ASSERT_TRUE(has(QStringLiteral("result")));
        if (c.present.isEmpty()) {
            EXPECT_EQ(result(), QVariantMap());
        }
        for (const QString& key : c.present)
            EXPECT_TRUE(result().contains(key)) << key.toStdString();
        for (const QString& key : c.absent)
            EXPECT_FALSE(result().contains(key)) << key.toStdString();
    }
    // At level 3 nothing may be cut, so the answer has to equal the document that documentOf
    // builds for the same data id. Comparing the JSON texts covers nested values as a client would
    // see them.
    ASSERT_TRUE(run(QStringLiteral("DataId"), NOBODY, QStringLiteral("file"), 3));
    EXPECT_EQ(tesk::mapToJson(result()),
              tesk::mapToJson(documentOf(QStringLiteral("file"), tesk::core::ScanLookUpType::DataId)));
}

// Each case runs twice, through the query block alone and through the visibility block that hands
// its document over, and both must give the same JSON. This keeps the two paths from drifting
// apart in how they read page values and "selfonly".
TEST_F(StoreScanStatusIT, PageAndSelfOnlyShapeTheDocumentBuiltHereOrHandedOverByTheVisibilityBlock)
{
    insertRequest(1, QStringLiteral("arch"), MEMBER_ID, 2, QStringLiteral("Open"), 'a');
    insertRequest(2, QStringLiteral("child-1"), MEMBER_ID, 2, QStringLiteral("Open"), 'b');
    insertRequest(3, QStringLiteral("child-2"), MEMBER_ID, 2, QStringLiteral("Open"), 'c');
    // The two children are marked as extracted and then linked to request 1, which gives the
    // archive exactly two files to page through.
    sql(QStringLiteral("UPDATE scan.file SET request_type = 'extracted' WHERE request_id IN (2, 3)"));
    linkToArchive(2, 1);
    linkToArchive(3, 1);
    struct Case
    {
        const char* what;
        QVariantMap query;
        // The page shown: its first index, size and files; -1: no page.
        qint64 first;
        // The size is the one reported, not the number of files shown: size 10 from index 1 still
        // reports 10 but lists the one remaining file of two.
        qint64 size;
        int files;
    };
    // A missing size and a size of 0 both become 50. A first index of 2 lies past the two files,
    // so the list is left out entirely. "selfonly" takes effect for "TRUE" and "1", while "yes"
    // and "0" leave the files in.
    const Case cases[] = {
        {"no page values", {}, 0, 50, 2},
        {"page size 0", {{"page_size", "0"}}, 0, 50, 2},
        {"values as texts", {{"page_size", "10"}, {"first_index", "1"}}, 1, 10, 1},
        {"values as numbers", {{"page_size", 1}, {"first_index", 0}}, 0, 1, 1},
        {"past the end", {{"first_index", "2"}}, -1, -1, 0},
        {"selfonly TRUE", {{"selfonly", "TRUE"}}, -1, -1, 0},
        {"selfonly 1", {{"selfonly", "1"}}, -1, -1, 0},
        {"selfonly yes", {{"selfonly", "yes"}}, 0, 50, 2},
        {"selfonly 0", {{"selfonly", "0"}}, 0, 50, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(run(QStringLiteral("DataId"), MEMBER, QStringLiteral("arch"), 3, {}, c.query));
        ASSERT_EQ(permission(), QVariant(true));
        const QVariantMap alone = result();
        const QVariantMap page = alone.value(QStringLiteral("extracted_files")).toMap();
        // Without a page the key itself must be absent; an empty "extracted_files" would not do.
        if (c.first < 0) {
            EXPECT_FALSE(alone.contains(QStringLiteral("extracted_files")));
        } else {
            EXPECT_EQ(page.value(QStringLiteral("first_index")).toLongLong(), c.first);
            EXPECT_EQ(page.value(QStringLiteral("page_size")).toLongLong(), c.size);
            EXPECT_EQ(page.value(QStringLiteral("files_in_archive")).toList().size(), c.files);
        }

        ASSERT_TRUE(runRoute(QStringLiteral("DataId"), MEMBER, QStringLiteral("arch"), c.query));
        EXPECT_EQ(permission(), QVariant(true));
        EXPECT_EQ(tesk::mapToJson(result()), tesk::mapToJson(alone));
    }
}

// The handed document replaces the lookup but not the access check, which goes by the document's
// "userId". Without that entry the document counts as ownerless: open to nobody and to GRADED,
// closed to a signed-in member.
TEST_F(StoreScanStatusIT, AHandedOverDocumentStandsForTheDatabaseAndKeepsItsOwnersCheck)
{
    const QVariantMap document{{"data_id", "handed"}, {"scan_results", QVariantMap{{"scan_all_result_i", 0}}}};
    struct Case
    {
        const char* what;
        QVariant owner; // invalid: no "userId"
        QString caller;
        bool allowed;
    };
    // In the last row the owner needs more than a signed 32-bit number holds. It must still count
    // as an owner, or the caller without a session would be let in.
    const Case cases[] = {
        {"the owner", MEMBER_ID, MEMBER, ALLOWED},
        {"anyone's fetch", MEMBER_ID, GRADED, ALLOWED},
        {"no session", MEMBER_ID, NOBODY, REFUSED},
        {"another without anyone", MEMBER_ID, COOKIE_SESSION, REFUSED},
        {"no owner, no session", {}, NOBODY, ALLOWED},
        {"no owner, signed in", {}, MEMBER, REFUSED},
        {"no owner, anyone's fetch", {}, GRADED, ALLOWED},
        {"owner 2147483648 as a wide number", qint64(2147483648), NOBODY, REFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QVariantMap handed = document;
        if (c.owner.isValid())
            handed.insert(QStringLiteral("userId"), c.owner);
        // Nothing in the database has that data id: only the handed document can answer.
        ASSERT_TRUE(run(QStringLiteral("DataId"), c.caller, QStringLiteral("handed"), 3,
                        {{"_cached_scan_request", handed}}));
        EXPECT_EQ(permission(), QVariant(c.allowed));
        if (c.allowed) {
            // The comparison is with the document before "userId" was added, so the block must
            // take the owner out of what it shows.
            EXPECT_EQ(result(), document);
        } else {
            EXPECT_FALSE(has(QStringLiteral("result")));
        }
    }
}

// The lookup goes from the scan database to the quarantine and ends in "Not Found". The owner's
// check applies to a quarantine record as it does to a scan result, while an item found nowhere is
// answered as allowed for whoever asks.
TEST_F(StoreScanStatusIT, AnUnknownDataIdFallsToItsQuarantineRecordUnderTheOwnersCheckElseNotFound)
{
    insertQuarantined(QStringLiteral("quarantined"), MEMBER_ID, 2,
                      QStringLiteral(R"({"data_id": "quarantined", "file_info": {"sha256": "x"},
                                         "scan_results": {"scan_all_result_i": 1}})"));
    // This record has no owner, so NOBODY passes the check and the text that is not JSON is what
    // decides the answer: an empty document, not a failure.
    insertQuarantined(QStringLiteral("unreadable"), 0, -1, QStringLiteral("not json"));
    const QVariantMap whole{{"data_id", "quarantined"},
                            {"file_info", QVariantMap{{"sha256", "x"}}},
                            {"scan_results", QVariantMap{{"scan_all_result_i", 1}}}};
    struct Case
    {
        const char* item;
        QString caller;
        int level;
        bool allowed;
        QVariantMap shown;
    };
    // Level 1 drops "scan_results" from the record and shows "process_info" and "metadata" as null
    // although the record has neither. The "Not Found" answer is not cut by the level: "nowhere"
    // gets it at level 0 as well as at level 3.
    const Case cases[] = {
        {"quarantined", MEMBER, 3, ALLOWED, whole},
        {"quarantined", GRADED, 3, ALLOWED, whole},
        {"quarantined", NOBODY, 3, REFUSED, {}},
        {"quarantined", COOKIE_SESSION, 3, REFUSED, {}},
        {"quarantined", MEMBER, 1,
         ALLOWED,
         {{"data_id", "quarantined"}, {"file_info", QVariantMap{{"sha256", "x"}}}, {"process_info", QVariant()},
          {"metadata", QVariant()}}},
        {"unreadable", NOBODY, 3, ALLOWED, {}},
        {"nowhere", NOBODY, 3, ALLOWED, {{"nowhere", "Not Found"}}},
        {"nowhere", MEMBER, 0, ALLOWED, {{"nowhere", "Not Found"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.item << " asked by " << c.caller.toStdString() << " at " << c.level);
        ASSERT_TRUE(run(QStringLiteral("DataId"), c.caller, QString::fromLatin1(c.item), c.level));
        EXPECT_EQ(permission(), QVariant(c.allowed));
        if (c.allowed) {
            EXPECT_EQ(tesk::mapToJson(result()), tesk::mapToJson(c.shown));
        } else {
            EXPECT_FALSE(has(QStringLiteral("result")));
        }
    }
}

// A hash lookup can be narrowed by a rule name from the query and by the variable "timeLimiter". A
// file that falls outside either is answered like an unknown one, with "permission" true and "Not
// Found".
TEST_F(StoreScanStatusIT, AHashFindsAFinishedFileWithinTheRuleAndTheTimeLimit)
{
    insertRequest(1, QStringLiteral("hashed"), 0, 1, QStringLiteral("Graded"), 'a', 2);
    // The limit is given in milliseconds since the epoch. The file was uploaded earlier than one
    // hour ago, so this limit shuts it out, while a limit of 0 means no limit.
    const qint64 hourAgo = QDateTime::currentMSecsSinceEpoch() - HOUR;
    struct Case
    {
        const char* what;
        QString type;
        QString input;
        QVariantMap variables;
        QVariantMap query;
        bool found;
    };
    // Upper case is accepted in the hash but the type is matched exactly: "hash" does not search
    // by hash. A rule name that does not exist finds nothing instead of lifting the restriction.
    const Case cases[] = {
        {"by MD5", "Hash", md5Of('a'), {}, {}, true},
        {"by SHA-1", "Hash", sha1Of('a'), {}, {}, true},
        {"by SHA-256", "Hash", sha256Of('a'), {}, {}, true},
        {"in upper case", "Hash", sha256Of('a').toUpper(), {}, {}, true},
        {"the type in lower case", "hash", md5Of('a'), {}, {}, false},
        {"an unknown hash", "Hash", md5Of('b'), {}, {}, false},
        {"under its rule", "Hash", md5Of('a'), {}, {{"rule", "Graded"}}, true},
        {"under another rule", "Hash", md5Of('a'), {}, {{"rule", "Open"}}, false},
        {"under a rule nobody has", "Hash", md5Of('a'), {}, {{"rule", "No such rule"}}, false},
        {"uploaded before the limit", "Hash", md5Of('a'), {{"timeLimiter", quint64(hourAgo)}}, {}, false},
        {"no limit", "Hash", md5Of('a'), {{"timeLimiter", quint64(0)}}, {}, true},
        {"a hash is no data id", "DataId", md5Of('a'), {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(run(c.type, NOBODY, c.input, 3, c.variables, c.query));
        EXPECT_EQ(permission(), QVariant(true));
        if (c.found) {
            EXPECT_EQ(result().value(QStringLiteral("data_id")), QVariant(QStringLiteral("hashed")));
        } else {
            // The key of the answer is the input as the caller sent it.
            EXPECT_EQ(result(), (QVariantMap{{c.input, "Not Found"}}));
        }
    }
}

// Four lookups run under one log capture: a hash that is found, a data id, a refused hash and an
// unknown hash. The counts of messages 2884 and 2885 then show which of them were logged.
TEST_F(StoreScanStatusIT, AHashLookupLogsItsOutcomeAndTheSessionIdNeverShows)
{
    testsupport::LogCapture log;
    // The engines are chosen to tell the logged fields apart: three verdicts count as a threat and
    // one does not, Alpha detects without naming a threat, and Delta has a description without
    // detecting anything.
    insertRequest(1, QStringLiteral("detected"), MEMBER_ID, 1, QStringLiteral("Graded"), 'e');
    engineResult(1, QStringLiteral("Alpha"), Verdict::Infected, QString());
    engineResult(1, QStringLiteral("Beta"), Verdict::Suspicious, QStringLiteral("Trojan.X"));
    engineResult(1, QStringLiteral("Delta"), Verdict::NoThreatDetected, QStringLiteral("not a threat"));
    engineResult(1, QStringLiteral("Gamma"), Verdict::PotentiallyUnwanted, QStringLiteral("PUA.Y"));
    sql(QStringLiteral("UPDATE scan.file SET verdict = 1 WHERE request_id = 1"));

    ASSERT_TRUE(run(QStringLiteral("Hash"), MEMBER, sha256Of('e'), 3, {{"source", "192.0.2.7"}}));
    ASSERT_EQ(permission(), QVariant(true));
    // The start time is not known beforehand, so it is taken from the answer and expected again as
    // "result_timestamp" in the log line.
    const QString timestamp =
        result().value(QStringLiteral("scan_results")).toMap().value(QStringLiteral("start_time")).toString();
    // A data id lookup and a refused caller log no such line.
    ASSERT_TRUE(run(QStringLiteral("DataId"), MEMBER, QStringLiteral("detected"), 3));
    ASSERT_TRUE(run(QStringLiteral("Hash"), NOBODY, sha256Of('e'), 3));
    ASSERT_EQ(permission(), QVariant(false));
    ASSERT_TRUE(run(QStringLiteral("Hash"), NOBODY, sha256Of('f'), 3, {{"source", "192.0.2.8"}}));

    // The lines are collected once after all four runs, so that a stray line from any of them
    // would show up in the counts below.
    const QList<QString> lines = log.sync();
    const QList<QString> available = testsupport::linesOf(lines, 2884);
    // Exactly one line means that neither the data id lookup nor the refused caller wrote this
    // message.
    ASSERT_EQ(available.size(), 1);
    EXPECT_TRUE(available.first().startsWith(QLatin1String("[DEBUG "))) << available.first().toStdString();
    // The workflow id is not known here, so the line is matched in two pieces, up to the opening
    // quote of the id and from its closing quote to the end.
    const QString expected =
        QStringLiteral("(core.workflow) Hash request processed, scan result available, user='member', workflow_id='");
    EXPECT_TRUE(available.first().contains(expected)) << available.first().toStdString();
    // Alpha, Beta and Gamma give the threat count of 3 out of 4 results. The threat name is
    // "Trojan.X", from Beta, because Alpha's is empty; Gamma's "PUA.Y" and Delta's "not a threat"
    // do not appear. The hash asked for is the SHA-256 itself, so %1 fills both fields.
    const QString parameters =
        QStringLiteral("', requested_hash='%1', sha256sum='%1', overallResult='Infected', threatFoundCount='3', "
                       "totalResultCount='4', threatDetectedBy='Alpha,Beta,Gamma', threatName='Trojan.X', "
                       "ruleName='Graded', result_timestamp='%2', source='192.0.2.7' [msgid: 2884]")
            .arg(sha256Of('e'), timestamp);
    EXPECT_TRUE(available.first().endsWith(parameters)) << available.first().toStdString();

    // The unknown hash was asked for without a session, which the log gives as user '#'.
    const QList<QString> missing = testsupport::linesOf(lines, 2885);
    ASSERT_EQ(missing.size(), 1);
    EXPECT_TRUE(missing.first().contains(QStringLiteral("Hash request processed, scan result not available, "
                                                        "user='#', workflow_id='")))
        << missing.first().toStdString();
    EXPECT_TRUE(missing.first().endsWith(
        QStringLiteral("', requested_hash='%1', source='192.0.2.8' [msgid: 2885]").arg(sha256Of('f'))))
        << missing.first().toStdString();

    // The key handed over as "session_id" is logged masked.
    EXPECT_EQ(testsupport::linesGivingAway(lines, {QStringLiteral("apikey: ") + MEMBER,
                                                   QStringLiteral("value='") + MEMBER + QLatin1Char('\'')}),
              QList<QString>());
    // Finding no leaked key would also hold if the option were never logged, so at least one line
    // must show "session_id" with its value masked.
    bool masked = false;
    for (const QString& line : testsupport::linesOf(lines, 2648))
        masked = masked || line.contains(QLatin1String("name='session_id', value='***'"));
    EXPECT_TRUE(masked);
}

// The registry starts empty and gains one service at a time. Each failing run is followed by the
// addition of what it lacked, and the order matters: the user manager is needed before the scan
// database, and the quarantine only once the database has no match.
TEST_F(StoreScanStatusIT, AServiceTheAnswerNeedsThatIsMissingFailsTheBlockInsteadOfAnswering)
{
    insertRequest(1, QStringLiteral("known"), MEMBER_ID, 2, QStringLiteral("Open"));
    tesk::ServiceRegistry partial;
    services = &partial;
    // No user manager: a presented session cannot be told from nobody.
    EXPECT_FALSE(run(QStringLiteral("DataId"), MEMBER, QStringLiteral("known"), 3));
    partial.add<tesk::rest::UserManager>(&callers.userManager);
    // No scan database, then no rule store for a rule's name, then no
    // quarantine for what the database does not know.
    EXPECT_FALSE(run(QStringLiteral("DataId"), MEMBER, QStringLiteral("known"), 3));
    partial.add(db.get());
    // A data id that the database knows is answered without the rule store and the quarantine, so
    // a service counts as missing only when the answer needs it.
    EXPECT_TRUE(run(QStringLiteral("DataId"), MEMBER, QStringLiteral("known"), 3));
    // The rule "Open" in the query is a name that has to be looked up in the rule store, which is
    // not registered yet.
    EXPECT_FALSE(run(QStringLiteral("Hash"), MEMBER, md5Of('0'), 3, {}, {{"rule", "Open"}}));
    partial.add<tesk::rest::ConfigDb>(&callers.store);
    EXPECT_FALSE(run(QStringLiteral("DataId"), MEMBER, QStringLiteral("unknown"), 3));
    // The failed lookup must not leave a verdict on access behind: without the quarantine it is
    // not known whether a record exists and who owns it.
    EXPECT_FALSE(has(QStringLiteral("permission")));
    partial.add(quarantine.get());
    EXPECT_TRUE(run(QStringLiteral("DataId"), MEMBER, QStringLiteral("unknown"), 3));
    // With the quarantine present the same question gets its regular answer, so the failure before
    // came from the missing service alone.
    EXPECT_EQ(result(), (QVariantMap{{"unknown", "Not Found"}}));
}

// Both a text that is no number and a negative number are rejected for either option. The file
// exists and belongs to the caller, so nothing but the bad value can stop the answer.
TEST_F(StoreScanStatusIT, ABadPageValueIs400AndNothingIsWritten)
{
    insertRequest(1, QStringLiteral("known"), MEMBER_ID, 2, QStringLiteral("Open"));
    for (const char* option : {"page_size", "first_index"}) {
        for (const char* bad : {"abc", "-1"}) {
            SCOPED_TRACE(testing::Message() << option << " " << bad);
            // The block itself has to fail here, unlike for a refused caller, where it succeeds
            // with "permission" false.
            EXPECT_FALSE(run(QStringLiteral("DataId"), MEMBER, QStringLiteral("known"), 3, {}, {{option, bad}}));
            EXPECT_EQ(variable(QStringLiteral("_errorCode")), QVariant(400));
            EXPECT_EQ(variable(QStringLiteral("_errorMsgString")),
                      QVariant(QStringLiteral("Invalid value type for option '%1'").arg(QLatin1String(option))));
            // With neither variable written, a route cannot mistake the bad request for a refusal
            // or for an empty result.
            EXPECT_FALSE(has(QStringLiteral("permission")));
            EXPECT_FALSE(has(QStringLiteral("result")));
        }
    }
}

} // namespace

} // namespace storescanstatusblock_it
