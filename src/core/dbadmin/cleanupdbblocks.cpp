/*
 * Starts the clean-up of one file store on request and reports how far each of the three has come.
 * CleanupDbBlock answers first, then turns the submitted name into a store and calls its
 * cleanupDb(). GetCleanupDbStatusBlock asks the stores for their codes and words them through
 * statusWord(). The two blocks share no state of their own: progress is kept in the stores, so the
 * second can run while the first is still busy.
 */
#include "core/dbadmin/cleanupdbblocks.h"

#include "core/storage/dlpstorage.h"
#include "core/storage/quarantine.h"
#include "core/storage/sanitizedstorage.h"
#include "core/warehouse/maintenanceconstants.h"

#include "workflow/blocks/optionnames.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>

namespace tesk::core {

namespace {

const QString DB_NAME_OPTION = QStringLiteral("db_name");

// A store's clean-up status as the reply words it; empty for a code it does not know.
QString statusWord(int code)
{
    // Built once, on first use, and only read afterwards, so concurrent runs can share it.
    static const QMap<int, QString> words{{0, QStringLiteral("ready")},
                                          {1, QStringLiteral("running")},
                                          {2, QStringLiteral("done")}};
    return words.value(code);
}

} // namespace

CleanupDbBlock::CleanupDbBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(DB_NAME_OPTION, workflow::BlockOption::Required, workflow::BlockOption::Reference,
                   workflow::BlockOption::String);
    workflow::declareVariableName(*this);
}

bool CleanupDbBlock::run()
{
    const QString dbName = getBlockOptionValue(DB_NAME_OPTION).toString();
    // Read for its failure alone; it has to stay above the reply, after which an unreadable option
    // could no longer change the answer.
    getBlockOptionValue(workflow::OUTPUT_OPTION);

    const QJsonObject body{{QStringLiteral("status"), QStringLiteral("running")}};
    // Sent before the name is looked up, so a name that matches no store gets this same 200.
    sendRestMessage(200, QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), true, {});

    const std::optional<MaintainedStore> store = maintainedStoreNamed(dbName);
    if (!store)
        return true;
    switch (*store) {
    case MaintainedStore::Dlp:
        if (auto* dlp = requiredService<DLPStorage>(blockName()))
            dlp->cleanupDb();
        break;
    case MaintainedStore::Sanitized:
        if (auto* sanitized = requiredService<SanitizedStorage>(blockName()))
            sanitized->cleanupDb();
        break;
    case MaintainedStore::Quarantine:
        if (auto* quarantine = requiredService<Quarantine>(blockName()))
            quarantine->cleanupDb();
        break;
    }
    return true;
}

GetCleanupDbStatusBlock::GetCleanupDbStatusBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

bool GetCleanupDbStatusBlock::run()
{
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    auto* dlp = requiredService<DLPStorage>(blockName());
    auto* sanitized = requiredService<SanitizedStorage>(blockName());
    auto* quarantine = requiredService<Quarantine>(blockName());
    // Tested only after all three lookups, so one run warns about every missing store and not just
    // the first.
    if (!dlp || !sanitized || !quarantine)
        return false;
    QVariantMap statuses;
    statuses.insert(DLP_DATABASE, statusWord(dlp->getCleanupDbStatus()));
    statuses.insert(SANITIZE_DATABASE, statusWord(sanitized->getCleanupDbStatus()));
    statuses.insert(QUARANTINE_DATABASE, statusWord(quarantine->getCleanupDbStatus()));
    m_context.insert(output, statuses);
    return true;
}

} // namespace tesk::core
