#pragma once

// The steps that the blocks handing one file to an engine through the engine
// kernel share (sanitization, DLP): one booked request and its wait, the
// failure variable the workflow branches on, the engine preferences taken
// from the run's variables, the time an answer reports, and the output file
// an answer leaves in the kernel. Everything runs on the calling block's
// run thread.

#include "workflow/workflowvariables.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <functional>
#include <memory>

namespace tesk::workflow {
class WorkflowContext;
}

namespace tesk::core {

class CoreEngineKernel;
class EngineResultContainer;
struct Hashes;

namespace enginetask {

// What one attempt came to.
struct Attempt
{
    // The kernel took the request.
    bool booked = false;
    // The container's wait handled an answer; one that only ends the task
    // counts too, though it reaches no callback.
    bool waited = false;
    // A callback ran.
    bool answered = false;
    // The callback asked to end the attempts; an engine error always does.
    bool stop = false;
    // When the request was sent, milliseconds since the epoch.
    qint64 startMs = 0;
};

// An engine's time-out and how long the block waits for its answer.
struct Timeouts
{
    // Sent to the engine.
    quint64 engineMs = 0;
    // The engine's time-out and the block's margin.
    int waitMs = 0;
};

// The longest engine time-out in minutes: with a margin of a few seconds the
// wait still fits a signed 32-bit count of milliseconds.
inline constexpr double MAX_TIMEOUT_MINUTES = 35791;

// A time-out option in minutes (fractions allowed) as milliseconds: above
// the longest as the longest, below zero or unreadable as 0; the wait adds
// marginMs (at most 20000).
Timeouts timeoutsOf(const QVariant& minutes, int marginMs);

// Books the request into the container it is given; false when the kernel
// refused it.
using Book = std::function<bool(const std::shared_ptr<EngineResultContainer>& container)>;
// An answer's result map; true ends the attempts.
using OnAnswer = std::function<bool(const QVariantMap& result)>;
// (engine id, error text)
using OnError = std::function<void(const QString& engineId, const QString& error)>;

// Books one request into a single-answer container and waits up to waitMs
// for its answer, running the callbacks on the calling thread. The time from
// the booking to a callback is added to elapsedMs before the callback runs.
// The container is released before this returns, so a later answer is
// dropped.
Attempt runEngineAttempt(qint64& elapsedMs, int waitMs, const Book& book, const OnAnswer& onAnswer,
                         const OnError& onError);

// Milliseconds from the start (milliseconds since the epoch) to now.
qint64 sinceMs(qint64 startMs);

// The failure variable the workflow branches on: false unless the run
// already holds a value.
void initTaskFailedVariable(workflow::WorkflowContext& context, const QString& failedVariable);
// Sets the failure variable true and the reason beside it to the code.
void markTaskFailed(workflow::WorkflowContext& context, const QString& failedVariable, const QString& reasonVariable,
                    int code);

// Each variable whose name starts with the prefix (exact letter case), its
// value under the name without its first cut characters.
QVariantMap collectPreferences(const workflow::WorkflowVariables& variables, const QString& prefix, qsizetype cut);

// The processing time an answer reports: its "duration" when not 0, else 0
// for a finished scan ("scan_complete"), else the time the block measured.
qint64 engineAnswerTime(const QVariantMap& answer, qint64 measuredMs);

// Hashes the file an engine left in the kernel's resource and keeps it as a
// stored file (its id in fileId). On failure, also without a kernel, the
// resource is destroyed and false returned with the kernel's error text.
bool keepProducedFile(CoreEngineKernel* kernel, const QString& resourceId, Hashes& hashes, QString& fileId,
                      QString& error);

// Destroys the stored file an answer names under "file_id", when it names
// one; the kernel's error text is not needed by anyone.
void destroyAnswerFile(CoreEngineKernel* kernel, const QVariantMap& answer);

} // namespace enginetask
} // namespace tesk::core
