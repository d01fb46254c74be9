// The processing record of a finished file (FinalizeScanResultBlock::logResult).

#include "core/finalize/finalizescanresultblock.h"

#include "common/foundation/logtestsupport.h"
#include "support/qtprinters.h"

#include <QtCore/QDateTime>
#include <QtCore/QThread>

#include <gtest/gtest.h>

namespace processingrecord_test {

using tesk::Verdict;

// Calls logResult with chosen context variables and reads the log lines it writes: record 82 for
// each finished file and record 3695 for a blocked one that has a name. The log capture gathers
// lines for the whole test, so a test that logs more than once has to pick the last line of an id,
// while record insists on exactly one. The parameter helper then cuts single values out of a line,
// which lets a test check the few it is about.
class ProcessingRecord : public testing::Test
{
protected:
    // The one record of the id that logResult wrote; empty when there is not exactly one.
    QString record(quint64 id)
    {
        const QList<QString> lines = log.linesWithId(id);
        // This check does not stop the test, so the return below must not call first() on an empty
        // list. The empty string then makes parameter answer "<absent>".
        EXPECT_EQ(lines.size(), 1) << id;
        return lines.size() == 1 ? lines.first() : QString();
    }

    void logResult(bool blocked, Verdict verdict, const QSet<Verdict>& reasons)
    {
        // A new block is built for each call on the shared context, so a test changes the input by
        // assigning the context's variables.
        tesk::core::FinalizeScanResultBlock block(context);
        block.logResult(blocked, verdict, reasons);
    }

    // The value of a parameter in a record line; the values here hold no quote.
    static QString parameter(const QString& line, const QString& name)
    {
        // The leading comma and space keep a name from matching the tail of a longer one: "reason"
        // is not found inside "blocked_reason".
        const QString start = QStringLiteral(", %1='").arg(name);
        const qsizetype from = line.indexOf(start);
        // A missing parameter gives a marker of its own, so it cannot be mistaken for one that is
        // present but empty.
        if (from < 0)
            return QStringLiteral("<absent>");
        // For ", user='alice'" found at 0, the start text is 8 characters long, the value begins
        // at 8, the closing quote is at 13, and the 5 characters between them are "alice".
        const qsizetype valueFrom = from + start.size();
        return line.mid(valueFrom, line.indexOf(QLatin1Char('\''), valueFrom) - valueFrom);
    }

    testsupport::LogCapture log;
    tesk::workflow::WorkflowContext context;
};

TEST_F(ProcessingRecord, ProcessingFinishedCarriesItsTwentyOneParametersInOrder)
{
    context.m_variables = {
        {"user.name", "alice"},
        {"parent_archive_data_id", "archive-id"},
        {"data_id", "file-id"},
        {"rest.header.filename", "report.pdf"},
        {"file_info.file_size", 1234},
        {"file_info.description", "PDF document"},
        {"file_info.sha256", "abc123"},
        {"_threat_found_count", 2},
        {"_threat_items", 1},
        {"_total_result_count", 5},
        {"_engines_found_threat", "av1, av2"},
        {"_threat_name", "EICAR"},
        {"_yara_matched_rule", "rule1"},
        {"_workflow.rule_name", "File process"},
        {"source", "127.0.0.1"},
        {"engines-metadata", QVariantMap{{"av1", QVariantMap{{"v", 1}}}}},
    };
    logResult(true, Verdict::Infected, {Verdict::Infected});

    QString runId;
    // The expected workflow id is the current thread as QDebug prints it. logResult runs on this
    // same thread, which is why the two texts can match. QDebug adds a space at the end, hence the
    // trimming below.
    QDebug(&runId) << static_cast<QObject*>(QThread::currentThread());
    // The processing time is 0 because the variables hold no scan start. The metadata map is
    // expected as compact JSON.
    const QString expected =
        QStringLiteral("Processing finished, user='alice', workflow_id='%1', parentDataId='archive-id', "
                       "dataId='file-id', fileName='report.pdf', fileSize='1234', fileTypeDesc='PDF document', "
                       "sha256sum='abc123', blocked='true', blocked_reason='Infected', overallResult='Infected', "
                       "threatFoundCount='2', embeddedObjectsWithThreat='1', totalResultCount='5', "
                       "threatDetectedBy='av1, av2', threatName='EICAR', yaraRuleMatched='rule1', "
                       "ruleName='File process', source='127.0.0.1', engines-metadata='{\"av1\":{\"v\":1}}', "
                       "totalProcessingTime='0'")
            .arg(runId.trimmed());
    const QString line = record(82);
    EXPECT_TRUE(line.startsWith(QStringLiteral("[INFO"))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("(core.workflow) Processing finished"))) << line.toStdString();
    // The logger puts its level and category before the message, so the text is searched for in
    // the line and not compared with all of it.
    EXPECT_TRUE(line.contains(expected)) << line.toStdString() << "\nexpected " << expected.toStdString();

    // No root file name is set, so the path in the blocked record is just the file name.
    const QString blockedLine = record(3695);
    EXPECT_TRUE(blockedLine.contains(
        QStringLiteral("File has been blocked, fileName='report.pdf', reason='Infected', filePath='report.pdf'")))
        << blockedLine.toStdString();
}

TEST_F(ProcessingRecord, AnEmptyContextGivesNeutralValues)
{
    logResult(false, Verdict::NoThreatDetected, {});
    const QString line = record(82);
    // With no variables the user becomes "Unknown", texts stay empty, counts are 0 and the
    // metadata is an empty JSON object.
    const std::pair<const char*, const char*> expected[] = {
        {"user", "Unknown"},      {"parentDataId", ""},    {"dataId", ""},           {"fileName", ""},
        {"blocked", "false"},     {"blocked_reason", ""},  {"overallResult", "No Threat Detected"},
        {"threatFoundCount", "0"}, {"engines-metadata", "{}"}, {"totalProcessingTime", "0"},
    };
    for (const auto& [name, value] : expected)
        EXPECT_EQ(parameter(line, QLatin1String(name)), QLatin1String(value)) << name;
    // An allowed file has no blocked record.
    EXPECT_EQ(log.countId(3695), 0);
}

TEST_F(ProcessingRecord, TheParentIsTheArchiveBeforeTheBatch)
{
    // The last row shows that the presence of the archive id decides, not its content: an empty
    // archive id gives an empty parent and the batch is not used.
    const struct
    {
        const char* name;
        QVariantMap variables;
        const char* parent;
    } rows[] = {
        {"both", {{"parent_archive_data_id", "archive"}, {"batch_id", "batch"}}, "archive"},
        {"batch only", {{"batch_id", "batch"}}, "batch"},
        {"an empty archive id still wins", {{"parent_archive_data_id", ""}, {"batch_id", "batch"}}, ""},
    };
    for (const auto& row : rows) {
        context.m_variables = row.variables;
        logResult(false, Verdict::NoThreatDetected, {});
        // Records of the earlier rows are still in the log, so the last line is the one of this
        // row; record would fail from the second row on.
        const QList<QString> lines = log.linesWithId(82);
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(parameter(lines.last(), QStringLiteral("parentDataId")), QLatin1String(row.parent)) << row.name;
    }
}

TEST_F(ProcessingRecord, TheProcessingTimeCountsFromTheScanStart)
{
    // The start lies 1500 ms in the past, so at least that much must be logged. The upper bound of
    // a minute would catch a timestamp logged in place of a duration.
    context.m_variables = {{"scan_start_timestamp", quint64(QDateTime::currentMSecsSinceEpoch() - 1500)}};
    logResult(false, Verdict::NoThreatDetected, {});
    const qint64 logged = parameter(record(82), QStringLiteral("totalProcessingTime")).toLongLong();
    EXPECT_GE(logged, 1500);
    EXPECT_LT(logged, 60000);
}

TEST_F(ProcessingRecord, ALongDecodedNameKeepsItsLastCharactersWhileThePathKeepsItWhole)
{
    // The decoded name has 44 + 252 + 4 = 300 characters. Keeping the last 256 drops exactly the
    // 44 leading ones, which are spaces after decoding.
    const QString longName = QString(44, u'h') + QString(252, u't') + QStringLiteral(".doc");
    context.m_variables = {{"rest.header.filename", QString(longName).replace(u'h', QStringLiteral("%20"))},
                           {"root_file_name", "arc.zip"}};
    logResult(true, Verdict::Infected, {Verdict::Infected});
    const QString decoded = QString(longName).replace(u'h', u' ');
    EXPECT_EQ(parameter(record(82), QStringLiteral("fileName")), decoded.right(256));
    const QString blocked = record(3695);
    EXPECT_EQ(parameter(blocked, QStringLiteral("fileName")), decoded.right(256));
    // The path is not shortened: it holds the 8 characters of "arc.zip/" and all 300 of the name.
    EXPECT_EQ(parameter(blocked, QStringLiteral("filePath")), QStringLiteral("arc.zip/") + decoded);
}

TEST_F(ProcessingRecord, TheBlockedRecordNamesThePathInsideTheArchiveAndTheReasonsByPriority)
{
    context.m_variables = {{"rest.header.filename", "inner%20one.doc"}, {"root_file_name", "arc.zip"}};
    // A set has no order of its own, so the order in the record has to come from the priority of
    // the verdicts. The reasons are joined by " | ".
    logResult(true, Verdict::Failed, {Verdict::ScanFailed, Verdict::Failed, Verdict::ExtractionFailed});
    const QString reasons = QStringLiteral("Failed | Extraction Failed | Scan Failed");
    EXPECT_EQ(parameter(record(82), QStringLiteral("blocked_reason")), reasons);
    const QString blocked = record(3695);
    EXPECT_EQ(parameter(blocked, QStringLiteral("reason")), reasons);
    EXPECT_EQ(parameter(blocked, QStringLiteral("filePath")), QStringLiteral("arc.zip/inner one.doc"));
}

TEST_F(ProcessingRecord, ABlockedFileWithoutANameOrArchiveHasNoBlockedRecordAndEmptyReasonsStayEmpty)
{
    // The file is blocked, but the context has neither a name nor an archive, so only the
    // processing record is written.
    logResult(true, Verdict::Infected, {});
    EXPECT_EQ(parameter(record(82), QStringLiteral("blocked_reason")), QString());
    EXPECT_EQ(log.countId(3695), 0);

    // A file name alone is enough for the blocked record. The call above wrote none, so record
    // finds exactly one here.
    context.m_variables = {{"rest.header.filename", "a.doc"}};
    logResult(true, Verdict::Infected, {});
    EXPECT_EQ(parameter(record(3695), QStringLiteral("reason")), QString());
}

// A decoded file name must not end the record and forge another one.
TEST_F(ProcessingRecord, ControlCharactersOfTheNameAndPathAreEscapedInBothRecords)
{
    // The name brings its control characters percent-encoded, so they appear only after decoding,
    // while the archive name has a raw line feed. Escaping therefore has to follow decoding and
    // cover both parts of the path.
    context.m_variables = {{"rest.header.filename", "a.pdf%0D%0AERROR forged%1B"},
                           {"root_file_name", "arc\nzip"}};
    logResult(true, Verdict::Infected, {Verdict::Infected});
    const QString escapedName = QStringLiteral("a.pdf\\r\\nERROR forged\\x1b");
    EXPECT_EQ(parameter(record(82), QStringLiteral("fileName")), escapedName);
    const QString blocked = record(3695);
    EXPECT_EQ(parameter(blocked, QStringLiteral("fileName")), escapedName);
    EXPECT_EQ(parameter(blocked, QStringLiteral("filePath")), QStringLiteral("arc\\nzip/") + escapedName);
    // Every captured line is checked, not just the two records, so a forged line would be examined
    // as well.
    for (const QString& line : log.sync()) {
        for (const QChar c : line)
            EXPECT_GE(c.unicode(), 0x20) << line.toStdString();
    }
}

} // namespace processingrecord_test
