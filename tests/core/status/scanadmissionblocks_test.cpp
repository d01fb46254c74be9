// "CheckCoreCompatible", "AddPendingRequest" and "CheckIfEngineIdOnline"
// against a real status manager fed engine statuses, with pending requests
// cached in a real, unstarted scan database.

#include "core/status/scanadmissionblocks.h"

#include "../coreblockrun.h"
#include "../scandbtestaccess.h"
#include "statustestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/coreconstants.h"
#include "core/scandb/scandb.h"
#include "core/status/corestatusmanager.h"
#include "support/qtprinters.h"

#include <QtCore/QDateTime>

#include <gtest/gtest.h>

#include <optional>

namespace scanadmissionblocks_test {

using statustest::engineStatus;
using tesk::core::ScanDb;
using tesk::core::ScanDbTestAccess;
using tesk::core::ScanRequest;

// The adjacent literals join into one string, and the mandatory engine test compares the whole of
// it, so a change of even one space in the block's wording shows up there.
const QString MANDATORY_MESSAGE =
    QStringLiteral("Corvane Core is not ready for file submission (mandatory engine(s) are not available yet now), "
                   "please try again later");

// The options of the engine checks, each a reference to the variable of its
// own name.
const QVariantMap AV_OPTIONS{{"check_av_engine", "&check_av_engine"},
                             {"av_engine_number", "&av_engine_number"},
                             {"excluded_engines", "&excluded_engines"}};

// A test sets engine statuses, calls start() with a block type, and reads the outcome from the
// return value, the context's variables, the captured log or the scan database's cache. GoogleTest
// builds a new fixture for each test, so engines and cached requests carry over only between the
// rows of one test.
class ScanAdmissionBlocks : public testing::Test
{
protected:
    void SetUp() override
    {
        // The recording worker is given to the database before a block can add a request. As the
        // database is not started, added requests are looked up in its cache.
        ScanDbTestAccess::setWorker(db, std::make_unique<testsupport::RecordingWorker>());
        // Two active anti-malware engines; an inactive one and an active one
        // of another type, which never count.
        status.setEngineStatus(QString(), {{QStringLiteral("alpha_1_linux"), engineStatus(1)},
                                           {QStringLiteral("beta_1_linux"), engineStatus(1)},
                                           {QStringLiteral("delta_1_linux"), engineStatus(1, "1.0", false)},
                                           {QStringLiteral("gamma_1_linux"), engineStatus(2)}});
        // Each service is registered under an explicit type and by the address of a fixture
        // member, so the blocks work on the same objects that the tests change and inspect.
        services.add<tesk::core::CoreStatusManager>(&status);
        services.add<ScanDb>(&db);
        context.m_services = &services;
    }

    // Replaces all variables before the block starts, so an "_errorCode" or timestamp left by the
    // previous row cannot be mistaken for this run's. The return value tells whether the block
    // passed.
    bool start(const QString& type, const QVariantMap& variables, const QVariantMap& options)
    {
        context.m_variables = variables;
        return coretest::startBlock(type, options, context);
    }

    // A missing name gives an invalid variant, so comparing it with an expected value such as 503
    // fails instead of matching by accident.
    QVariant variable(const char* name) const { return context.m_variables.value(QString::fromLatin1(name)); }

    testsupport::LogCapture log;
    tesk::core::CoreStatusManager status;
    ScanDb db{nullptr};
    // The registry and the context refer to the members above them. Members are destroyed in
    // reverse order, so both are gone before the objects they point to.
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(ScanAdmissionBlocks, TheEngineCheckCountsActiveAntiMalwareEnginesOutsideTheExcludedOnes)
{
    const QStringList alpha{QStringLiteral("alpha_1_linux")};
    // The two blocks get separate expectations because they differ for one input: with alpha
    // excluded through a variant list, CheckCoreCompatible still passes with 2 of 2, while
    // AddPendingRequest finds one engine and refuses.
    struct Row
    {
        const char* name;
        QVariantMap variables;
        bool compatible;    // CheckCoreCompatible
        bool pendingPasses; // AddPendingRequest
        int logId;          // of CheckCoreCompatible: 4918, 4919, 0 for none, -1 not looked at
    };
    // The bar is measured against alpha and beta. A number of 2 passes, excluding alpha leaves 1
    // and fails, and 3 fails because neither the inactive delta nor gamma, of type 2, raises the
    // count.
    const Row rows[] = {
        {"two of two", {{"check_av_engine", true}, {"av_engine_number", 2}}, true, true, 0},
        {"one of two excluded", {{"check_av_engine", true}, {"av_engine_number", 2}, {"excluded_engines", alpha}},
         false, false, 4919},
        {"the excluded as a variant list", {{"check_av_engine", true}, {"av_engine_number", 2},
          {"excluded_engines", QVariantList{QStringLiteral("alpha_1_linux")}}}, true, false, 0},
        {"exclusion is case-sensitive", {{"check_av_engine", true}, {"av_engine_number", 2},
          {"excluded_engines", QStringList{QStringLiteral("ALPHA_1_linux")}}}, true, true, 0},
        {"inactive and other engines do not count", {{"check_av_engine", true}, {"av_engine_number", 3}}, false, false,
         4919},
        {"the check off", {{"check_av_engine", false}, {"av_engine_number", 5}}, true, true, 4918},
        {"a number of 0", {{"check_av_engine", true}, {"av_engine_number", 0}}, true, true, 4918},
        // Whether -1 counts as no number or as a bar always cleared, it passes.
        {"a negative number", {{"check_av_engine", true}, {"av_engine_number", -1}}, true, true, -1},
        {"nothing given", {}, true, true, 4918},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The capture gathers lines over the whole loop, so each row compares the growth of the
        // counts. The growth is checked before AddPendingRequest runs, which keeps that block's
        // own log lines out of it.
        const int before4918 = log.countId(4918);
        const int before4919 = log.countId(4919);
        EXPECT_EQ(start(QStringLiteral("CheckCoreCompatible"), row.variables, AV_OPTIONS), row.compatible);
        // CheckCoreCompatible reports a refusal by its return value alone; unlike
        // AddPendingRequest, it sets no error code.
        EXPECT_FALSE(context.m_variables.contains(QStringLiteral("_errorCode")));
        if (row.logId >= 0) {
            EXPECT_EQ(log.countId(4918) - before4918, row.logId == 4918 ? 1 : 0);
            EXPECT_EQ(log.countId(4919) - before4919, row.logId == 4919 ? 1 : 0);
        }

        EXPECT_EQ(start(QStringLiteral("AddPendingRequest"), row.variables, AV_OPTIONS), row.pendingPasses);
        // The refusal is stored in three forms: a status code, the plain text, and a map holding
        // the same text under "err".
        if (!row.pendingPasses) {
            EXPECT_EQ(variable("_errorCode"), QVariant(503));
            EXPECT_EQ(variable("_errorMsgString"), QVariant(tesk::core::TOO_FEW_AV_ENGINES));
            EXPECT_EQ(variable("_errorMsg"), QVariant(QVariantMap{{"err", tesk::core::TOO_FEW_AV_ENGINES}}));
        }
    }
    const QList<QString> refusals = log.linesWithId(4919);
    // Calling first() on an empty list is undefined, so the test must stop here if no refusal was
    // logged.
    ASSERT_FALSE(refusals.isEmpty());
    for (const QString& part : {QStringLiteral("DEBUG"), QStringLiteral("core.workflow"),
                                QStringLiteral("Not enough active engine to start workflow")})
        EXPECT_TRUE(refusals.first().contains(part)) << part.toStdString();
    EXPECT_TRUE(log.linesWithId(4918).first().contains(QStringLiteral("No workflow engine check in effect")));
}

TEST_F(ScanAdmissionBlocks, WithoutAnyEngineOnlyAnAbsentCheckPasses)
{
    // An empty map takes the place of the four engines from SetUp, which leaves a count of 0. A
    // bar of 5 still passes while the check is off, and the lowest real bar, 1, is refused.
    status.setEngineStatus(QString(), {});
    const QVariantMap unchecked{{"check_av_engine", false}, {"av_engine_number", 5}};
    EXPECT_TRUE(start(QStringLiteral("CheckCoreCompatible"), unchecked, AV_OPTIONS));
    EXPECT_TRUE(start(QStringLiteral("AddPendingRequest"), unchecked, AV_OPTIONS));
    const QVariantMap checked{{"check_av_engine", true}, {"av_engine_number", 1}};
    EXPECT_FALSE(start(QStringLiteral("CheckCoreCompatible"), checked, AV_OPTIONS));
    EXPECT_FALSE(start(QStringLiteral("AddPendingRequest"), checked, AV_OPTIONS));
}

TEST_F(ScanAdmissionBlocks, MandatoryEnginesMustAllBeInTheRegistryExactlyAsWritten)
{
    struct Row
    {
        const char* name;
        // An invalid variant here means that the variable is not set at all, a case apart from one
        // that is set to false.
        QVariant check;
        QVariant engines;
        bool passes;
    };
    // Presence in the registry is what counts here, so the inactive delta is accepted, although
    // the engine count leaves it out.
    const Row rows[] = {
        {"an empty list", true, QStringList(), true},
        {"one online", true, QStringList{"alpha_1_linux"}, true},
        {"an inactive engine is in the registry", true, QStringList{"delta_1_linux"}, true},
        {"other letter case", true, QStringList{"Alpha_1_linux"}, false},
        {"one of two missing", true, QStringList{"alpha_1_linux", "omega_1_linux"}, false},
        {"a variant list is converted", true, QVariantList{"alpha_1_linux", "beta_1_linux"}, true},
        {"the check off", false, QStringList{"omega_1_linux"}, true},
        {"the check absent", QVariant(), QStringList{"omega_1_linux"}, true},
    };
    const QVariantMap options{{"check_mandatory_engine", "&check"}, {"mandatory_engines", "&engines"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The data id is needed even for the refused rows: without one the block writes nothing
        // anyway, and an empty cache would not prove that the refusal came before the write.
        QVariantMap variables{{"engines", row.engines}, {"data_id", "pending"}};
        if (row.check.isValid())
            variables.insert(QStringLiteral("check"), row.check);
        EXPECT_EQ(start(QStringLiteral("AddPendingRequest"), variables, options), row.passes);
        // A refusal leaves nothing in the scan database.
        EXPECT_EQ(ScanDbTestAccess::cachedIds(db), row.passes ? QStringList{"pending"} : QStringList());
        if (!row.passes) {
            EXPECT_EQ(variable("_errorCode"), QVariant(503));
            EXPECT_EQ(variable("_errorMsgString"), QVariant(MANDATORY_MESSAGE));
        }
        // Each row uses the same data id, so without this an entry from a passing row would still
        // be there when a refused row expects an empty cache.
        db.clearCache();
    }
}

TEST_F(ScanAdmissionBlocks, APendingRequestCarriesTheCallerRuleAddressesAndOneClockReading)
{
    // The caller and the rule are read from variables with fixed names, while the two addresses
    // reach the block through options that refer to "callback" and "sanitized".
    const QVariantMap variables{{"data_id", "0123456789abcdef0123456789abcdef"},
                                {"user.id", 42u},
                                {"_workflow.rule_name", "Rule A"},
                                {"_workflow.rule_id", quint64(7)},
                                {"callback", "https://callback.test/done"},
                                {"sanitized", "https://callback.test/sanitized"}};
    // The readings before and after enclose the block's own one, so the timestamp can be checked
    // without a fixed clock.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(start(QStringLiteral("AddPendingRequest"), variables,
                      {{"callback_url", "&callback"}, {"sanitized_url", "&sanitized"}}));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    // The callback copies the request out of the cache. If it does not run, the optional stays
    // empty and the assertion below ends the test before the value is read.
    std::optional<ScanRequest> cached;
    ScanDbTestAccess::update(db, QStringLiteral("0123456789abcdef0123456789abcdef"),
                             [&](tesk::core::CachedScanRequest& entry) { cached = *entry.request; });
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->userId, 42u);
    EXPECT_EQ(cached->rule, QStringLiteral("Rule A"));
    EXPECT_EQ(cached->ruleId, 7u);
    EXPECT_EQ(cached->callbackUrl, QStringLiteral("https://callback.test/done"));
    EXPECT_EQ(cached->sanitizedCallbackUrl, QStringLiteral("https://callback.test/sanitized"));
    EXPECT_EQ(cached->verdict, tesk::Verdict::InProgress);
    EXPECT_GE(cached->receiveDataTimestamp, before);
    EXPECT_LE(cached->receiveDataTimestamp, after);
    // Start, upload and receive time must be equal to the millisecond, as must the two "file_info"
    // variables. Separate clock readings would agree on most runs and differ on some.
    EXPECT_EQ(cached->startTime, quint64(cached->receiveDataTimestamp));
    EXPECT_EQ(cached->uploadTimestamp, quint64(cached->receiveDataTimestamp));
    EXPECT_EQ(variable("file_info.receive_data_timestamp"), QVariant(quint64(cached->receiveDataTimestamp)));
    EXPECT_EQ(variable("file_info.upload_timestamp"), QVariant(quint64(cached->receiveDataTimestamp)));
}

TEST_F(ScanAdmissionBlocks, APendingRequestWithoutCallerOrRuleTakesEmptyValues)
{
    // With a data id alone the request is still cached; a missing user or rule id becomes 0 and
    // missing texts become empty strings.
    ASSERT_TRUE(start(QStringLiteral("AddPendingRequest"), {{"data_id", "d"}}, {}));
    std::optional<ScanRequest> cached;
    ScanDbTestAccess::update(db, QStringLiteral("d"), [&](tesk::core::CachedScanRequest& entry) { cached = *entry.request; });
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->userId, 0u);
    EXPECT_EQ(cached->rule, QString());
    EXPECT_EQ(cached->ruleId, 0u);
    EXPECT_EQ(cached->callbackUrl, QString());
    EXPECT_EQ(cached->sanitizedCallbackUrl, QString());
}

TEST_F(ScanAdmissionBlocks, WithoutADataIdAddPendingRequestPassesAndWritesNothing)
{
    // An absent data id and an empty one are treated alike. Comparing the whole variable map shows
    // that neither timestamps nor error variables were added.
    for (const QVariantMap& variables : {QVariantMap(), QVariantMap{{"data_id", ""}}}) {
        ASSERT_TRUE(start(QStringLiteral("AddPendingRequest"), variables, {}));
        EXPECT_EQ(context.m_variables, variables);
        EXPECT_TRUE(ScanDbTestAccess::cachedIds(db).isEmpty());
    }
}

TEST_F(ScanAdmissionBlocks, CheckIfEngineIdOnlineLooksForTheWholeIdExactly)
{
    // Only presence under the exact key matters, so the inactive delta and gamma, of another type,
    // are online, while a prefix such as "alpha_1" or a different letter case is not.
    const std::pair<const char*, bool> rows[] = {
        {"alpha_1_linux", true},  {"delta_1_linux", true},  {"gamma_1_linux", true}, {"Alpha_1_linux", false},
        {"alpha_1", false},       {"alpha_2_linux", false}, {"alpha", false},
    };
    for (const auto& [engineId, online] : rows) {
        EXPECT_EQ(start(QStringLiteral("CheckIfEngineIdOnline"), {{"engine", engineId}}, {{"engine_id", "&engine"}}),
                  online)
            << engineId;
        // Just the input variable remains, so an offline engine is reported by the return value
        // without an error variable.
        EXPECT_EQ(context.m_variables.size(), 1) << engineId;
    }
}

} // namespace scanadmissionblocks_test
