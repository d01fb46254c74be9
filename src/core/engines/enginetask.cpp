/*
 * Supports tasks that ask the engine kernel for an answer and wait for it. An attempt books one
 * request, then blocks in the result container until a callback has recorded the outcome. The
 * other helpers prepare time-outs and preferences beforehand, or record failures, times and
 * produced files afterwards.
 */
#include "core/engines/enginetask.h"

#include "common/extension/ekmwire.h"
#include "core/engines/coreenginekernel.h"
#include "core/engines/engineresultcontainer.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QDateTime>

#include <algorithm>

namespace tesk::core::enginetask {

qint64 sinceMs(qint64 startMs)
{
    return QDateTime::currentMSecsSinceEpoch() - startMs;
}

// Half a minute with a margin of 5000 gives the engine 30000 ms and the waiter 35000 ms, provided
// the cap is not lower.
Timeouts timeoutsOf(const QVariant& minutes, int marginMs)
{
    double asked = minutes.toDouble();
    // Written as a negation so that NaN also becomes 0, like negative values and texts that are no
    // number.
    if (!(asked > 0))
        asked = 0;
    asked = std::min(asked, MAX_TIMEOUT_MINUTES);
    const quint64 engineMs = quint64(asked * 60 * 1000);
    return {engineMs, int(engineMs) + marginMs};
}

Attempt runEngineAttempt(qint64& elapsedMs, int waitMs, const Book& book, const OnAnswer& onAnswer,
                         const OnError& onError)
{
    Attempt attempt;
    // The callbacks may refer to locals because they run inside wait() on this thread.
    std::shared_ptr<EngineResultContainer> container = EngineResultContainer::createContainer(
        [&](const QVariantMap& result) {
            elapsedMs += sinceMs(attempt.startMs);
            attempt.answered = true;
            attempt.stop = onAnswer(result);
        },
        [&](const QString& engineId, const QString& error) {
            elapsedMs += sinceMs(attempt.startMs);
            attempt.answered = true;
            attempt.stop = true;
            onError(engineId, error);
        },
        1);
    // Taken before booking, so the measured time includes the booking itself.
    attempt.startMs = QDateTime::currentMSecsSinceEpoch();
    attempt.booked = book(container);
    if (attempt.booked)
        attempt.waited = container->wait(waitMs);
    return attempt;
}

void initTaskFailedVariable(workflow::WorkflowContext& context, const QString& failedVariable)
{
    // An existing value is kept, so an earlier failure mark is not reset.
    if (context.m_variables.value(failedVariable).isNull())
        context.insert(failedVariable, false);
}

void markTaskFailed(workflow::WorkflowContext& context, const QString& failedVariable, const QString& reasonVariable,
                    int code)
{
    context.insert(failedVariable, true);
    context.insert(reasonVariable, code);
}

// The cut is independent of the prefix length: prefix "a.b." with cut 2 turns "a.b.c" into "b.c".
QVariantMap collectPreferences(const workflow::WorkflowVariables& variables, const QString& prefix, qsizetype cut)
{
    QVariantMap prefs;
    const QVariantMap prefixed = variables.withPrefix(prefix);
    for (auto variable = prefixed.cbegin(); variable != prefixed.cend(); ++variable)
        prefs.insert(variable.key().mid(cut), variable.value());
    return prefs;
}

qint64 engineAnswerTime(const QVariantMap& answer, qint64 measuredMs)
{
    // A missing or zero duration falls through to the flag below.
    const quint64 duration = answer.value(ekm::key::duration()).toULongLong();
    if (duration != 0)
        return qint64(duration);
    return answer.value(ekm::key::scanComplete()).toBool() ? 0 : measuredMs;
}

bool keepProducedFile(CoreEngineKernel* kernel, const QString& resourceId, Hashes& hashes, QString& fileId,
                      QString& error)
{
    if (kernel && kernel->calculateHashForFileGeneratedByEngine(resourceId, hashes, fileId, error))
        return true;
    // A separate text keeps the hash error for the caller.
    QString destroyError;
    if (kernel)
        kernel->destroyResource(resourceId, destroyError);
    return false;
}

void destroyAnswerFile(CoreEngineKernel* kernel, const QVariantMap& answer)
{
    const QVariant file = answer.value(ekm::key::fileId());
    QString error;
    if (kernel && file.canConvert<QString>() && !file.toString().isEmpty())
        kernel->destroyFile(file.toString(), error);
}

} // namespace tesk::core::enginetask
