// "FinalizeScanResult" against requests cached by, and stored in, a real scan
// database.

#include "core/finalize/finalizescanresultblock.h"

#include "../coreblockrun.h"
#include "../ownscandb.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace finalizescanresultblock_it {

using tesk::Verdict;
using tesk::core::ScanRequest;

// Runs the block on a request whose verdict is already known and checks what it decides: allowed
// or blocked, the final verdict and the blocking reasons. A test puts a request into the cache or
// the database, and start() runs the block with workflow variables and options. The outcome is
// read from two places that must agree, the variables in the context and the cached request.
// Further tests cover the log records, the failures that must write nothing and the values left
// for a distributed extracted file.
class FinalizeScanResultIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("finalizescanresult_it"), QStringLiteral("finalize-core")); }

    // The base class goes first, because db must exist before it is registered; the block finds it
    // through the services that the context points to.
    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        services.add<tesk::core::ScanDb>(db.get());
        context.m_services = &services;
    }

    // A request in progress cached under the data id with the current verdict.
    void cacheRequest(const QString& dataId, Verdict verdict)
    {
        ScanRequest request = testsupport::scanRequest(dataId);
        request.verdict = verdict;
        db->addToCache(request, false, true);
    }

    // Returns whether the block ran through. The variables are replaced as a whole, so a second
    // call on the same context sees nothing that the first one wrote.
    bool start(const QVariantMap& variables, const QVariantMap& options)
    {
        context.m_variables = variables;
        QVariantMap all{{"output", "allowed"}};
        // Inserting a map overwrites keys that are already there, so a test's own "output" wins
        // over "allowed".
        all.insert(options);
        return coretest::startBlock(QStringLiteral("FinalizeScanResult"), all, context);
    }

    // Makes the comparison independent of the order in which the block collects its reasons.
    static QList<int> sorted(const QVariantList& list)
    {
        QList<int> numbers;
        for (const QVariant& value : list)
            numbers.append(value.toInt());
        std::sort(numbers.begin(), numbers.end());
        return numbers;
    }

    // Declared before context, which holds a pointer to it, so it is destroyed after it.
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(FinalizeScanResultIT, TheVerdictAndTheFailedStepsDecideTheFileAndItsReasons)
{
    // An option value with a leading "&" names the variable to read. In the template %1 stands for
    // the verdict, so verdict 1 looks up "allow.1".
    const QVariantMap custom{{"useCustomAllowedResults", "&custom"}, {"allowedResults", "allow.%1"}};
    // A failed step counts when the blocking variable is true. The reason 5 stands for a timeout,
    // so a failed sanitization gives 1008 with 5 and 1007 with 2; for encryption the pair is 1010
    // and 1009.
    const QVariantMap sanitizeFailure{{"block_when_sanitize_failed", "&blockSanitize"},
                                      {"sanitize_failed", "&sanitizeFailed"},
                                      {"encrypt_failed", "&encryptFailed"},
                                      {"sanitized_fail_reason", "&sanitizeReason"}};
    // Works like the sanitization options, with 1013 for a timeout and 1012 otherwise, but these
    // rows expect no text for the failed action.
    const QVariantMap dataLeakFailure{{"block_when_prevent_data_leak_failed", "&blockDlp"},
                                      {"prevent_data_leak_failed", "&dlpFailed"},
                                      {"prevent_data_leak_fail_reason", "&dlpReason"}};
    // An encrypted document without a valid password gets verdict 15 in place of the one it was
    // cached with, and is blocked for that reason.
    const QVariantMap encrypted{{"encrypted_documents", "&encrypted"}, {"password_valid", "&passwordValid"}};
    // verdict is what the request is cached with and finalVerdict what the block must leave
    // behind; they differ where the block overrules the scan.
    struct Row
    {
        const char* name;
        int verdict;
        QVariantMap options;
        QVariantMap variables;
        bool allowed;
        int finalVerdict;
        QList<int> reasons;
        QString failedAction;
    };
    // A file blocked by its verdict has that verdict among its reasons, so 1 gives {1}. A failed
    // step adds its own: 1 with a failed encryption gives {1, 1009}, while a clean file with the
    // sanitization timed out gives just {1008}. Reasons handed over from an archive are kept even
    // when the file itself is allowed, as in the row with {1, 8}.
    const Row rows[] = {
        {"unsupported type allowed against a false custom variable", 23, custom,
         {{"custom", true}, {"allow.23", false}}, true, 23, {}, {}},
        {"unsupported type allowed with the custom variable unset", 23, custom, {{"custom", true}}, true, 23, {}, {}},
        {"a template without a placeholder leaves the default set deciding", 1,
         {{"useCustomAllowedResults", "&custom"}, {"allowedResults", "allow_all"}},
         {{"custom", true}, {"allow_all", true}}, false, 1, {1}, {}},
        {"no template leaves the default set deciding", 0, {{"useCustomAllowedResults", "&custom"}},
         {{"custom", true}}, true, 0, {}, {}},
        {"custom variable for 1 true", 1, custom, {{"custom", true}, {"allow.1", true}}, true, 1, {}, {}},
        {"custom variable for 1 false", 1, custom, {{"custom", true}, {"allow.1", false}}, false, 1, {1}, {}},
        {"custom variable for 1 unset", 1, custom, {{"custom", true}}, false, 1, {1}, {}},
        {"custom switched off", 1, custom, {{"custom", false}, {"allow.1", true}}, false, 1, {1}, {}},
        {"failed", 3, {}, {}, false, 3, {3, 25}, {}},
        {"failed by extraction", 3, {{"failed_by_extraction", "&byExtraction"}}, {{"byExtraction", true}}, false, 3,
         {3, 24, 25}, {}},
        {"sanitization timed out on a clean file", 0, sanitizeFailure,
         {{"blockSanitize", true}, {"sanitizeFailed", true}, {"sanitizeReason", 5}}, false, 0, {1008},
         QStringLiteral("Sanitization Timed Out")},
        {"sanitization and encryption failed: only sanitization counts", 0, sanitizeFailure,
         {{"blockSanitize", true}, {"sanitizeFailed", true}, {"encryptFailed", true}, {"sanitizeReason", 2}}, false,
         0, {1007}, QStringLiteral("Sanitization Failed")},
        {"encryption timed out", 0, sanitizeFailure,
         {{"blockSanitize", true}, {"encryptFailed", true}, {"sanitizeReason", 5}}, false, 0, {1010},
         QStringLiteral("Encryption Timed Out")},
        {"a failure on an infected file adds its reason", 1, sanitizeFailure,
         {{"blockSanitize", true}, {"encryptFailed", true}}, false, 1, {1, 1009}, QStringLiteral("Encryption Failed")},
        {"sanitization failed without blocking on it", 0, sanitizeFailure,
         {{"blockSanitize", false}, {"sanitizeFailed", true}}, true, 0, {}, {}},
        {"data leak prevention failed", 0, dataLeakFailure, {{"blockDlp", true}, {"dlpFailed", true}}, false, 0,
         {1012}, {}},
        {"data leak prevention timed out", 0, dataLeakFailure,
         {{"blockDlp", true}, {"dlpFailed", true}, {"dlpReason", 5}}, false, 0, {1013}, {}},
        {"the archive's reasons stay on an allowed file", 0, {}, {{"archive_blocked_reason", QVariantList{1, 8}}},
         true, 0, {1, 8}, {}},
        {"the archive's reasons join the file's", 2, {}, {{"archive_blocked_reason", QVariantList{1}}}, false, 2,
         {1, 2}, {}},
        {"unsupported by sanitization on an allowed file adds nothing", 0, {}, {{"UNSUPPORTED_FILE_TYPE_DS", true}},
         true, 0, {}, {}},
        {"unsupported by sanitization on a blocked file", 1, {}, {{"UNSUPPORTED_FILE_TYPE_DS", true}}, false, 1,
         {1, 1011}, {}},
        {"an encrypted document without a password", 0, encrypted, {{"encrypted", true}}, false, 15, {15}, {}},
        {"an encrypted document with a valid password", 0, encrypted, {{"encrypted", true}, {"passwordValid", true}},
         true, 0, {}, {}},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A data id per row keeps the request cached for one row from answering for another.
        const QString dataId = QStringLiteral("row-%1").arg(++n);
        cacheRequest(dataId, Verdict(quint16(row.verdict)));
        QVariantMap variables = row.variables;
        variables.insert(QStringLiteral("data_id"), dataId);
        // ASSERT, since after a failed run the variables would hold no decision to check. It ends
        // the whole table, and the trace tells which row it was.
        ASSERT_TRUE(start(variables, row.options));

        const QVariantMap& written = context.m_variables;
        EXPECT_EQ(written.value("_verdict").toInt(), row.finalVerdict);
        // Checked apart from the value, because toInt() would also accept a signed number or a
        // numeric string.
        EXPECT_EQ(written.value("_verdict").typeId(), QMetaType::UInt);
        EXPECT_EQ(sorted(written.value("_blocked_reason").toList()), row.reasons);
        EXPECT_EQ(written.value("allowed"), QVariant(row.allowed));
        // No row sets is_distribute_extracted_request, so the list for distributed files must not
        // appear.
        EXPECT_FALSE(written.contains("values_to_finalize_distribute_extracted"));

        // The variables serve the rest of the workflow, but the cached request is what others read
        // later, so the same decision has to be found there too.
        const ScanRequest stored = *cachedRequest(dataId);
        EXPECT_EQ(stored.blocked, !row.allowed);
        QList<int> storedReasons;
        for (const Verdict reason : stored.blockedReason)
            storedReasons.append(int(reason));
        std::sort(storedReasons.begin(), storedReasons.end());
        EXPECT_EQ(storedReasons, row.reasons);
        EXPECT_EQ(stored.actionFailed, row.failedAction);
        // For the encrypted document without a password this is 15 although it was cached with 0,
        // so the new verdict must be written back and not just reported.
        EXPECT_EQ(stored.verdict, Verdict(quint16(row.finalVerdict)));
    }
}

TEST_F(FinalizeScanResultIT, TheDecisionGoesUnderTheVariableOutputNames)
{
    cacheRequest(QStringLiteral("named"), Verdict::Infected);
    // "output" holds the name of a variable, not a value, so the decision must appear under the
    // new name and leave the usual one unset.
    ASSERT_TRUE(start({{"data_id", "named"}}, {{"output", "decision"}}));
    EXPECT_EQ(context.m_variables.value("decision"), QVariant(false));
    EXPECT_FALSE(context.m_variables.contains("allowed"));
}

TEST_F(FinalizeScanResultIT, TheDebugRecordNamesRequestVerdictDecisionAndDataId)
{
    testsupport::LogCapture log;
    cacheRequest(QStringLiteral("debugged"), Verdict::Infected);
    // 4000000001 is above 2147483647, so the id would come out wrong in the record if it passed
    // through a signed 32-bit number.
    ASSERT_TRUE(start({{"data_id", "debugged"}, {"request_id", 4000000001ull}}, {}));
    const QList<QString> lines = log.linesWithId(1882);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("[DEBUG"))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral(
        "(core.workflow) Finalizing scan, requestId='4000000001', verdict='1', allowed='false', dataId='debugged'")))
        << lines.first().toStdString();
    EXPECT_EQ(log.countId(82), 1);
}

TEST_F(FinalizeScanResultIT, AStoredRequestIsFoundByItsRequestId)
{
    // Written straight to the table and not cached, so the block has to load it from the database.
    // The stored verdict 7 must come back unchanged and count as allowed.
    insertFile(901, QStringLiteral("stored"), QStringLiteral("verdict"), QStringLiteral("7"));
    ASSERT_TRUE(start({{"data_id", "stored"}, {"request_id", 901}}, {}));
    EXPECT_EQ(context.m_variables.value("_verdict").toInt(), 7);
    EXPECT_EQ(context.m_variables.value("allowed"), QVariant(true));
}

TEST_F(FinalizeScanResultIT, AnUnknownRequestWarnsAndFailsWithoutAVerdict)
{
    testsupport::LogCapture log;
    // Neither the cache nor the database was given this id, so the run must report failure to its
    // caller as well as log it.
    EXPECT_FALSE(start({{"data_id", "nobody"}, {"request_id", 99}}, {}));
    const QList<QString> lines = log.linesWithId(2651);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("[WARNING"))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(
        QStringLiteral("(core.workflow) Cannot find file in FinalizeScanResultBlock, dataId='nobody'")))
        << lines.first().toStdString();
    // The block's exception reached the run as a failure.
    EXPECT_EQ(testsupport::linesOf(log.sync(), 97, QStringLiteral("Cannot find file in FinalizeScanResultBlock")).size(), 1);
    // Later steps read these variables, so an unknown file must leave them unset and not look like
    // a decision.
    EXPECT_FALSE(context.m_variables.contains("_verdict"));
    EXPECT_FALSE(context.m_variables.contains("allowed"));
}

TEST_F(FinalizeScanResultIT, AnOptionOfTheWrongTypeFailsBeforeAnythingIsWritten)
{
    cacheRequest(QStringLiteral("typed"), Verdict::NoThreatDetected);
    const QVariantMap encrypted{{"encrypted_documents", "&encrypted"}, {"password_valid", "&passwordValid"}};
    // "yes" is a string where password_valid needs a boolean. The block must refuse it and not
    // convert it, since the option decides whether an encrypted document passes.
    EXPECT_FALSE(start({{"data_id", "typed"}, {"encrypted", true}, {"passwordValid", "yes"}}, encrypted));
    EXPECT_FALSE(context.m_variables.contains("_verdict"));
    EXPECT_EQ(cachedRequest(QStringLiteral("typed"))->verdict, Verdict::NoThreatDetected);
    // This is the state the request was cached with. A finished run on a clean file would have set
    // it to false, as the allowed rows of the table show.
    EXPECT_EQ(cachedRequest(QStringLiteral("typed"))->blocked, true);
}

TEST_F(FinalizeScanResultIT, ADistributedExtractedFileLeavesTheTwelveValuesAndFinalizesItsArchiveLink)
{
    // Both requests go into the database, and not just the cache, because the link between them is
    // a row of its own that is checked with SQL at the end.
    ScanRequest archive = testsupport::scanRequest(QStringLiteral("archive"));
    ScanRequest child = testsupport::scanRequest(QStringLiteral("child"), QStringLiteral("extracted"));
    QString error;
    db->insertScanRequest(error, archive, true);
    db->insertScanRequest(error, child, true);
    ASSERT_EQ(error, QString());
    db->linkExtractedToArchive(archive.dataId, child.dataId, child.requestId);
    db->finishScanRequest(child.dataId, Verdict::Infected, Verdict::Infected);

    // The block gathers its list from these variables, which earlier steps of a workflow would
    // have set. threat_items and the two counts differ from each other (3, 4 and 2), so values in
    // swapped places would be noticed.
    const QVariantMap variables{
        {"data_id", "child"},
        {"distributed", true},
        {"threat_found", true},
        {"threat_items", 3},
        {"sanitize_failed", true},
        {"prevent_data_leak_failed", false},
        {"worst_data_id", "worst"},
        {"worst_request_id", 9000000000ull},
        {"worst_total_suspicious_or_infected_count", 4},
        {"_result.total_suspicious_or_infected_count", 2},
        {"archive_blocked_reason", QVariantList{2}},
    };
    ASSERT_TRUE(start(variables, {{"is_distribute_extracted_request", "&distributed"}}));
    const QVariantList values = context.m_variables.value("values_to_finalize_distribute_extracted").toList();
    // Booleans become 1 and 0. "[1,2]" joins the file's own reason 1 with the archive's 2 as JSON
    // text; sanitize_failed adds none, because no option here tells the block to act on it.
    // 9000000000 does not fit in 32 bits, so the worst request id must stay 64 bits wide.
    const QVariantList expected{1, 3, 1, 0, 1, tesk::verdictToPriority(Verdict::Infected), 0, QStringLiteral("[1,2]"),
                                QStringLiteral("worst"), 9000000000ull, 4u, 2u};
    EXPECT_EQ(values, expected);
    // ASSERT, because the at() calls below need these indexes to exist.
    ASSERT_EQ(values.size(), 12);
    // QVariant compares numbers by value across types, so the list comparison above would accept 4
    // for 4u. The types are therefore checked separately.
    EXPECT_EQ(values.at(7).typeId(), QMetaType::QString);
    EXPECT_EQ(values.at(9).typeId(), QMetaType::ULongLong);
    EXPECT_EQ(values.at(10).typeId(), QMetaType::UInt);
    // The child was finished as infected, so its link to the archive must no longer count as
    // clean.
    EXPECT_EQ(sql(QStringLiteral("SELECT clean FROM scan.archive_link WHERE request_id = %1").arg(child.requestId)),
              QStringLiteral("false"));

    // Index 6 reads the decision under its shipped name, whatever "output" names.
    cacheRequest(QStringLiteral("clean"), Verdict::NoThreatDetected);
    // The variables are replaced here, so no "allowed" is left from the first run, and the
    // decision goes to "decision".
    ASSERT_TRUE(start({{"data_id", "clean"}, {"distributed", true}},
                      {{"is_distribute_extracted_request", "&distributed"}, {"output", "decision"}}));
    const QVariantList clean = context.m_variables.value("values_to_finalize_distribute_extracted").toList();
    ASSERT_EQ(clean.size(), 12);
    // The file is clean and gets through, yet the value is 0, because "allowed" was not set in
    // this run.
    EXPECT_EQ(clean.at(6), QVariant(0));
    // Without reasons the text is still a JSON array and not an empty string.
    EXPECT_EQ(clean.at(7), QVariant(QStringLiteral("[]")));
}

} // namespace finalizescanresultblock_it
