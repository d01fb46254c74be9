/*
 * Marks an ended migration as acknowledged, first in the progress file and then in GlobalAsset's
 * record. Both are needed: MigrationThread::updateStatus rebuilds the record from that file, so a
 * flag set in the record alone would be lost at the next read. run() stores an error reply before
 * anything else, returns early on a refusal, and touches the record in memory only once the file
 * has been replaced.
 */
#include "core/migration/confirmmigrationfinishedblock.h"

#include "core/config/coreconfigloader.h"
#include "core/logcategory.h"
#include "core/migration/migrationthread.h"
#include "core/optionalservice.h"

#include "common/foundation/globalasset.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/atomicfile.h"
#include "common/foundation/util/jsonutils.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

namespace tesk::core {

namespace {

const QString ERROR_CODE = QStringLiteral("_errorCode");
const QString ERROR_MESSAGE = QStringLiteral("_errorMsg");
const QString CONFIRMED = QStringLiteral("confirmed");

} // namespace

ConfirmMigrationFinishedBlock::ConfirmMigrationFinishedBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

bool ConfirmMigrationFinishedBlock::run()
{
    // Returns false in every case, so that a refusal can store its reply and end run() in one
    // statement.
    const auto fail = [this](int code, const QString& message) {
        m_context.insert(ERROR_CODE, code);
        m_context.insert(ERROR_MESSAGE, message);
        return false;
    };
    // Called for its two inserts alone, the result is dropped; the plain return for a missing
    // service below relies on them.
    fail(500, QStringLiteral("Unexpected error"));
    // Read before anything changes, so that a broken definition confirms nothing.
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    auto* asset = optionalService<GlobalAsset>(m_context);
    const auto* loader = optionalService<CoreConfigLoader>(m_context);
    if (!asset || !loader)
        return false;
    if (asset->isMigrationRunning())
        return fail(400, QStringLiteral("Migration is running"));

    const QString path = QDir(loader->logDirectory()).absoluteFilePath(MigrationThread::MIG_PERCENT_FILE_NAME);
    const QString cannotWrite = QStringLiteral("Could not open log file for writing");
    QVariantMap progress;
    QFile file(path);
    if (!file.exists()) {
        TESK_LOG(Log::WARNING, 4198, workflowLogCategory(), QStringLiteral("Migration log not found"),
                 Log::createLogParameter(QStringLiteral("logPath"), path));
    } else {
        if (!file.open(QIODevice::ReadOnly))
            return fail(500, cannotWrite);
        // The tool's other keys survive: {"percentage": 100} is written back with "confirmed"
        // added, while a missing file leads to a map with that key alone.
        progress = jsonToMap(QString::fromUtf8(file.readAll()));
        file.close();
    }
    progress.insert(CONFIRMED, true);
    if (!writeFileAtomically(path, mapToJson(progress).toUtf8(), MigrationThread::MIG_PERCENT_FILE_PERMISSIONS))
        return fail(500, cannotWrite);
    asset->updateMigrationConfirmed(true);

    m_context.insert(output, QVariantMap{{QStringLiteral("result"), QStringLiteral("Migration finish confirmed")}});
    return true;
}

} // namespace tesk::core
