/*
 * Adds the core's own findings to the dashboard issues and lists the core instances that share a
 * database. The first block collects its issues through addIssue() and then hands over to the
 * generic block's run(), whose result it returns. The second passes three checks in a fixed order,
 * configuration loader, database mode and registry query, and writes either the list or one error
 * text, never both.
 */
#include "core/status/statusreplyblocks.h"

#include "core/config/coreconfigloader.h"
#include "core/config/dbmode.h"
#include "core/optionalservice.h"
#include "core/status/corestatusmanager.h"
#include "core/warehouse/instancedb.h"

#include "update/updatedownloader.h"
#include "workflow/blocks/optionnames.h"

namespace tesk::core {

namespace {
namespace statusreplies {

const QString ERROR_OUTPUT_OPTION = QStringLiteral("errorOutput");

} // namespace statusreplies
} // namespace

StoreIssuesCoreBlock::StoreIssuesCoreBlock(workflow::WorkflowContext& context)
    : StoreIssuesBlock(context)
{
}

StoreIssuesCoreBlock::~StoreIssuesCoreBlock() = default;

bool StoreIssuesCoreBlock::run()
{
    const auto* downloader = optionalService<update::UpdateDownloader>(m_context);
    if (downloader && downloader->getDiskSpaceLow())
        addIssue(QStringLiteral("disk_space_issue"),
                 QStringLiteral("Update packages can not be downloaded due to insufficient space"), false,
                 workflow::LEVEL_WARNING);

    if (const auto* status = optionalService<CoreStatusManager>(m_context)) {
        if (!status->getEngineIssues().isEmpty())
            addIssue(QStringLiteral("engines_issue"),
                     QStringLiteral("There are one or more issue(s) with some active engines. Go to "
                                    "Inventory/Modules page to check"),
                     false, workflow::LEVEL_WARNING);
        const QMap<QString, EngineIssues> records = status->getEngineDependencyIssues();
        for (const EngineIssues& record : records) {
            // The number restarts for each record and is raised before use, so a record "x" with
            // two messages gives "x_1" and "x_2". It follows the order of the messages, so the ids
            // of later ones shift when an earlier message goes away.
            int position = 0;
            for (const QVariant& message : record.messages) {
                const QVariantMap entry = message.toMap();
                // The record's first member holds the engine's name, as its makers fill it.
                addIssue(record.id + QLatin1Char('_') + QString::number(++position),
                         record.engineId + QStringLiteral(": ") + entry.value(QStringLiteral("message")).toString(),
                         true, entry.value(QStringLiteral("level")).toString());
            }
        }
    }
    // The generic run comes last, so the core's issues are already collected when it adds its own.
    return StoreIssuesBlock::run();
}

StoreCoreStatusBlock::StoreCoreStatusBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
    workflow::declareVariableName(*this, statusreplies::ERROR_OUTPUT_OPTION);
}

StoreCoreStatusBlock::~StoreCoreStatusBlock() = default;

bool StoreCoreStatusBlock::run()
{
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const QString errorOutput = getBlockOptionValue(statusreplies::ERROR_OUTPUT_OPTION).toString();
    const auto* loader = optionalService<CoreConfigLoader>(m_context);
    if (!loader) {
        m_context.insert(errorOutput, QStringLiteral("Error when getting instances information"));
        return false;
    }
    if (!isSharedDbMode(dbModeType(loader->getDBMode()))) {
        m_context.insert(errorOutput, QStringLiteral("Instances information can only be queried in shared mode"));
        return false;
    }
    auto* registry = optionalService<InstanceDb>(m_context);
    QList<CoreInstance> instances;
    // A null registry and a failed query give the same text. A query that succeeds with no
    // instances is no error and yields an empty "statuses" list.
    if (!registry || !registry->getAllInstances(instances)) {
        m_context.insert(errorOutput, QStringLiteral("Error when querying instances information"));
        return false;
    }
    QVariantList statuses;
    // The cast makes the variant hold a plain int, whatever integer type the id has.
    for (const CoreInstance& instance : std::as_const(instances))
        statuses.append(QVariantMap{{QStringLiteral("instance_name"), instance.name},
                                    {QStringLiteral("instance_id"), int(instance.id)}});
    m_context.insert(output, QVariantMap{{QStringLiteral("statuses"), statuses}});
    return true;
}

} // namespace tesk::core
