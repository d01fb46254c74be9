/*
 * Has the engine kernel test an engine version with the configuration stored in the pool. When the
 * test fails with an answer from the kernel, the pool is told to mark both the database and the
 * engine package permanently failed. The context gets false under the output name in that case and
 * also when no answer came.
 */
#include "core/engines/testdatabaseblock.h"

#include "core/engines/coreenginekernel.h"
#include "core/engines/enginekernelframe.h"
#include "core/logcategory.h"
#include "core/update/coreupdatepool.h"
#include "workflow/blocks/optionnames.h"

namespace tesk::core {

TestDatabaseBlock::TestDatabaseBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    enginekernel::declareTestOptions(*this);
}

TestDatabaseBlock::~TestDatabaseBlock() = default;

bool TestDatabaseBlock::run()
{
    const QString engineId = getBlockOptionValue(enginekernel::ENGINE_OPTION).toString();
    const QString engineVersion = getBlockOptionValue(enginekernel::ENGINE_VERSION_OPTION).toString();
    const int timeout = enginekernel::timeoutOption(*this);
    const QString output = getBlockOptionValue(tesk::workflow::OUTPUT_OPTION).toString();

    TESK_LOG(Log::DEBUG, 420, workflowLogCategory(), QStringLiteral("Sending test database task"),
             Log::createLogParameter(QStringLiteral("engine"), engineId),
             Log::createLogParameter(QStringLiteral("engineVersion"), engineVersion));
    auto* pool = requiredService<UpdatePool>(blockName());
    // Looked up only when the pool was found, so one missing service is reported at a time and the
    // null test below covers both.
    auto* kernel = pool ? requiredService<CoreEngineKernel>(blockName()) : nullptr;
    if (!kernel)
        return false;
    const QString configuration = pool->getEngineConfiguration(engineId).first;
    QVariantMap answer;
    QString error;
    if (kernel->testEngine(engineId, engineVersion, timeout, answer, error, configuration))
        return true;

    TESK_LOG(Log::WARNING, 4552, workflowLogCategory(), QStringLiteral("Failed when testing database"),
             Log::createLogParameter(QStringLiteral("engineId"), engineId),
             Log::createLogParameter(QStringLiteral("engineVersion"), engineVersion),
             Log::createLogParameter(QStringLiteral("error"), error));
    // A failure without an answer is no verdict on the packages, so their states stay as they are.
    if (enginekernel::kernelAnswered(answer)) {
        pool->failDatabase(engineId, true);
        pool->failEngine(engineId, engineVersion, true);
    }
    // A passed test or a missing service returns earlier, without this variable being written.
    m_context.insert(output, false);
    return false;
}

} // namespace tesk::core
