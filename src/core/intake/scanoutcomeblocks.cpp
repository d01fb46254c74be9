/*
 * Closes the scan request of a run in the scan database with a verdict that no engine scan
 * supplies here: one block takes it from its option, the other uses Failed. Both find the request
 * through the run's data id and record how long the scan took.
 */
#include "core/intake/scanoutcomeblocks.h"

#include "common/foundation/util/verdict.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"

#include <QtCore/QDateTime>

namespace tesk::core {

namespace {

const QString VERDICT_OPTION = QStringLiteral("verdict");

// Both times are milliseconds since the epoch: a start of 1000 and a present time of 1750 record
// 750.
void recordDuration(ScanDb& scanDb, const QString& dataId, const workflow::WorkflowVariables& variables)
{
    const quint64 started = variables.value(SCAN_START_TIMESTAMP_VARIABLE).toULongLong();
    scanDb.setScanDuration(dataId, QDateTime::currentMSecsSinceEpoch() - qint64(started));
}

} // namespace

NotScannedBlock::NotScannedBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(VERDICT_OPTION, workflow::BlockOption::Required, workflow::BlockOption::Literal,
                   workflow::BlockOption::String);
}

NotScannedBlock::~NotScannedBlock() = default;

bool NotScannedBlock::run()
{
    const QString verdictName = getBlockOptionValue(VERDICT_OPTION).toString();
    auto* scanDb = requiredService<ScanDb>(QStringLiteral("NotScannedBlock"));
    if (!scanDb)
        return false;
    const QString dataId = m_context.m_variables.value(DATA_ID_VARIABLE).toString();
    recordDuration(*scanDb, dataId, m_context.m_variables);

    const Verdict scanVerdict = stringToVerdict(verdictName);
    const QVariant reached = m_context.m_variables.value(SCAN_RESULT_VARIABLE);
    // Validity is checked rather than the number, so a stored 0 is taken as a verdict and only an
    // absent variable counts as InProgress.
    const Verdict earlier = reached.isValid() ? Verdict(quint16(reached.toInt())) : Verdict::InProgress;
    // The first verdict is the block's own weighed against the one reached so far; the second is
    // the block's own, unweighed.
    scanDb->finishScanRequest(dataId, higherPriority(scanVerdict, earlier), scanVerdict);
    return true;
}

ScanErrorBlock::ScanErrorBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
}

ScanErrorBlock::~ScanErrorBlock() = default;

bool ScanErrorBlock::run()
{
    auto* scanDb = requiredService<ScanDb>(QStringLiteral("ScanErrorBlock"));
    if (!scanDb)
        return false;
    const QString dataId = m_context.m_variables.value(DATA_ID_VARIABLE).toString();
    // Any verdict already in the run's variables is left out, so earlier engine answers cannot
    // change Failed.
    scanDb->finishScanRequest(dataId, Verdict::Failed, Verdict::Failed);
    recordDuration(*scanDb, dataId, m_context.m_variables);
    return true;
}

} // namespace tesk::core
