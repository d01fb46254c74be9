/*
 * Serves the database vacuum job to workflows: one block starts, applies or forgets it on a REST
 * request, the other copies its state into a workflow variable. Both need GlobalAsset and return
 * false without it. stateMap() gives both the same three fields, sent as JSON by the first and
 * stored as a map by the second. The job is started in the asset before the worker gets its run
 * number, and the reply comes after both. An apply takes the state, replies, and only then ends
 * the event loop.
 */
#include "core/dbadmin/vacuumdbblocks.h"

#include "core/dbadmin/vacuumworker.h"
#include "core/logcategory.h"

#include "common/foundation/globalasset.h"
#include "common/foundation/log/logger.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace tesk::core {

namespace vacuumdb {

const QString APPLY_HEADER = QStringLiteral("rest.header.applydb");
const QString REVERT_HEADER = QStringLiteral("rest.header.revertdb");
const QString SUCCESS_STATUS = QStringLiteral("Success");

QVariantMap stateMap(const VacuumDBState& state)
{
    return {{QStringLiteral("id"), state.jobId},
            {QStringLiteral("status"), state.status},
            {QStringLiteral("fail_reason"), state.failure}};
}

// A header's text is true unless it is empty, "0" or "false" in any case.
bool isTrue(const QVariant& header)
{
    // An absent header arrives as an invalid QVariant, whose text is empty, so it counts as false;
    // "FALSE" is false too, but "no" is true.
    const QString text = header.toString().toLower();
    return !text.isEmpty() && text != QLatin1String("0") && text != QLatin1String("false");
}

void applyVacuumedDatabase()
{
    TESK_LOG(Log::INFO, 3914, scanDbLogCategory(),
             QStringLiteral("Applying the new database and restarting the service..."));
    // exit() only tells the main event loop to return; control comes back here, and run() still
    // finishes normally.
    QCoreApplication::exit(APPLY_VACUUMED_DATABASE_EXIT_CODE);
}

} // namespace vacuumdb

VacuumDBBlock::VacuumDBBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

bool VacuumDBBlock::run()
{
    using namespace vacuumdb;
    auto* asset = requiredService<GlobalAsset>(blockName());
    if (!asset)
        return false;
    const auto reply = [this](const VacuumDBState& state) {
        const QJsonObject body = QJsonObject::fromVariantMap(stateMap(state));
        sendRestMessage(200, QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), true, {});
    };

    const workflow::WorkflowVariables& variables = m_context.m_variables;
    const bool apply = isTrue(variables.value(APPLY_HEADER));
    if (apply || isTrue(variables.value(REVERT_HEADER))) {
        // Read and reset in one step under the vacuum lock: the reply shows
        // exactly the state that is forgotten.
        const VacuumDBState before = asset->takeVacuumDB();
        // With both headers true, apply wins. A revert never restarts, even when the forgotten job
        // had succeeded.
        const bool restart = apply && before.status == SUCCESS_STATUS;
        try {
            reply(before);
        } catch (...) {
            // The finished vacuum is forgotten already; losing the reply
            // must not lose it as well.
            if (restart)
                applyVacuumedDatabase();
            throw;
        }
        if (restart)
            applyVacuumedDatabase();
        return true;
    }
    // Neither header is true here, so a request with "applydb: 0" ends without a reply; without
    // this check it would fall through and start a vacuum.
    if (variables.contains(APPLY_HEADER) || variables.contains(REVERT_HEADER))
        return true;

    VacuumDBState state;
    quint64 run = 0;
    // The run number ties the later finishVacuumDB() to this very start. When no start happens,
    // the worker is left alone and the state is only reported.
    if (asset->startVacuumDB(state, &run)) {
        // Before the reply, which may fail: a started job must end either way.
        if (auto* worker = requiredService<VacuumWorker>(blockName()))
            worker->start(run);
        else
            asset->finishVacuumDB(run, VACUUM_FAIL, QStringLiteral("Vacuum failed: no vacuum worker"));
    }
    reply(state);
    return true;
}

VacuumDBStatusBlock::VacuumDBStatusBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

bool VacuumDBStatusBlock::run()
{
    using namespace vacuumdb;
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    auto* asset = requiredService<GlobalAsset>(blockName());
    if (!asset)
        return false;
    m_context.insert(output, stateMap(asset->getVacuumDBState()));
    return true;
}

} // namespace tesk::core
