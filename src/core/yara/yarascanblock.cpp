/*
 * Sends one stored file to a YARA engine and records what comes back. run() picks the engine,
 * books the request and waits; the answer reaches handleResult() through the container's callback,
 * which writes the details, the workflow variables and the verdict. The members carry the state
 * between these steps: the data id and database must be set before anything is stored, and the
 * elapsed time must be updated before an outcome that reports it. Outcomes without an answer (no
 * engine, no booking, time run out, cancelled) are stored as details too, whereas an interrupted
 * run stores nothing itself.
 */
#include "core/yara/yarascanblock.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/verdict.h"
#include "core/engines/coreenginekernel.h"
#include "core/engines/engineresultcontainer.h"
#include "core/engines/enginetask.h"
#include "core/intake/filevariables.h"
#include "core/intake/scanadmission.h"
#include "core/logcategory.h"
#include "core/scandb/scandb.h"
#include "core/status/corestatusmanager.h"

#include <QtCore/QDateTime>

#include <climits>
#include <limits>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace yarascan {

const QString BLOCK = QStringLiteral("YaraScanBlock");
const QString FILE_ID_OPTION = QStringLiteral("file_id");
const QString ENABLED_OPTION = QStringLiteral("enabled");
const QString OPTION_PREFIX_OPTION = QStringLiteral("option_prefix");
const QString TIMEOUT_OPTION = QStringLiteral("timeout");
const QString RETRY_OPTION = QStringLiteral("retry");

// Engines whose id holds this are YARA engines.
const QString ENGINE_MARKER = QStringLiteral("yara_");

// Keys of the stored YARA details.
const QString VERDICT = QStringLiteral("verdict");
const QString YARA_TIME = QStringLiteral("yara_time");

// An engine duration that stands for "unknown" and is not stored.
constexpr quint64 UNKNOWN_TIME = std::numeric_limits<quint64>::max();

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace yarascan

YaraScanBlock::YaraScanBlock(workflow::WorkflowContext& context)
    : CancellableBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(yarascan::FILE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(yarascan::ENABLED_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(yarascan::OPTION_PREFIX_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(yarascan::TIMEOUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::Number);
    addBlockOption(yarascan::RETRY_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::Number);
}

YaraScanBlock::~YaraScanBlock() = default;

bool YaraScanBlock::run()
{
    // A disabled step succeeds before any service is taken and leaves no YARA details behind.
    if (!getBlockOptionValue(yarascan::ENABLED_OPTION).toBool())
        return true;
    // handleCancelled() stores under m_dataId through m_scanDb, so both are set before the first
    // cancellation check.
    m_dataId = m_context.m_variables.value(DATA_ID_VARIABLE).toString();
    m_scanDb = requiredService<ScanDb>(yarascan::BLOCK);
    auto* const statusManager = requiredService<CoreStatusManager>(yarascan::BLOCK);
    auto* const kernel = requiredService<CoreEngineKernel>(yarascan::BLOCK);
    if (!m_scanDb || !statusManager || !kernel)
        return false;
    if (checkCancelled())
        return false;

    const QString fileId = getBlockOptionValue(yarascan::FILE_ID_OPTION).toString();
    // The number of bookings tried in all, not of repeats after the first: 3 gives three attempts,
    // 0 or less none, which ends in the failure below the loop.
    qint64 attemptsLeft = getBlockOptionValue(yarascan::RETRY_OPTION).toLongLong();
    const float timeout = getBlockOptionValue(yarascan::TIMEOUT_OPTION).toFloat();
    const QString optionPrefix = getBlockOptionValue(yarascan::OPTION_PREFIX_OPTION).toString();

    const QVariantMap online = statusManager->getOnlineEngines();
    // The map iterates in ascending key order and the loop stops at the first match, so the choice
    // is the same for the same set of online engines.
    for (auto engine = online.cbegin(); engine != online.cend() && m_engineId.isEmpty(); ++engine) {
        if (engine.key().contains(yarascan::ENGINE_MARKER))
            m_engineId = engine.key();
    }
    if (m_engineId.isEmpty()) {
        // Recorded as failed, yet the step returns true, so a node without a YARA engine does not
        // put the workflow on its error path.
        store(m_dataId, {{yarascan::VERDICT, int(Verdict::Failed)}});
        TESK_LOG(Log::ERROR, 3274, workflowLogCategory(), QStringLiteral("No Yara engine found on node"),
                 Log::createLogParameter(QStringLiteral("data_id"), m_dataId),
                 Log::createLogParameter(QStringLiteral("block"), yarascan::BLOCK));
        return true;
    }

    // The option is in minutes and may be a fraction: 1.5 becomes 90000 ms. The upper bound in the
    // next step keeps the conversion to qint64 in range.
    const double timeoutMsValue = double(timeout) * 60.0 * 1000.0;
    // A negative or unreadable time counts as none.
    const qint64 timeoutMs = timeoutMsValue > 0.0 ? qint64(std::min(timeoutMsValue, double(LLONG_MAX / 2))) : 0;
    // The container's wait takes an int, so it is capped at INT_MAX ms, about 35791 minutes, while
    // the engine is given the full 64-bit value.
    const int waitMs = int(std::min<qint64>(timeoutMs, INT_MAX));
    const QString preference =
        mapToJson(enginetask::collectPreferences(m_context.m_variables, optionPrefix, optionPrefix.size()));
    while (attemptsLeft >= 0) {
        if (isInterrupted())
            return true;
        if (checkCancelled())
            return false;
        // Tested after the cancellation check, so a request cancelled during the last refused
        // booking gets its cancelled outcome and not the failed one.
        if (attemptsLeft == 0)
            break;
        --attemptsLeft;

        bool answered = false;
        qint64 sent = 0;
        std::shared_ptr<EngineResultContainer> container = EngineResultContainer::createContainer(
            [&](const QVariantMap& answer) {
                // Added before handleResult(), which reads m_elapsedMs for the stored time and, if
                // the request is cancelled by now, for the cancelled outcome.
                m_elapsedMs += yarascan::nowMs() - sent;
                handleResult(answer);
                answered = true;
            },
            {}, 1);
        // Taken before the booking: the engine starts on the request while
        // the booking call is still returning.
        sent = yarascan::nowMs();
        QString error;
        kernel->applyYaraRule(container, fileId, m_engineId, quint64(timeoutMs), preference, error);
        // A refused booking uses up one attempt and adds nothing to the elapsed time.
        if (!error.isEmpty())
            continue;
        // A booked request is not repeated, answered or not.
        const bool handled = container->wait(waitMs);
        // The answered flag keeps an outcome already written by the callback from being replaced
        // by a failure when the wait reports false.
        if (!handled && !answered && !isInterrupted()) {
            // Without its answer the file's result would silently lack the
            // step: it is recorded as failed.
            m_elapsedMs += yarascan::nowMs() - sent;
            store(m_dataId, {{yarascan::VERDICT, int(Verdict::Failed)}, {yarascan::YARA_TIME, m_elapsedMs}});
        }
        // A timed-out request also ends with true; its failure shows only in the stored verdict.
        return true;
    }

    TESK_LOG(Log::WARNING, 3275, workflowLogCategory(), QStringLiteral("No result received."),
             Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("data_id"), m_dataId),
             Log::createLogParameter(QStringLiteral("block"), yarascan::BLOCK));
    // Reached only when no booking was accepted, and unlike the timeout this returns false.
    store(m_dataId, {{yarascan::YARA_TIME, m_elapsedMs}, {yarascan::VERDICT, int(Verdict::Failed)}});
    return false;
}

bool YaraScanBlock::handleResult(const QVariantMap& answer)
{
    if (checkCancelled())
        return true;
    const QString description = answer.value(ekm::key::description()).toString();
    const int result = answer.value(ekm::key::result()).toInt();
    const quint64 duration = answer.value(ekm::key::duration()).toULongLong();
    const QString templateHash = answer.value(ekm::key::resultTemplateHash()).toString();
    const QString& dataId = m_dataId;

    m_context.insert(YARA_VARIABLE, description);
    // The description is the base and the fields set below win over it: {"verdict": 5, "hits": {}}
    // with a result of 0 is stored with "verdict": 0.
    QVariantMap details = jsonToMap(description);
    details.insert(yarascan::VERDICT, result);
    if (!templateHash.isEmpty())
        details.insert(ekm::key::resultTemplateHash(), templateHash);
    if (duration != yarascan::UNKNOWN_TIME)
        details.insert(yarascan::YARA_TIME, enginetask::engineAnswerTime(answer, m_elapsedMs));
    store(dataId, details);

    const QVariant hits = details.value(ekm::key::hits());
    // Without a hits map the details are already stored, but the matched-rule variable is not
    // written.
    if (hits.typeId() != QMetaType::QVariantMap)
        return false;
    const QVariantMap rules = hits.toMap();
    // An empty hits map means that no rule matched: the verdict is left alone, and the variable
    // below is set to an empty text.
    if (!rules.isEmpty())
        m_scanDb->finishScanRequest(dataId, Verdict::YaraRuleMatched, Verdict::InProgress);
    // Map keys come in ascending order, so hits for "b" and "a" give "a,b".
    m_context.insert(YARA_MATCHED_RULE_VARIABLE, QStringList(rules.keys()).join(u','));
    return true;
}

void YaraScanBlock::handleCancelled()
{
    // The time is 0 when the request was cancelled before an answer came.
    store(m_dataId, {{yarascan::VERDICT, int(Verdict::NotScanned)}, {yarascan::YARA_TIME, m_elapsedMs}});
}

void YaraScanBlock::store(const QString& dataId, const QVariantMap& details)
{
    // The database pointer is null until run() has taken the service.
    if (m_scanDb)
        m_scanDb->updateScanRequestYara(dataId, mapToJson(details));
}

} // namespace tesk::core
