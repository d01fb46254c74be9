/*
 * Writes rows into scan.file, scan.batch and scan.result with plain SQL, reads them back and
 * checks that fillFile(), fillBatch() and fillResult() put the columns into the right fields. File
 * and batch rows are read through the commands scan.getFile and scan.getBatch of the database
 * module; result rows are written with the arguments from scanResultArguments() and read with a
 * SELECT of the test's own. The tests share one DbPrivate, created once the module has started and
 * deleted before the base suite is torn down. Nothing empties the tables between tests, so tests
 * either use request ids of their own or let the database assign them.
 */
#include "core/scandb/scandb_p.h"

#include "scantestsupport.h"

#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"

#include <QtSql/QSqlRecord>

#include <gtest/gtest.h>

using tesk::Verdict;
using tesk::core::ScanResult;
using tesk::sql::DbPrivate;
using namespace tesk::core::scanrows;

namespace {

// The columns both scan.file and scan.batch have, and the values expectHead() checks.
const QString HEAD_COLUMNS = QStringLiteral("user_agent, data_id, upload_timestamp, start_time, duration, verdict, "
                                            "blocked, blocked_reason, source, rule_id, rule, user_id");
// Numbers in the values repeat the zero-based place of the column in the row that is read back:
// 1700000000004 is column 4, 6006 column 6, 'rule twelve' column 12. Two swapped columns therefore
// show up as a wrong value. 4000000011 and 4000000013 lie above 2147483647, so a read through a
// signed 32-bit integer would fail, and blocked is false because a fresh row reads as true.
const QString HEAD_VALUES = QStringLiteral("'curl/8', '0123456789abcdef0123456789abcdef', 1700000000004, "
                                           "1700000000005, 6006, 1003, false, '[1,8]', '10.0.0.10', 4000000011, "
                                           "'rule twelve', 4000000013");

// An instance id beyond 8 bits: 300 cut to its low byte would be 44.
constexpr qint16 INSTANCE = 300;

// The real database module on a database of its own, with instance 300
// registered beside the module's own.
class ScanRowsIT : public testsupport::DbpgSuite<ScanRowsIT>
{
public:
    static constexpr const char* database = "scanrows_it";
    static constexpr const char* instance = "scanrows-core";
    static constexpr bool requireCluster = true;

    // Instance 300 is registered first, because the file and batch tests expect its name,
    // 'instance-300', in the rows they read back. The DbPrivate made here then serves the whole
    // suite.
    static void startedDbpg()
    {
        testsupport::runSql(setup, QStringLiteral("INSERT INTO register.instance (instance_id, instance_name) "
                                                  "VALUES (300, 'instance-300')"));
        db = new DbPrivate(QStringLiteral("scan"), 39);
        db->init(manager);
    }

protected:
    // Hides the base's function of the same name and so has to call it itself. That call comes
    // last: db was initialised with the manager inherited from the base, so it must be gone before
    // the base ends its part.
    static void TearDownTestSuite()
    {
        delete db;
        db = nullptr;
        DbpgSuite::TearDownTestSuite();
    }

    // The rows a command answered; fails the test when it failed.
    static QVariantList rowsOf(const QString& command, QVariantList arguments)
    {
        // A failed command does not stop the test here. The result then need not hold a list, and
        // toList() gives an empty one, which looks just like a command that found no rows; the
        // expectation is what tells the two apart.
        QVariant result;
        QString error;
        EXPECT_TRUE(db->invoke(command, QVariant(std::move(arguments)), result, error)) << error.toStdString();
        return result.toList();
    }

    // The one row a whole-request read answers for a request of instance 300.
    static QVariantList onlyRow(const QString& command, const QVariant& requestId, int columns)
    {
        // The request id alone does not name a row; the instance id goes with it as the second
        // argument.
        const QVariantList rows = rowsOf(command, {requestId, INSTANCE});
        EXPECT_EQ(rows.size(), 1) << command.toStdString();
        // value(0) gives an invalid QVariant when there is no row, which becomes an empty list. A
        // missing row thus ends in failed expectations and not in an access past the end.
        const QVariantList row = rows.value(0).toList();
        EXPECT_EQ(row.size(), columns) << command.toStdString();
        return row;
    }

    // Columns 2 to 13, which file and batch rows share, as seeded by HEAD_VALUES.
    static void expectHead(const tesk::core::ScanRequest& request)
    {
        EXPECT_EQ(request.userAgent, QStringLiteral("curl/8"));
        EXPECT_EQ(request.dataId, QStringLiteral("0123456789abcdef0123456789abcdef"));
        EXPECT_EQ(request.uploadTimestamp, 1700000000004u);
        EXPECT_EQ(request.startTime, 1700000000005u);
        EXPECT_EQ(request.duration, 6006);
        EXPECT_EQ(request.verdict, Verdict::Sanitized);
        EXPECT_FALSE(request.blocked);
        // The column holds the JSON text [1,8], where 1 is Infected and 8 is Blacklisted. As a
        // set, the order of the numbers does not matter.
        EXPECT_EQ(request.blockedReason, (QSet<Verdict>{Verdict::Infected, Verdict::Blacklisted}));
        EXPECT_EQ(request.source, QStringLiteral("10.0.0.10"));
        EXPECT_EQ(request.ruleId, 4000000011u);
        EXPECT_EQ(request.rule, QStringLiteral("rule twelve"));
        EXPECT_EQ(request.userId, 4000000013u);
    }

    // Runs a statement with bound values on the test database; the first row.
    static QVariantList query(const QString& sql, const QVariantList& values)
    {
        // Qt keeps connections in a global table by name, so a fixed name works here because each
        // call removes its connection again before it returns.
        const QString name = QStringLiteral("scanrows-it");
        QVariantList row;
        {
            // The connection and the statement live in this inner block so that both are destroyed
            // before removeDatabase() below; Qt warns and leaves the connection's queries unusable
            // if it is removed while still in use.
            QSqlDatabase connection = testsupport::openSqlConnection(setup, name);
            QSqlQuery statement(connection);
            EXPECT_TRUE(statement.prepare(sql)) << statement.lastError().text().toStdString();
            for (const QVariant& value : values)
                statement.addBindValue(value);
            EXPECT_TRUE(statement.exec()) << statement.lastError().text().toStdString();
            // Later rows are ignored. A statement that failed or answered nothing leaves the list
            // empty, which is why callers assert the size before they take first().
            if (statement.next()) {
                for (int i = 0; i < statement.record().count(); ++i)
                    row.append(statement.value(i));
            }
        }
        QSqlDatabase::removeDatabase(name);
        return row;
    }

    // Owned by the suite: set in startedDbpg(), deleted in TearDownTestSuite() and shared by the
    // tests in between.
    static inline DbPrivate* db = nullptr;
};

} // namespace

// Sets nearly all columns by hand and compares the fields one by one, so that a shift in the
// column order of scan.getFile or in the indexes of fillFile() cannot pass unseen.
TEST_F(ScanRowsIT, AFileRowReadsBackColumnForColumn)
{
    // Both placeholders are filled by a single arg() call, which replaces them in one pass. The
    // column list and the VALUES list have to stay in the same order, with filetype_details and
    // request_type ahead of the shared head in both. As in the head, numbers name the place in the
    // row read back: 'CN=50' belongs to signer_infos, column 50.
    testsupport::runSql(setup, QStringLiteral(
        "INSERT INTO scan.file (request_id, instance_id, filetype_details, request_type, %1, "
        "md5, sha1, sha256, display_name, size, workflow, scan_duration, action_ran, action_failed, "
        "extraction_details, vulnerability_details, sanitized_details, dlp_details, yara_details, metadata, "
        "is_skip_hash, av_engine_count, worst_request_id, extracted_num, total_extracted_num, callback_url, "
        "callback_status, callback_retry, sanitized_callback_url, sanitized_callback_status, "
        "sanitized_callback_retry, download_url, download_status, download_error, cloud_details, "
        "current_av_verdict, receive_data_timestamp, hash_time, signer_infos, engine_stat) VALUES ("
        "9000000001, 300, '{\"type\":\"PDF\"}', 'extracted', %2, "
        "'md5-14', 'sha1-15', 'sha256-16', 'name 17.pdf', 5000000018, 'workflow 19', 2020, "
        "'Quarantine | Sanitize', 'Copy', '{\"c\":24}', '{\"c\":25}', '{\"c\":26}', '{\"c\":27}', '{\"c\":28}', "
        "'{\"c\":29}', true, 31, 9000000032, 33, 34, 'https://hook.example/35', 4000000036, 37, "
        "'https://hook.example/38', 39, 40, 'https://files.example/41', 42, 'error 43', '{\"c\":44}', "
        "1002, 1700000000048, 49, '[{\"subject\":\"CN=50\"}]', '{\"engine\":{\"count\":51}}')")
        .arg(HEAD_COLUMNS, HEAD_VALUES));

    // The request id is beyond 32 bits, and 52 is the full width of a file row. The parent's data
    // id is no column of that row; it reaches the request through the second parameter of
    // fillFile().
    const auto file = fillFile(onlyRow(QStringLiteral("scan.getFile"), qulonglong(9000000001), 52),
                               QStringLiteral("fedcba9876543210fedcba9876543210"));

    EXPECT_EQ(file->requestId, 9000000001u);
    EXPECT_EQ(file->requestType, QStringLiteral("extracted"));
    expectHead(*file);
    EXPECT_EQ(file->md5, QStringLiteral("md5-14"));
    EXPECT_EQ(file->sha1, QStringLiteral("sha1-15"));
    EXPECT_EQ(file->sha256, QStringLiteral("sha256-16"));
    EXPECT_EQ(file->displayName, QStringLiteral("name 17.pdf"));
    // 5000000018 does not fit into 32 bits: cut, it would read as 705032722.
    EXPECT_EQ(file->size, 5000000018u);
    EXPECT_EQ(file->workflow, QStringLiteral("workflow 19"));
    EXPECT_EQ(file->scanDuration, 2020);
    EXPECT_EQ(file->actionRan, QStringLiteral("Quarantine | Sanitize"));
    EXPECT_EQ(file->actionFailed, QStringLiteral("Copy"));
    // The details columns hold JSON but stay text in the request, character for character;
    // signerInfos and engineStat further down are parsed.
    EXPECT_EQ(file->filetypeDetails, QStringLiteral("{\"type\":\"PDF\"}"));
    EXPECT_EQ(file->extractionDetails, QStringLiteral("{\"c\":24}"));
    EXPECT_EQ(file->vulnerabilityDetails, QStringLiteral("{\"c\":25}"));
    EXPECT_EQ(file->sanitizedDetails, QStringLiteral("{\"c\":26}"));
    EXPECT_EQ(file->dlpDetails, QStringLiteral("{\"c\":27}"));
    EXPECT_EQ(file->yaraDetails, QStringLiteral("{\"c\":28}"));
    EXPECT_EQ(file->metadata, QStringLiteral("{\"c\":29}"));
    EXPECT_TRUE(file->isSkipHash);
    EXPECT_EQ(file->avEngineCount, 31u);
    EXPECT_EQ(file->worstRequestId, 9000000032u);
    EXPECT_EQ(file->extractedNum, 33);
    EXPECT_EQ(file->totalExtractedNum, 34u);
    EXPECT_EQ(file->callbackUrl, QStringLiteral("https://hook.example/35"));
    // Above the signed 32-bit maximum of 2147483647, so the value has to stay unsigned on its way.
    EXPECT_EQ(file->callbackStatus, 4000000036u);
    EXPECT_EQ(file->callbackRetry, 37u);
    EXPECT_EQ(file->sanitizedCallbackUrl, QStringLiteral("https://hook.example/38"));
    EXPECT_EQ(file->sanitizedCallbackStatus, 39u);
    EXPECT_EQ(file->sanitizedCallbackRetry, 40u);
    EXPECT_EQ(file->downloadUrl, QStringLiteral("https://files.example/41"));
    EXPECT_EQ(file->downloadStatus, 42);
    EXPECT_EQ(file->downloadError, QStringLiteral("error 43"));
    EXPECT_EQ(file->cloudDetails, QStringLiteral("{\"c\":44}"));
    EXPECT_EQ(file->instanceId, 300);
    // The insert gives just the id 300; the name has to come from the row in register.instance.
    EXPECT_EQ(file->instanceName, QStringLiteral("instance-300"));
    EXPECT_EQ(file->currentAvVerdict, Verdict::HasVulnerability);
    EXPECT_EQ(file->receiveDataTimestamp, 1700000000048);
    EXPECT_EQ(file->hashTime, 49);
    // The JSON array becomes a list with one map per signer, and engine_stat below becomes nested
    // maps.
    EXPECT_EQ(file->signerInfos, (QVariantList{QVariantMap{{QStringLiteral("subject"), QStringLiteral("CN=50")}}}));
    EXPECT_EQ(file->engineStat,
              (QVariantMap{{QStringLiteral("engine"), QVariantMap{{QStringLiteral("count"), 51}}}}));
    EXPECT_EQ(file->parentDataId, QStringLiteral("fedcba9876543210fedcba9876543210"));

    // The instance's low byte names nobody: the row is only found under its full id.
    EXPECT_EQ(rowsOf(QStringLiteral("scan.getFile"), {qulonglong(9000000001), qint16(INSTANCE & 0xff)}),
              QVariantList());
}

// Inserts nothing but the instance id, so that what is read back shows the defaults of the table
// together with the way fillFile() treats them.
TEST_F(ScanRowsIT, AFreshFileRowIsUnfinishedAndCountsItsChildrenLater)
{
    // RETURNING makes the insert answer a row, through which query() hands back the request id
    // that the database assigned.
    const QVariantList inserted = query(QStringLiteral("INSERT INTO scan.file (instance_id) VALUES (?) RETURNING request_id"),
                                        {INSTANCE});
    ASSERT_EQ(inserted.size(), 1);
    const auto file = fillFile(onlyRow(QStringLiteral("scan.getFile"), inserted.first(), 52), QString());
    // -1 marks a time that is not known yet, whereas 0 would be a valid measured time.
    EXPECT_EQ(file->duration, -1);
    EXPECT_EQ(file->scanDuration, -1);
    EXPECT_EQ(file->hashTime, -1);
    EXPECT_EQ(file->extractedNum, -1);
    EXPECT_EQ(file->verdict, Verdict::InProgress);
    EXPECT_EQ(file->currentAvVerdict, Verdict::InProgress);
    EXPECT_TRUE(file->blocked);
    // An empty JSON object as text, not an empty string.
    EXPECT_EQ(file->metadata, QStringLiteral("{}"));
    EXPECT_TRUE(file->blockedReason.isEmpty() && file->signerInfos.isEmpty() && file->engineStat.isEmpty());
}

// The batch counterpart of the file test, with the same head values and a narrower row of 23
// columns.
TEST_F(ScanRowsIT, ABatchRowReadsBackColumnForColumn)
{
    testsupport::runSql(setup, QStringLiteral(
        "INSERT INTO scan.batch (request_id, instance_id, %1, user_data, open, extracted_num, callback_url, "
        "callback_status, callback_retry, receive_data_timestamp) VALUES (9000000100, 300, %2, 'user data 14', "
        "false, 16, 'https://hook.example/17', 18, 19, 1700000000022)")
        .arg(HEAD_COLUMNS, HEAD_VALUES));

    const auto batch = fillBatch(onlyRow(QStringLiteral("scan.getBatch"), qulonglong(9000000100), 23));

    EXPECT_EQ(batch->requestId, 9000000100u);
    // The insert above sets no request type; a batch still has to read back as "batch".
    EXPECT_EQ(batch->requestType, QStringLiteral("batch"));
    expectHead(*batch);
    EXPECT_EQ(batch->userData, QStringLiteral("user data 14"));
    EXPECT_FALSE(batch->open);
    // No file is linked to this batch, so the 16 can come from nowhere but the stored column. The
    // next test stores no count and gets the number of links.
    EXPECT_EQ(batch->extractedNum, 16);
    EXPECT_EQ(batch->callbackUrl, QStringLiteral("https://hook.example/17"));
    EXPECT_EQ(batch->callbackStatus, 18u);
    EXPECT_EQ(batch->callbackRetry, 19u);
    EXPECT_EQ(batch->instanceId, 300);
    EXPECT_EQ(batch->instanceName, QStringLiteral("instance-300"));
    EXPECT_EQ(batch->receiveDataTimestamp, 1700000000022);
}

TEST_F(ScanRowsIT, AnOpenBatchCountsItsLinkedFiles)
{
    const QVariantList inserted = query(
        QStringLiteral("INSERT INTO scan.batch (instance_id) VALUES (?) RETURNING request_id"), {INSTANCE});
    ASSERT_EQ(inserted.size(), 1);
    // The id is bound twice below, once for each of the two links.
    const qlonglong batchId = inserted.first().toLongLong();
    // Files of two instances, one of them this batch's.
    query(QStringLiteral("INSERT INTO scan.batch_link VALUES (300, nextval('scan.request_id'), ?, ?), "
                         "(7, nextval('scan.request_id'), ?, ?) RETURNING 1"),
          {INSTANCE, batchId, INSTANCE, batchId});

    const auto batch = fillBatch(onlyRow(QStringLiteral("scan.getBatch"), batchId, 23));
    EXPECT_TRUE(batch->open);
    // Both links count, the file of instance 7 as well as the one of instance 300. No rows exist
    // in scan.file for the two ids, so the links alone decide the number.
    EXPECT_EQ(batch->extractedNum, 2);
    EXPECT_EQ(batch->verdict, Verdict::InProgress);
    EXPECT_EQ(batch->duration, -1);
}

// Sends a result through scanResultArguments(), the database and fillResult(), and pins what
// remains of a duration wider than 32 bits.
TEST_F(ScanRowsIT, AStoredResultReadsBackWithItsDurationCutTo32Bits)
{
    // The low 32 bits survive, taken as unsigned: 4294968530, which is 2^32 + 1234, comes back as
    // 1234, while 4294967295 still fits and must not turn into -1.
    const struct
    {
        qint64 scanDuration;
        qint64 readBack;
    } cases[] = {
        {1234, 1234},
        {(qint64(1) << 32) + 1234, 1234},
        {qint64(0xffffffff), qint64(0xffffffff)},
    };
    for (const auto& c : cases) {
        ScanResult written = testsupport::filledScanResult();
        written.requestId = 9000000001;
        written.verdict = Verdict::Sanitized;
        written.scanDuration = c.scanDuration;

        // The 13 arguments are bound by position, so their order has to match the column list of
        // the INSERT below, beginning with the instance id.
        const QVariantList arguments = scanResultArguments(INSTANCE, written);
        ASSERT_EQ(arguments.size(), 13);
        const QVariantList id = query(
            QStringLiteral("INSERT INTO scan.result (instance_id, request_id, engine_id, engine_name, engine_parameters, "
                           "engine_version, engine_db_version, engine_db_timestamp, scan_duration, verdict, "
                           "scan_description, location, wait_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                           "RETURNING result_id"),
            arguments);
        ASSERT_EQ(id.size(), 1);
        // fillResult() also reads by position. This list has 13 columns too, but starts with
        // result_id and leaves out instance_id, so it cannot be swapped with the list of the
        // INSERT.
        const QVariantList row = query(
            QStringLiteral("SELECT result_id, request_id, engine_id, engine_name, engine_parameters, engine_version, "
                           "engine_db_version, engine_db_timestamp, scan_duration, verdict, scan_description, location, "
                           "wait_time FROM scan.result WHERE result_id = ?"),
            id);
        const ScanResult read = fillResult(row);

        // The id comes from the database. The 77 that filledScanResult() sets is not among the
        // inserted columns and must not reappear.
        EXPECT_EQ(read.resultId, id.first().toULongLong());
        EXPECT_NE(read.resultId, 0u);
        EXPECT_EQ(read.scanDuration, c.readBack) << c.scanDuration;
        EXPECT_EQ(read.requestId, written.requestId);
        EXPECT_EQ(read.verdict, written.verdict);
        EXPECT_EQ(read.location, written.location);
        EXPECT_EQ(read.scanDescription, written.scanDescription);
        EXPECT_EQ(read.engineId, written.engineId);
        EXPECT_EQ(read.engineName, written.engineName);
        EXPECT_EQ(read.engineVersion, written.engineVersion);
        EXPECT_EQ(read.engineParameters, written.engineParameters);
        EXPECT_EQ(read.engineDbVersion, written.engineDbVersion);
        EXPECT_EQ(read.engineDbTimeStamp, written.engineDbTimeStamp);
        EXPECT_EQ(read.waitTime, written.waitTime);
    }
}
