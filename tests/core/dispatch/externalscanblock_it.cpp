// "ExternalScan" against the test build of our engine-kernel module: a
// program of the test sources stands for each external scanner, run by the
// module's real external-program runner; scripted answers where the test
// needs a given one; the scanners configured through the external
// configuration handler and the request cached by a real scan database.

#include "core/dispatch/externalscanblock.h"

#include "kernelblockfixture.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/jsonutils.h"
#include "core/config/externalconfighandler.h"
#include "rest/baseconfig.h"
#include "support/qtprinters.h"
#include "support/rowname.h"

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace externalscanblock_it {

using ekmtest::EkmControl;
using tesk::Verdict;
using tesk::core::ScanResult;

const QString& DATA_ID = coretest::KERNEL_BLOCK_DATA_ID;
const QString PRINT = QStringLiteral(EXTERNAL_PROGRAMS_DIR "/print.sh");
constexpr int EXTERNAL_SCAN = tesk::ekm::event::ExternalScan;
constexpr qint64 DEF_TIME = 1700000000000;

const QVariantMap OPTIONS{{"data_id", "&data_id"},
                          {"file_id", "&file_id"},
                          {"externalScanner", "&external_scanner.engines"},
                          {"engineTimeout", "&external_scanner.timeout"},
                          {"globalTimeout", "&scan.global_timeout"},
                          {"forceFailed", "&force_failed"},
                          {"failureThreshold", "&failure_threshold"},
                          {"forceInfected", "&force_infected"},
                          {"infectedThreshold", "&infected_threshold"},
                          {"suspiciousThreshold", "&suspicious_threshold"},
                          {"enableSuspiciousClassify", "&suspicious_classify"},
                          {"suspiciousClass", "&suspicious_class"}};

QVariantMap withOption(const QString& name, const QVariant& value)
{
    QVariantMap options = OPTIONS;
    options.insert(name, value);
    return options;
}

// What a scanner prints.
QString printed(int verdict, const QString& threat = QString(), qint64 defTime = DEF_TIME)
{
    return tesk::mapToJson({{"def_time", defTime}, {"threat_found", threat}, {"scan_result_i", verdict}});
}

// A configured scanner that prints the text and exits with the status.
QVariantMap scanner(const QString& hash, const QString& name, const QString& output, int status = 0)
{
    return {{"id", hash.mid(1)},
            {"name", name},
            {"command", QStringLiteral("%1 '%2' %3").arg(PRINT, output).arg(status)},
            {"cmd_hash", hash}};
}

class ExternalScanBlockIT : public coretest::KernelBlockIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("externalscan_it"), QStringLiteral("extscan-core")); }

    void SetUp() override
    {
        KernelBlockIT::SetUp();
        services.add(&handler);
        variables = {{"data_id", DATA_ID},
                     {"request_id", 0},
                     {"file_id", ekmtest::ScriptedEkm::storeFile(*kernel, "a scanned file")},
                     {"scan_start_timestamp", QDateTime::currentMSecsSinceEpoch()},
                     {"external_scanner.engines", QStringList{"hA", "hB"}},
                     {"external_scanner.timeout", 1},
                     {"scan.global_timeout", 1}};
    }

    void configure(const QVariantList& scanners)
    {
        handler.notify(tesk::rest::EXTERNAL_SCANNERS_CONFIG_PATH, {{"external_scanners", scanners}});
    }

    bool start(const QVariantMap& options = OPTIONS) { return startBlock(QStringLiteral("ExternalScan"), options); }

    // The cached request's results by scanner name.
    QMap<QString, ScanResult> results()
    {
        QMap<QString, ScanResult> byName;
        tesk::core::ScanDbTestAccess::update(*db, DATA_ID, [&](tesk::core::CachedScanRequest& entry) {
            for (const ScanResult& result : std::as_const(entry.results))
                byName.insert(result.engineName, result);
        });
        return byName;
    }

    tesk::core::ExternalConfigHandler handler;
};

TEST_F(ExternalScanBlockIT, NothingChosenOnlySetsTheScanDuration)
{
    configure({scanner("hA", "A", printed(1))});
    variables.insert("external_scanner.engines", QStringList{"unknown"});
    variables.insert("_result.scan_result", 0);
    testsupport::LogCapture log;
    EXPECT_TRUE(start());
    EXPECT_EQ(log.linesWithId(2094).size(), 1);
    EXPECT_GE(cached()->scanDuration, 0);
    EXPECT_EQ(cached()->verdict, Verdict::InProgress);
    EXPECT_TRUE(results().isEmpty());
    EXPECT_TRUE(bookedNames(EXTERNAL_SCAN).isEmpty());
    EXPECT_EQ(variable("_result.scan_result"), 0);
    EXPECT_FALSE(variable("_result.total_result_count").isValid());
}

TEST_F(ExternalScanBlockIT, OfTwoScannersOfOneNameTheHashSortingLastRuns)
{
    const QVariantMap later = scanner("hB", "A", printed(1, "Late.Threat"));
    configure({later, scanner("hA", "A", printed(0))});
    EXPECT_TRUE(start());
    const QList<QVariantMap> sent = bookingInputs(EXTERNAL_SCAN);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.first().value("command"), later.value("command"));
    EXPECT_EQ(results().value("A").verdict, Verdict::Infected);
    EXPECT_EQ(results().value("A").scanDescription, "Late.Threat");
    EXPECT_EQ(cached()->verdict, Verdict::Infected);
    EXPECT_EQ(variable("threat_found"), true);
    EXPECT_EQ(variable("threat_items"), 1);
    EXPECT_EQ(variable("_result.engine_found_threat").toStringList(), QStringList{"A"});
}

TEST_F(ExternalScanBlockIT, AScannerTheScannersOptionLeavesOutIsRecordedNotScanned)
{
    configure({scanner("hA", "A", printed(0)), scanner("hB", "B", printed(1, "Threat"))});
    EXPECT_TRUE(start(withOption("scanners", QStringList{"A"})));
    EXPECT_EQ(bookedNames(EXTERNAL_SCAN), QStringList{"A"});
    const QMap<QString, ScanResult> byName = results();
    EXPECT_EQ(byName.value("A").verdict, Verdict::NoThreatDetected);
    EXPECT_EQ(byName.value("A").engineDbTimeStamp, quint64(DEF_TIME));
    EXPECT_EQ(byName.value("A").engineVersion, "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(byName.value("A").location, "local");
    EXPECT_EQ(byName.value("B").verdict, Verdict::NotScanned);
    EXPECT_EQ(byName.value("B").scanDescription, QString());
    EXPECT_EQ(byName.value("B").engineVersion, "N/A");
    EXPECT_EQ(variable("_result.scan_result"), 0);
    EXPECT_EQ(cached()->verdict, Verdict::NoThreatDetected);
}

TEST_F(ExternalScanBlockIT, EveryBookingRefusedFinishesTheRequestNotScannedWithTheLastError)
{
    configure({scanner("hA", "A", printed(0)), scanner("hB", "B", printed(0))});
    // Scanners are booked in name order, so B's refusal comes last.
    scripted->scriptBooking(EXTERNAL_SCAN, {{"rc", -2}, {"error", "no room for A"}}, {}, {{"name", "A"}});
    scripted->scriptBooking(EXTERNAL_SCAN, {{"rc", -2}, {"error", "no room for B"}}, {}, {{"name", "B"}});
    testsupport::LogCapture log;
    EXPECT_FALSE(start());
    EXPECT_EQ(bookedNames(EXTERNAL_SCAN), (QStringList{"A", "B"}));
    EXPECT_TRUE(results().isEmpty());
    EXPECT_EQ(cached()->verdict, Verdict::NotScanned);
    EXPECT_EQ(cached()->currentAvVerdict, Verdict::NotScanned);
    const QList<QString> lines = log.linesWithId(2095);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("Failed to send external scan requests"));
    EXPECT_TRUE(lines.first().contains("error='no room for B'")) << lines.first().toStdString();
    EXPECT_FALSE(lines.first().contains("no room for A")) << lines.first().toStdString();
    EXPECT_FALSE(variable("_result.scan_result").isValid());
}

TEST_F(ExternalScanBlockIT, ASilentScannerIsRecordedNotScannedAndChangesNoCount)
{
    configure({scanner("hA", "A", printed(0)), scanner("hB", "B", printed(0))});
    // A answers through the scripted module, B never does.
    scripted->scriptBooking(EXTERNAL_SCAN, {{"rc", 0}},
                            {EkmControl::answerOf({{"rc", 0},
                                                   {"result", QVariantMap{{"name", "A"},
                                                                          {"return_value", 0},
                                                                          {"output", printed(0)},
                                                                          {"duration", 12}}}}),
                             EkmControl::hold()});
    variables.insert("_result.total_result_count", 4);
    // 0.02 minutes: a wait short enough to sit out.
    variables.insert("scan.global_timeout", 0.02);
    EXPECT_TRUE(start());
    const QMap<QString, ScanResult> byName = results();
    EXPECT_EQ(byName.value("A").verdict, Verdict::NoThreatDetected);
    EXPECT_EQ(byName.value("A").scanDuration, 12);
    EXPECT_EQ(byName.value("B").verdict, Verdict::NotScanned);
    EXPECT_EQ(variable("_result.scan_result"), 0);
    EXPECT_EQ(variable("_result.total_result_count").toUInt(), 5u);
    EXPECT_FALSE(variable("threat_found").isValid());
}

struct OutputRow
{
    std::string name;
    QString output;
    int status;
    Verdict verdict;
    // "true" or "false" for a 4616 line, empty for none.
    QString parseOutput;
};

void PrintTo(const OutputRow& row, std::ostream* os)
{
    *os << row.name;
}

class ExternalScanOutputIT : public ExternalScanBlockIT, public testing::WithParamInterface<OutputRow>
{
};

TEST_P(ExternalScanOutputIT, OnlyACompleteAnswerOfAnAcceptedVerdictCounts)
{
    const OutputRow& row = GetParam();
    configure({scanner("hA", "A", row.output, row.status)});
    testsupport::LogCapture log;
    EXPECT_TRUE(start());
    const ScanResult result = results().value("A");
    EXPECT_EQ(result.verdict, row.verdict);
    if (row.verdict == Verdict::Failed) {
        EXPECT_EQ(result.engineVersion, "N/A");
        EXPECT_EQ(result.scanDescription, QString());
        EXPECT_EQ(variable("_result.failed_count"), 1);
        // Failed counts as a threat of the file.
        EXPECT_EQ(variable("threat_found"), true);
    }
    const QList<QString> lines = log.linesWithId(4616);
    if (row.parseOutput.isEmpty()) {
        EXPECT_TRUE(lines.isEmpty());
    } else {
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines.first().contains("Failed to external scan"));
        EXPECT_TRUE(lines.first().contains("parse_output='" + row.parseOutput + "'")) << lines.first().toStdString();
    }
}

const OutputRow OUTPUT_ROWS[] = {
    {"exit 0 with text", "no json here", 0, Verdict::Failed, "false"},
    {"exit 2 with a complete answer", printed(0), 2, Verdict::Failed, "true"},
    {"potentially unwanted", printed(22, "Adware"), 0, Verdict::PotentiallyUnwanted, {}},
    {"eighteen", printed(18), 0, Verdict(18), {}},
    {"cancelled is no answer", printed(19), 0, Verdict::Failed, {}},
    {"twenty", printed(20), 0, Verdict::Failed, {}},
    {"definitions of the epoch", printed(0, {}, 0), 0, Verdict::NoThreatDetected, {}},
    {"definitions before the epoch", printed(0, {}, -1), 0, Verdict::Failed, {}},
    {"a key missing", R"({"def_time":0,"scan_result_i":0})", 0, Verdict::Failed, {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, ExternalScanOutputIT, testing::ValuesIn(OUTPUT_ROWS),
                         testsupport::rowName<OutputRow>);

struct ThresholdRow
{
    std::string name;
    QVariantMap settings;
    QList<int> answers;
    Verdict overall;
};

void PrintTo(const ThresholdRow& row, std::ostream* os)
{
    *os << row.name;
}

class ExternalScanThresholdIT : public ExternalScanBlockIT, public testing::WithParamInterface<ThresholdRow>
{
};

TEST_P(ExternalScanThresholdIT, TheThresholdsDecideTheOverallVerdict)
{
    const ThresholdRow& row = GetParam();
    QVariantList scanners;
    QStringList hashes;
    for (int i = 0; i < row.answers.size(); ++i) {
        const QString hash = QStringLiteral("h%1").arg(i);
        scanners << scanner(hash, QStringLiteral("S%1").arg(i), printed(row.answers.at(i), "T"));
        hashes << hash;
    }
    configure(scanners);
    variables.insert("external_scanner.engines", hashes);
    variables.insert(row.settings);
    EXPECT_TRUE(start(withOption("verdict", "external_verdict")));
    EXPECT_EQ(variable("_result.scan_result").toInt(), int(row.overall));
    EXPECT_EQ(variable("external_verdict"), tesk::verdictToString(row.overall, false));
}

const QVariantMap INFECTED_2_1{{"force_infected", true}, {"infected_threshold", 2}, {"suspicious_threshold", 1}};
const QVariantMap CLASSIFY{{"suspicious_classify", true}};

QVariantMap with(QVariantMap settings, const QString& name, const QVariant& value)
{
    settings.insert(name, value);
    return settings;
}

const ThresholdRow THRESHOLD_ROWS[] = {
    {"one of two infected below the infected threshold is suspicious", INFECTED_2_1, {1, 0}, Verdict::Suspicious},
    {"below the suspicious threshold too is clean", with(INFECTED_2_1, "suspicious_threshold", 2), {1, 0},
     Verdict::NoThreatDetected},
    {"at both thresholds stays infected",
     {{"force_infected", true}, {"infected_threshold", 1}, {"suspicious_threshold", 1}}, {1, 0}, Verdict::Infected},
    {"one failure forces the failure", {{"force_failed", true}, {"failure_threshold", 1}}, {3, 0}, Verdict(1001)},
    {"a suspicious answer keeps the failure unforced", {{"force_failed", true}, {"failure_threshold", 1}}, {3, 2},
     Verdict::Suspicious},
    {"suspicious classified infected", with(CLASSIFY, "suspicious_class", "Infected"), {2, 2}, Verdict::Infected},
    {"suspicious classified in lower case", with(CLASSIFY, "suspicious_class", "infected"), {2}, Verdict::Infected},
    {"suspicious classified ignored", with(CLASSIFY, "suspicious_class", "Ignored"), {2}, Verdict::NoThreatDetected},
    {"suspicious of another class", with(CLASSIFY, "suspicious_class", "other"), {2}, Verdict::NoThreatDetected},
    {"no thresholds", {}, {2, 0}, Verdict::Suspicious},
};

INSTANTIATE_TEST_SUITE_P(Rows, ExternalScanThresholdIT, testing::ValuesIn(THRESHOLD_ROWS),
                         testsupport::rowName<ThresholdRow>);

TEST_F(ExternalScanBlockIT, WithoutTheVerdictOptionNoVerdictVariableIsWritten)
{
    configure({scanner("hA", "A", printed(1, "Threat"))});
    const QVariantMap before = variables;
    EXPECT_TRUE(start());
    for (auto it = context.m_variables.cbegin(); it != context.m_variables.cend(); ++it) {
        if (!before.contains(it.key())) {
            EXPECT_TRUE(it.key().startsWith("_result.") || it.key().startsWith("worst_") ||
                        it.key().startsWith("threat_"))
                << it.key().toStdString();
        }
    }
}

TEST_F(ExternalScanBlockIT, ACancelledRequestRecordsEveryChosenScannerCancelledAndSendsNothing)
{
    configure({scanner("hA", "A", printed(0)), scanner("hB", "B", printed(0))});
    tesk::core::ScanDbTestAccess::update(*db, DATA_ID, [](tesk::core::CachedScanRequest& entry) {
        entry.request->verdict = Verdict::Cancelled;
    });
    EXPECT_TRUE(start());
    EXPECT_TRUE(bookedNames(EXTERNAL_SCAN).isEmpty());
    const QMap<QString, ScanResult> byName = results();
    ASSERT_EQ(byName.keys(), (QStringList{"A", "B"}));
    for (const ScanResult& result : byName) {
        EXPECT_EQ(result.verdict, Verdict::Cancelled);
        EXPECT_EQ(result.scanDescription, "Cancelled");
        EXPECT_EQ(result.scanDuration, 0);
    }
    EXPECT_GE(cached()->scanDuration, 0);
}

TEST_F(ExternalScanBlockIT, AVeryLongGlobalTimeOutStillWaitsForTheAnswers)
{
    configure({scanner("hA", "A", printed(1, "Threat"))});
    // 40,000 minutes: more milliseconds than a signed 32-bit count holds.
    variables.insert("scan.global_timeout", 40000);
    EXPECT_TRUE(start());
    EXPECT_EQ(results().value("A").verdict, Verdict::Infected);
}

TEST_F(ExternalScanBlockIT, ShellSyntaxInTheCommandRunsNothing)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString touched = folder.filePath("touched");
    QVariantMap item = scanner("hA", "A", printed(0));
    item.insert("command", QString(item.value("command").toString() + " ; touch " + touched));
    configure({item});
    variables.insert("metadata", QVariantMap{{"note", QStringLiteral("$(touch %1)").arg(touched)}});
    EXPECT_TRUE(start());
    EXPECT_EQ(results().value("A").verdict, Verdict::NoThreatDetected);
    EXPECT_FALSE(QFileInfo::exists(touched));
}

} // namespace externalscanblock_it
