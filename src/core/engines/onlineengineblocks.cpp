#include "core/engines/onlineengineblocks.h"

#include "core/coreconstants.h"
#include "core/logcategory.h"
#include "core/status/corestatusmanager.h"
#include "core/status/statusconstants.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/log/logger.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QStringList>

namespace tesk::core {

namespace {
namespace onlineengines {

const QString PREFIX_OPTION = QStringLiteral("prefix");
const QString ENGINE_OPTION = QStringLiteral("engine");
const QString ENGINE_NAME_OPTION = QStringLiteral("engineName");

// The engine types an engine name may choose, by the text it must hold, in
// the order they are tried: a name holding both texts chooses the first.
const QList<EngineType> CHOOSABLE_TYPES{DLP_ENGINE, DS_ENGINE};

} // namespace onlineengines
} // namespace

GetCoreOnlineEngineBlock::GetCoreOnlineEngineBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

GetCoreOnlineEngineBlock::~GetCoreOnlineEngineBlock() = default;

bool GetCoreOnlineEngineBlock::run()
{
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const auto* status = requiredService<CoreStatusManager>(QStringLiteral("GetCoreOnlineEngineBlock"));
    if (!status)
        return false;

    // One call, so that position i of the three lists is the same engine.
    const QVariantMap online = status->getOnlineEngines();
    QStringList ids;
    QStringList versions;
    QStringList databaseVersions;
    for (auto it = online.cbegin(); it != online.cend(); ++it) {
        const QVariantMap engine = it.value().toMap();
        ids.append(it.key());
        versions.append(engine.value(ekm::status::engineVersion()).toString());
        databaseVersions.append(engine.value(ekm::status::databaseVersion()).toString());
    }

    m_context.insert(QStringLiteral("%1.ids").arg(output), ids);
    TESK_LOG(Log::DEBUG, 4568, workflowLogCategory(), QStringLiteral("Online engine ids"),
             Log::createLogParameter(QStringLiteral("engine_ids"), ids));
    m_context.insert(QStringLiteral("%1.versions").arg(output), versions);
    TESK_LOG(Log::DEBUG, 4569, workflowLogCategory(), QStringLiteral("Online engine version"),
             Log::createLogParameter(QStringLiteral("engine_versions"), versions));
    m_context.insert(QStringLiteral("%1.dbversions").arg(output), databaseVersions);
    TESK_LOG(Log::DEBUG, 4570, workflowLogCategory(), QStringLiteral("Online database version"),
             Log::createLogParameter(QStringLiteral("database_versions"), databaseVersions));
    return true;
}

GetEngineIdIfOnlineByPrefixBlock::GetEngineIdIfOnlineByPrefixBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(onlineengines::PREFIX_OPTION, workflow::BlockOption::Required, workflow::BlockOption::Literal,
                   workflow::BlockOption::String);
    workflow::declareVariableName(*this);
}

GetEngineIdIfOnlineByPrefixBlock::~GetEngineIdIfOnlineByPrefixBlock() = default;

bool GetEngineIdIfOnlineByPrefixBlock::run()
{
    const QString prefix = getBlockOptionValue(onlineengines::PREFIX_OPTION).toString();
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const auto* status = requiredService<CoreStatusManager>(QStringLiteral("GetEngineIdIfOnlineByPrefixBlock"));
    if (!status)
        return false;

    for (const QString& id : status->getOnlineEngineIds()) {
        if (id.startsWith(prefix, Qt::CaseInsensitive)) {
            m_context.insert(output, id);
            return true;
        }
    }
    return false;
}

GetEngineInterfaceVersionBlock::GetEngineInterfaceVersionBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    // An empty text from the run is no name, so that "engineName" holds; a
    // list or map is the caller's fault (400).
    addBlockOption(onlineengines::ENGINE_OPTION, workflow::BlockOption::Optional, workflow::BlockOption::Reference,
                   workflow::BlockOption::String | workflow::BlockOption::ConvertibleToString);
    addBlockOption(onlineengines::ENGINE_NAME_OPTION, workflow::BlockOption::Optional, workflow::BlockOption::Literal,
                   workflow::BlockOption::String);
    workflow::declareVariableName(*this);
}

GetEngineInterfaceVersionBlock::~GetEngineInterfaceVersionBlock() = default;

bool GetEngineInterfaceVersionBlock::run()
{
    using namespace onlineengines;
    const QString engine = getBlockOptionValue(ENGINE_OPTION).toString();
    const QString engineName = getBlockOptionValue(ENGINE_NAME_OPTION).toString();
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const auto* status = requiredService<CoreStatusManager>(QStringLiteral("GetEngineInterfaceVersionBlock"));
    if (!status)
        return false;

    const QString name = engine.isEmpty() ? engineName : engine;
    for (const EngineType type : CHOOSABLE_TYPES) {
        if (!name.contains(engineTypeToString.value(int(type)), Qt::CaseSensitive))
            continue;
        const QList<CoreEngineStatus> candidates = status->getEngineStatus(quint32(type));
        if (!candidates.isEmpty())
            m_context.insert(output, candidates.first().engineInterfaceVersion);
        break;
    }
    return true;
}

} // namespace tesk::core
