/*
 * Checks the defaults of ScanRequest and the functions that turn rows and JSON texts into its
 * fields, without a database: rows are built in memory and single columns set by index. The main
 * concern is input that is short, null or malformed. A field can end up at the record's own
 * default, at the zero or empty value of its type, or at -1 for unfinished, and the tests pin
 * which of these applies to which field. File rows overwrite fields even when their columns are
 * absent, while batch rows leave file fields alone.
 */
#include "core/scandb/scandb_p.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

using tesk::Verdict;
using tesk::core::Origin;
using tesk::core::ScanDbPrivate;
using tesk::core::ScanRequest;
using namespace tesk::core::scanrows;

namespace {

// The JSON text fields a new request starts as "{}".
QList<const QString*> jsonTexts(const ScanRequest& request)
{
    // The pointers lead into the request passed in, so it has to outlive the list; a temporary
    // would leave them dangling.
    return {&request.filetypeDetails, &request.extractionDetails, &request.vulnerabilityDetails,
            &request.sanitizedDetails, &request.dlpDetails,        &request.yaraDetails,
            &request.metadata,         &request.cloudDetails};
}

QList<const QString*> plainTexts(const ScanRequest& request)
{
    // Texts that start out empty, in contrast to the JSON texts above. The same lifetime rule
    // holds for the pointers.
    return {&request.requestType,          &request.userAgent,           &request.dataId,
            &request.source,               &request.rule,                &request.md5,
            &request.sha1,                 &request.sha256,              &request.displayName,
            &request.workflow,             &request.actionRan,           &request.actionFailed,
            &request.userData,             &request.callbackUrl,         &request.sanitizedCallbackUrl,
            &request.latestProcessedName,  &request.parentDataId,        &request.downloadUrl,
            &request.downloadError,        &request.instanceName,        &request.fileId,
            &request.archiveRootDataId,    &request.archiveRootFileName, &request.parentArchiveDataId,
            &request.parentArchiveFileId,  &request.parentArchiveFileType};
}

QVariantList fileRowOf(int columns)
{
    // Batch tests use this as well, with 23 columns. The filler "x" is not a number and converts
    // to 0 where one is read, so a test sets the columns it checks by their index.
    QVariantList row;
    for (int i = 0; i < columns; ++i)
        row.append(QStringLiteral("x"));
    return row;
}

} // namespace

TEST(ScanRequestTest, ADefaultRequestIsInProgressBlockedAndOpen)
{
    // Default-constructed, with no row involved. A request counts as blocked and in progress until
    // a result says otherwise.
    const ScanRequest request;
    EXPECT_EQ(request.verdict, Verdict::InProgress);
    EXPECT_EQ(request.currentAvVerdict, Verdict::InProgress);
    EXPECT_TRUE(request.blocked);
    EXPECT_TRUE(request.open);
    EXPECT_EQ(request.hashTime, -1);
    EXPECT_EQ(request.duration, -1);
    EXPECT_EQ(request.scanDuration, -1);
    EXPECT_TRUE(request.notSupportedSanitization);
    EXPECT_FALSE(request.encryptAfterSanitize);
    for (const QString* text : jsonTexts(request))
        EXPECT_EQ(*text, QStringLiteral("{}"));
    for (const QString* text : plainTexts(request))
        EXPECT_TRUE(text->isEmpty()) << text->toStdString();

    // The casts bring signed fields into one unsigned array. A field that wrongly started at -1
    // would become 18446744073709551615 and still fail the check for 0. extractedNum starts at 0
    // here, although a fresh file row from the database reads as -1.
    const quint64 zeros[] = {request.requestId,         quint64(request.receiveDataTimestamp),
                             request.uploadTimestamp,   request.startTime,
                             request.ruleId,            request.userId,
                             request.size,              request.callbackStatus,
                             request.callbackRetry,     request.sanitizedCallbackStatus,
                             request.sanitizedCallbackRetry, request.worstRequestId,
                             request.totalExtractedNum, quint64(request.extractedNum),
                             request.avEngineCount,     quint64(request.downloadProgress),
                             quint64(request.downloadedBytes), quint64(request.downloadStatus),
                             request.avScanTime,        request.currentSize,
                             request.estimateSize,      quint64(request.instanceId),
                             request.currentArchiveDepth, quint64(request.threatItems)};
    for (const quint64 zero : zeros)
        EXPECT_EQ(zero, 0u);
    EXPECT_FALSE(request.isSkipHash || request.isDistributeExtractedRequest || request.threatFound);
    EXPECT_TRUE(request.issues.isEmpty() && request.signerInfos.isEmpty());
    EXPECT_TRUE(request.engineStat.isEmpty() && request.request.isEmpty());
    EXPECT_TRUE(request.allowedResults.isEmpty() && request.blockedReason.isEmpty());
}

TEST(ScanRequestTest, OriginsAreNamedByTheirExactText)
{
    // Neither case nor white space is forgiven: "Batch" and "batch " are both Unknown, as are a
    // null text and a word outside the four names.
    const std::pair<QString, Origin> cases[] = {
        {QStringLiteral("rest"), Origin::Rest},
        {QStringLiteral("batch"), Origin::Batch},
        {QStringLiteral("extracted"), Origin::Extracted},
        {QStringLiteral("batched"), Origin::Batched},
        {QStringLiteral("Batch"), Origin::Unknown},
        {QStringLiteral("batch "), Origin::Unknown},
        {QString(), Origin::Unknown},
        {QStringLiteral("file"), Origin::Unknown},
    };
    for (const auto& [text, origin] : cases)
        EXPECT_EQ(int(ScanDbPrivate::stringToOrigin(text)), int(origin)) << text.toStdString();
}

TEST(ScanRowsTest, AMissingOrNullDurationReadsAsUnfinished)
{
    // The duration is column 6, so a row of six values ends just before it. Absent and SQL NULL
    // both mean unfinished and give -1, while a stored 0 is a finished request and has to stay 0.
    const struct
    {
        QVariantList row;
        qint64 duration;
    } cases[] = {
        {{7, QStringLiteral("rest"), QString(), QString(), 1, 2}, -1}, // column 6 absent
        {{7, QStringLiteral("rest"), QString(), QString(), 1, 2, QVariant()}, -1}, // SQL NULL
        {{7, QStringLiteral("rest"), QString(), QString(), 1, 2, 0}, 0},
        {{7, QStringLiteral("rest"), QString(), QString(), 1, 2, qlonglong(5000)}, 5000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fillFile(c.row, QString())->duration, c.duration) << c.row.size();
}

TEST(ScanRowsTest, AShortFileRowLeavesEmptyTextsNotTheDefaults)
{
    // Ten columns fill the indexes 0 to 9, so everything from source at index 10 onwards is
    // missing from the row.
    QVariantList row = fileRowOf(10);
    row[6] = qlonglong(40);
    row[7] = 1003;
    row[8] = false;
    row[9] = QStringLiteral("[8]");
    const auto request = fillFile(row, QStringLiteral("parent"));

    EXPECT_EQ(request->verdict, Verdict::Sanitized);
    EXPECT_EQ(request->duration, 40);
    EXPECT_FALSE(request->blocked);
    EXPECT_EQ(request->blockedReason, QSet<Verdict>{Verdict::Blacklisted});
    // fillFile() assigns these fields although the row has no such columns, so the JSON texts
    // among them lose the "{}" they are constructed with.
    for (const QString* text : {&request->source, &request->md5, &request->sha1, &request->sha256,
                                &request->filetypeDetails, &request->extractionDetails, &request->metadata,
                                &request->cloudDetails, &request->yaraDetails, &request->instanceName})
        EXPECT_EQ(*text, QString());
    // Absent columns are assigned too: 0, not the record's -1 ...
    EXPECT_EQ(request->hashTime, 0);
    // An absent number reads as 0, and 0 is the verdict NoThreatDetected, not the InProgress of a
    // new request.
    EXPECT_EQ(request->currentAvVerdict, Verdict::NoThreatDetected);
    // ... except the two unfinished-time columns.
    EXPECT_EQ(request->scanDuration, -1);
    EXPECT_TRUE(request->signerInfos.isEmpty());
    EXPECT_EQ(request->parentDataId, QStringLiteral("parent"));
}

TEST(ScanRowsTest, SignerInfosComeFromTheJsonArrayOfColumn50)
{
    const QVariantMap signer{{QStringLiteral("subject"), QStringLiteral("CN=Vendor")}};
    // Anything but a JSON array gives an empty list: a null or empty text, text that does not
    // parse, and also a single object, which is not wrapped into a list of one.
    const struct
    {
        QVariant column;
        QVariantList signers;
    } cases[] = {
        {QString(), {}},
        {QStringLiteral(R"([{"subject":"CN=Vendor"}])"), {signer}},
        {QStringLiteral(R"({"subject":"CN=Vendor"})"), {}},
        {QStringLiteral("not json"), {}},
        {QVariant(), {}},
    };
    for (const auto& c : cases) {
        // A full row of 52 columns, so that index 50 exists and can be replaced.
        QVariantList row = fileRowOf(52);
        row[50] = c.column;
        EXPECT_EQ(fillFile(row, QString())->signerInfos, c.signers) << c.column.toString().toStdString();
    }
}

TEST(ScanRowsTest, VerdictSetsTravelAsJsonArraysOfTheirNumbers)
{
    // Input that is no array yields an empty set and no error. Duplicates merge, so [1,1,8] has
    // two members. Numbers without a named verdict are kept, as 65535 shows, but wider ones lose
    // their upper bits: 65537 is 65536 + 1 and becomes 1.
    const struct
    {
        QString json;
        QSet<Verdict> verdicts;
    } toSet[] = {
        {QString(), {}},
        {QStringLiteral("not json"), {}},
        {QStringLiteral("{\"1\":1}"), {}},
        {QStringLiteral("[]"), {}},
        {QStringLiteral("[1,1,8]"), {Verdict::Infected, Verdict::Blacklisted}},
        {QStringLiteral("[1003,65535]"), {Verdict::Sanitized, Verdict(65535)}},
        {QStringLiteral("[65537]"), {Verdict(1)}}, // cut to 16 bits
    };
    for (const auto& c : toSet)
        EXPECT_EQ(jsonToVerdictSet(c.json), c.verdicts) << c.json.toStdString();

    EXPECT_EQ(verdictsSetToJson({}), QStringLiteral("[]"));
    EXPECT_EQ(verdictsSetToJson({Verdict::Sanitized}), QStringLiteral("[1003]"));
    // QSet has no defined order, so with several members the exact text cannot be compared. The
    // test checks that the text has no spaces and that reading it gives the same set back.
    const QSet<Verdict> several{Verdict::Infected, Verdict::Blacklisted, Verdict::Sanitized, Verdict::InProgress};
    const QString text = verdictsSetToJson(several);
    EXPECT_FALSE(text.contains(u' ')) << text.toStdString();
    EXPECT_EQ(jsonToVerdictSet(text), several);
}

TEST(ScanRowsTest, ABatchRowLeavesTheFileOnlyFieldsAtTheirDefaults)
{
    // 23 columns are the full width of a batch row. The indexes below are places in the batch
    // layout: 14 is user data here, while in a file row the same index is the md5.
    QVariantList row = fileRowOf(23);
    row[14] = QStringLiteral("user data");
    row[15] = false;
    row[16] = qlonglong(4);
    row[20] = 300;
    const auto batch = fillBatch(row);

    EXPECT_EQ(batch->userData, QStringLiteral("user data"));
    EXPECT_FALSE(batch->open);
    EXPECT_EQ(batch->extractedNum, 4);
    EXPECT_EQ(batch->instanceId, 300);
    // The reverse of the short file row: fillBatch() does not touch these fields, so they keep the
    // "{}" of a new request and not an empty text.
    for (const QString* text : jsonTexts(*batch))
        EXPECT_EQ(*text, QStringLiteral("{}"));
    // Also the record's default; fillFile() would have put 0 here for a row without the column.
    EXPECT_EQ(batch->hashTime, -1);
    EXPECT_EQ(batch->scanDuration, -1);
    EXPECT_EQ(batch->currentAvVerdict, Verdict::InProgress);
    EXPECT_TRUE(batch->md5.isEmpty() && batch->displayName.isEmpty() && batch->parentDataId.isEmpty());
    EXPECT_TRUE(batch->notSupportedSanitization);
}
