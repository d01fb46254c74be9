/*
 * Runs one engine test and turns its outcome into workflow variables and package states. The
 * options are read first, then the update pool and the kernel are fetched, and the configuration
 * the pool holds goes into the kernel's test. A pass ends in the settings being synchronised. A
 * failure takes one of three ways: roll back when the kernel gave no answer, fail the database
 * alone, or fail database and engine version together. The return value tells only whether the
 * services were there; the verdict is in the output variable.
 */
#include "core/engines/testengineblock.h"

#include "core/engines/coreenginekernel.h"
#include "core/engines/enginekernelframe.h"
#include "core/logcategory.h"
#include "core/update/coreupdatepool.h"
#include "update/updatecommon.h"
#include "workflow/blocks/optionnames.h"

namespace tesk::core {

namespace testengine {

const QString DATABASE_STATE_OPTION = QStringLiteral("database_state");

} // namespace testengine

TestEngineBlock::TestEngineBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace testengine;
    // Options must be declared here before run() reads them; the database state is the one this
    // block adds by name to the shared test options.
    enginekernel::declareTestOptions(*this, DATABASE_STATE_OPTION);
}

TestEngineBlock::~TestEngineBlock() = default;

bool TestEngineBlock::run()
{
    using namespace testengine;
    using update::PackageState;
    const QString engineId = getBlockOptionValue(enginekernel::ENGINE_OPTION).toString();
    const QString engineVersion = getBlockOptionValue(enginekernel::ENGINE_VERSION_OPTION).toString();
    const int timeout = enginekernel::timeoutOption(*this);
    const QString output = getBlockOptionValue(tesk::workflow::OUTPUT_OPTION).toString();
    const PackageState databaseState
        = update::stateStringToValue(getBlockOptionValue(DATABASE_STATE_OPTION).toString());

    TESK_LOG(Log::DEBUG, 260, workflowLogCategory(), QStringLiteral("Sending test engine task"),
             Log::createLogParameter(QStringLiteral("engine"), engineId),
             Log::createLogParameter(QStringLiteral("engineVersion"), engineVersion),
             Log::createLogParameter(QStringLiteral("databaseState"), QString::number(int(databaseState))));
    auto* pool = requiredService<UpdatePool>(blockName());
    // The kernel is looked up only once the pool is found, so a missing pool ends the run with the
    // output variable untouched.
    auto* kernel = pool ? requiredService<CoreEngineKernel>(blockName()) : nullptr;
    if (!kernel)
        return false;
    // Read before the test because both later steps need it: the first part goes to the kernel,
    // and the whole pair goes to synchroniseSettings as the state from before the test.
    const std::pair<QString, QString> stored = pool->getEngineConfiguration(engineId);
    QVariantMap answer;
    QString error;
    const bool passed = kernel->testEngine(engineId, engineVersion, timeout, answer, error, stored.first);
    // Captures by reference and builds the list when called, so the error text must already be
    // filled in by testEngine.
    const auto parameters = [&] {
        return QList<Log::LogParameter>{Log::createLogParameter(QStringLiteral("engineId"), engineId),
                                        Log::createLogParameter(QStringLiteral("engineVersion"), engineVersion),
                                        Log::createLogParameter(QStringLiteral("error"), error)};
    };

    if (!passed) {
        enginekernel::logMessage(Log::WARNING, {4599, QStringLiteral("Failed when testing engine")}, parameters);
        // Set ahead of the branches, so each of the three failure paths below leaves the same
        // verdict.
        m_context.insert(output, false);
        if (!enginekernel::kernelAnswered(answer)) {
            // No answer within the test's time: the packages staged for the
            // test go back to downloaded, so that a later cycle tests them
            // again rather than finding them staged until a restart.
            pool->rollbackEngineState(engineId);
            pool->rollbackDatabaseState(engineId);
            return true;
        }
        // A new database for an engine that works: only the database failed.
        if (databaseState == PackageState::downloaded
            && !pool->getDatabasePackage(engineId, PackageState::production).engineId.isEmpty()) {
            // With a downloaded database and another one in production, the engine version is
            // spared and the workflow learns its state through this variable.
            m_context.insert(enginekernel::ENGINE_STATE_VARIABLE, update::stateValueToString(PackageState::staging));
            pool->failDatabase(engineId, true);
            return true;
        }
        // Reached when the database state is not downloaded, or when no production database
        // exists: the failure cannot be pinned on the database alone, so both packages are failed.
        pool->failDatabase(engineId, true);
        pool->failEngine(engineId, engineVersion, true);
        enginekernel::logMessage(Log::DEBUG, {4801, QStringLiteral("Failed when testing engine")}, parameters);
        return true;
    }
    m_context.insert(output, true);
    enginekernel::logMessage(Log::DEBUG, {4802, QStringLiteral("Testing engine successfully")}, parameters);
    // Only a passed test gets here, so settings reported during a failed one never reach the pool.
    enginekernel::synchroniseSettings(*pool, engineId, answer, stored);
    return true;
}

} // namespace tesk::core
