// "SetActionResult" on a real, unstarted scan database holding the request
// "d1", whose worker records what reaches the request cache and which
// records each verdict call before folding it as the service does.

#include "core/sanitization_dlp/setactionresultblock.h"

#include "../coreblockrun.h"
#include "../scandbtestaccess.h"

#include "common/foundation/serviceregistry.h"
#include "core/scandb/scandb.h"
#include "support/qtprinters.h"
#include "support/rowname.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

namespace setactionresultblock_test {

using tesk::Verdict;
using tesk::core::ScanDb;

// Each row runs the block once and compares the traces it leaves: the returned transition, the
// action fields of the cached request, the run's classification variable, the worker's calls and
// the recorded verdict calls. SetUp caches the request and registers the database, then the test
// body sets the variables and starts the block. The database is registered under its base type, so
// the block's verdict call reaches the recording override. A last test starts the block with an
// empty registry.
const QString D1 = QStringLiteral("d1");

// Keeps the behaviour of the real database and adds a trace that the cached request can't give: a
// call that changes nothing in the request still counts, and so does a repeated one.
class VerdictRecordingScanDb : public ScanDb
{
public:
    VerdictRecordingScanDb()
        : ScanDb(nullptr)
    {
    }

    // The verdicts are kept as ints so that they compare directly with the numbers of the expected
    // call. The base call has to stay, because the test later checks that the real folding left
    // the cached verdict at InProgress.
    void finishScanRequest(const QString& dataId, const Verdict& requestVerdict, const Verdict& engineVerdict) override
    {
        calls.append({dataId, int(requestVerdict), int(engineVerdict)});
        ScanDb::finishScanRequest(dataId, requestVerdict, engineVerdict);
    }

    QList<std::tuple<QString, int, int>> calls;
};

// One run of the block: its options and variables, then what must be found afterwards. An empty
// "ran" or "failed" means that this action field of the request must be empty.
struct ActionRow
{
    std::string name;
    QVariantMap options;
    // Run variables beside "data_id".
    QVariantMap variables;
    // What starting the block returns. It is false for a mode other than "ds", but true for a
    // failed sanitization, which is an outcome to record and not an error of the block.
    bool transition;
    QString ran;
    QString failed;
    // The classification kept in the run and the cache; none when invalid.
    QVariant classification;
    // True when exactly one verdict call is expected, false when there must be none.
    bool finished;
};

// GoogleTest finds this through argument-dependent lookup and prints the row's name, not its raw
// bytes, when a check fails.
void PrintTo(const ActionRow& row, std::ostream* os)
{
    *os << row.name;
}

// A value that begins with "&" names a run variable to read, while "ds" is taken as written. The
// variable may be unset: without "classification" in the run, a success counts as classification
// 2.
const QVariantMap OPTIONS{{"data_id", "&data_id"},
                          {"post_action_result", "&sanitized"},
                          {"post_action_mode", "ds"},
                          {"sanitize_classification", "&classification"}};

// OPTIONS is const, so a row that changes the mode gets a map of its own and the other rows keep
// "ds".
QVariantMap withOption(const QString& name, const QVariant& value)
{
    return coretest::withOption(OPTIONS, name, value);
}

class SetActionResultTest : public testing::TestWithParam<ActionRow>
{
protected:
    void SetUp() override
    {
        auto owned = std::make_unique<testsupport::RecordingWorker>();
        // The plain pointer has to be taken before the move, which leaves "owned" null. From then
        // on the worker belongs to the database, so this pointer is good only as long as db lives.
        worker = owned.get();
        tesk::core::ScanDbTestAccess::setWorker(db, std::move(owned));
        // The request must be in the cache before the block runs, since the action fields are read
        // back from this entry.
        db.addToCache(testsupport::scanRequest(D1), false, false);
        services.add<ScanDb>(&db);
        context.m_services = &services;
    }

    // Copies the request inside the update callback, so a check reads a snapshot and holds no
    // pointer into the cache. Each call takes a fresh copy and therefore sees what the block has
    // changed since SetUp.
    tesk::core::ScanRequest cached()
    {
        tesk::core::ScanRequest copy;
        tesk::core::ScanDbTestAccess::update(db, D1,
                                             [&](tesk::core::CachedScanRequest& entry) { copy = *entry.request; });
        return copy;
    }

    // Declared first and so destroyed last: the registry keeps a plain pointer to it, the context
    // points at the registry, and "worker" points at an object it owns.
    VerdictRecordingScanDb db;
    testsupport::RecordingWorker* worker = nullptr;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

// The traces are checked separately because they don't go together. Classification 3 leaves no
// action and no classification but still makes the verdict call, while a failure records an action
// and makes no verdict call.
TEST_P(SetActionResultTest, TheOutcomeBecomesAnActionAClassificationAndAVerdictCall)
{
    const ActionRow& row = GetParam();
    context.m_variables = row.variables;
    // Assigning the row's map replaces all variables, so the data id has to be added afterwards.
    // Without it "&data_id" would name a variable that isn't there.
    context.m_variables.insert("data_id", D1);
    EXPECT_EQ(coretest::startBlock("SetActionResult", row.options, context), row.transition);

    EXPECT_EQ(cached().actionRan, row.ran);
    EXPECT_EQ(cached().actionFailed, row.failed);
    // value() returns an invalid QVariant for a missing key, which equals the row's QVariant().
    // The line therefore also checks the rows where no classification may be set.
    EXPECT_EQ(context.m_variables.value("_sanitize_classification"), row.classification);
    // All calls containing this text are kept, so comparing the whole list also catches a second
    // update. For classification 0 the one entry must be "updateCachedSanitizeClassification d1
    // 1".
    const QStringList kept = worker->calls().filter("updateCachedSanitizeClassification");
    if (row.classification.isValid())
        EXPECT_EQ(kept, QStringList{"updateCachedSanitizeClassification d1 " + row.classification.toString()});
    else
        EXPECT_TRUE(kept.isEmpty()) << kept.join(", ").toStdString();
    using Call = std::tuple<QString, int, int>;
    // The first number is the request verdict and the second the engine verdict, in the order the
    // override records them. Comparing whole lists makes both a missing and a repeated call fail.
    const QList<Call> finished = row.finished ? QList<Call>{Call{D1, 1003, 255}} : QList<Call>{};
    EXPECT_EQ(db.calls, finished);
    // Sanitized never decides a request's verdict.
    EXPECT_EQ(cached().verdict, Verdict::InProgress);
}

// The mode is compared with its case, so "DS" records nothing. A true non_persistent_enabled then
// overrides the result, even a false or absent one. On success, classifications 0 and 1 both
// become 1, and 2 stays 2. The type matters too: qint64(2) is read as an integer, but the double
// 0.0 becomes 2 and not 1. GoogleTest allows only letters, digits and underscores in test names,
// so the worded row names need the generator at the end and must stay distinct.
INSTANTIATE_TEST_SUITE_P(Rows, SetActionResultTest,
                         testing::Values(ActionRow{"a success without a classification is fully sanitized",
                                                   OPTIONS,
                                                   {{"sanitized", true}},
                                                   true,
                                                   "Sanitized",
                                                   "",
                                                   2,
                                                   true},
                                         ActionRow{"a success without the option is fully sanitized",
                                                   QVariantMap{{"data_id", "&data_id"},
                                                               {"post_action_result", "&sanitized"},
                                                               {"post_action_mode", "ds"}},
                                                   {{"sanitized", true}, {"classification", 0}},
                                                   true,
                                                   "Sanitized",
                                                   "",
                                                   2,
                                                   true},
                                         ActionRow{"classification 0 is partial",
                                                   OPTIONS,
                                                   {{"sanitized", true}, {"classification", 0}},
                                                   true,
                                                   "Sanitized Partially",
                                                   "",
                                                   1,
                                                   true},
                                         ActionRow{"classification 1 is partial",
                                                   OPTIONS,
                                                   {{"sanitized", true}, {"classification", 1}},
                                                   true,
                                                   "Sanitized Partially",
                                                   "",
                                                   1,
                                                   true},
                                         ActionRow{"classification 2 is full",
                                                   OPTIONS,
                                                   {{"sanitized", true}, {"classification", qint64(2)}},
                                                   true,
                                                   "Sanitized",
                                                   "",
                                                   2,
                                                   true},
                                         ActionRow{"a floating-point classification counts as 2",
                                                   OPTIONS,
                                                   {{"sanitized", true}, {"classification", 0.0}},
                                                   true,
                                                   "Sanitized",
                                                   "",
                                                   2,
                                                   true},
                                         ActionRow{"a classification above 2 names no action",
                                                   OPTIONS,
                                                   {{"sanitized", true}, {"classification", 3}},
                                                   true,
                                                   "",
                                                   "",
                                                   QVariant(),
                                                   true},
                                         ActionRow{"a failure is a failed action and nothing else",
                                                   OPTIONS,
                                                   {{"sanitized", false}, {"classification", 0}},
                                                   true,
                                                   "",
                                                   "Sanitization Failed",
                                                   QVariant(),
                                                   false},
                                         ActionRow{"a non-persistent run succeeds whatever the result says",
                                                   OPTIONS,
                                                   {{"sanitized", false}, {"non_persistent_enabled", true}},
                                                   true,
                                                   "Sanitized",
                                                   "",
                                                   2,
                                                   true},
                                         ActionRow{"a non-persistent run does not read the result",
                                                   OPTIONS,
                                                   {{"non_persistent_enabled", true}},
                                                   true,
                                                   "Sanitized",
                                                   "",
                                                   2,
                                                   true},
                                         ActionRow{"a non-persistent flag that is not true reads the result",
                                                   OPTIONS,
                                                   {{"sanitized", false}, {"non_persistent_enabled", false}},
                                                   true,
                                                   "",
                                                   "Sanitization Failed",
                                                   QVariant(),
                                                   false},
                                         ActionRow{"the mode in upper case records nothing",
                                                   withOption("post_action_mode", "DS"),
                                                   {{"sanitized", true}},
                                                   false,
                                                   "",
                                                   "",
                                                   QVariant(),
                                                   false},
                                         ActionRow{"another mode records nothing",
                                                   withOption("post_action_mode", "encrypt"),
                                                   {{"sanitized", false}},
                                                   false,
                                                   "",
                                                   "",
                                                   QVariant(),
                                                   false}),
                         testsupport::rowName<ActionRow>);

// The options and variables describe a successful run, so the missing database alone accounts for
// the false return.
TEST(SetActionResultWithoutServicesTest, WithoutAScanDatabaseTheBlockFollowsError)
{
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
    context.m_services = &services;
    context.m_variables = {{"data_id", D1}, {"sanitized", true}};
    EXPECT_FALSE(coretest::startBlock("SetActionResult", OPTIONS, context));
    // The same variables with a database would set this to 2, so its absence shows that the block
    // leaves no classification behind when it can't record the outcome.
    EXPECT_FALSE(context.m_variables.contains("_sanitize_classification"));
}

} // namespace setactionresultblock_test
