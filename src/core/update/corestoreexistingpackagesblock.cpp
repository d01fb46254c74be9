/*
 * Extends the entries of the generic package list with live values from the status manager. run()
 * refuses to start without that manager and otherwise leaves the work to the generic block. Each
 * override takes the base class's result or falls back to it, so the generic fields stay as they
 * are. The overrides look the manager up through the context again and, if there is none, return
 * the generic result.
 */
#include "core/update/corestoreexistingpackagesblock.h"

#include "common/foundation/util/textutils.h"
#include "core/status/corestatusmanager.h"

namespace tesk::core {

namespace corepackagelist {

const QString ACTIVE = QStringLiteral("active");

// The status manager of the run; run() made sure there is one.
const CoreStatusManager* statusOf(const workflow::WorkflowContext& context)
{
    return context.m_services ? context.m_services->get<CoreStatusManager>() : nullptr;
}

// The messages of the engine's dependency issue recorded for that version.
QVariantList dependencyMessages(const CoreStatusManager& status, const QString& engineId, const QString& version)
{
    const QMap<QString, EngineIssues> issues = status.getEngineDependencyIssues();
    // The issues are keyed by the store form of the id, so the plain engine id has to be converted
    // before the look-up.
    const auto issue = issues.constFind(CoreStatusManager::engineIdToStoreId(engineId));
    // The map holds one issue per engine: a finding recorded for version 2.0 must not show up on
    // the package of version 1.9.
    if (issue == issues.cend() || issue->engineVersion != version)
        return {};
    return issue->messages;
}

} // namespace corepackagelist

StoreExistingPackagesBlock::StoreExistingPackagesBlock(workflow::WorkflowContext& context)
    : workflow::StoreExistingPackagesBlock(context)
{
}

StoreExistingPackagesBlock::~StoreExistingPackagesBlock() = default;

bool StoreExistingPackagesBlock::run()
{
    if (!requiredService<CoreStatusManager>(blockName()))
        return false;
    return workflow::StoreExistingPackagesBlock::run();
}

QVariantMap StoreExistingPackagesBlock::extractEngineInfo(const update::Package& package) const
{
    using namespace corepackagelist;
    QVariantMap entry = workflow::StoreExistingPackagesBlock::extractEngineInfo(package);
    const CoreStatusManager* status = statusOf(m_context);
    if (!status)
        return entry;
    // Running the version is not enough: a staging package with the same version number as the
    // running engine stays inactive.
    entry.insert(ACTIVE, status->isEngineActive(package.engineId, package.version)
                             && package.state == update::PackageState::production);
    const quint64 defined = status->getEngineStatus(package.engineId).definitionTime;
    // A zero time means none is known and becomes the empty text instead of being converted like a
    // real timestamp.
    entry.insert(QStringLiteral("def_time"), defined != 0 ? convertTimestampFromMsecToString(defined) : QString());
    entry.insert(QStringLiteral("notified_messages"), dependencyMessages(*status, package.engineId, package.version));
    return entry;
}

QVariantMap StoreExistingPackagesBlock::extractDatabaseInfo(const update::Package& package) const
{
    using namespace corepackagelist;
    QVariantMap entry = workflow::StoreExistingPackagesBlock::extractDatabaseInfo(package);
    const CoreStatusManager* status = statusOf(m_context);
    if (!status)
        return entry;
    entry.insert(ACTIVE, package.state == update::PackageState::production
                             && status->isDatabaseActive(package.engineId, package.version));
    return entry;
}

QString StoreExistingPackagesBlock::getNimbraEngineDbVersion(const QString& engineId)
{
    if (const CoreStatusManager* status = corepackagelist::statusOf(m_context)) {
        // An empty native version falls through to the generic answer below.
        const QString native = status->getEngineStatus(engineId).databaseNativeVersion;
        if (!native.isEmpty())
            return native;
    }
    return workflow::StoreExistingPackagesBlock::getNimbraEngineDbVersion(engineId);
}

} // namespace tesk::core
