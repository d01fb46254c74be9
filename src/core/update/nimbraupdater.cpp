#include "core/update/nimbraupdater.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "core/engines/coreenginekernel.h"
#include "update/logcategory.h"
#include "update/packagedescriptor.h"
#include "update/updatepool.h"

namespace tesk::update {

NimbraUpdater::NimbraUpdater(core::CoreEngineKernel* kernel, UpdatePool* pool)
    : kernel(kernel)
    , pool(pool)
{
    connect(this, &NimbraUpdater::update_signal, this, &NimbraUpdater::update_slot, Qt::QueuedConnection);
}

void NimbraUpdater::update_slot()
{
    const QDir databases = pool->getDatabasesDir();
    for (const Package& package : pool->getDatabasePackagesByState(PackageState::production)) {
        const PackageDescriptor* descriptor = nullptr;
        try {
            descriptor = PackageDescriptor::fromCache(databases.absoluteFilePath(package.descriptorPath),
                                                      package.generated);
        } catch (const Exception& e) {
            TESK_LOG(Log::WARNING, 4752, updateWorkflowLogCategory(), QStringLiteral("Parsing metadescriptor unsuccessfully"),
                     Log::createLogParameter(QStringLiteral("message"), e.message()));
            continue;
        }
        if (!descriptor->nimbraOnlyEngine)
            continue;
        // The kernel client turns every failure, a missing module included,
        // into a false answer, so each package of the run is offered.
        QString error;
        if (!kernel->updateEngine(package.engineId, QString(), error)) {
            TESK_LOG(Log::WARNING, 4720, updateWorkflowLogCategory(), QStringLiteral("Engine update failed"),
                     Log::createLogParameter(QStringLiteral("package.engineId"), package.engineId),
                     Log::createLogParameter(QStringLiteral("error"), error));
        }
    }
}

} // namespace tesk::update
