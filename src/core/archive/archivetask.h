#pragma once

// What the archive blocks share beyond names: the two counters of an
// extraction tree, and the booking of one archive task with the engine
// kernel and the wait for its answer on the block's thread.

#include "core/engines/engineresultcontainer.h"

#include <QtCore/QMetaType>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <atomic>
#include <functional>
#include <memory>

namespace tesk::workflow {
class BaseWorkflowBlock;
class WorkflowContext;
} // namespace tesk::workflow

namespace tesk::core {

class CoreEngineKernel;
class CoreStatusManager;
class RedisManager;

// One counter of an extraction tree (files, or bytes, extracted from all its
// levels). The root archive's context creates it and every descendant
// context shares it by QSharedPointer, so it lives as long as the last
// workflow of the tree that holds it; sibling and nested workflows add to it
// on their own threads, the others load it.
using ArchiveTreeCounter = std::atomic<quint64>;

// The context value that shares the counter.
QVariant archiveTreeCounterValue(const QSharedPointer<ArchiveTreeCounter>& counter);
// The counter a context value shares; null for any other value.
QSharedPointer<ArchiveTreeCounter> archiveTreeCounterOf(const QVariant& value);

// The times of one archive task given as a block's "timeout" option in
// minutes: what the engine is given (minutes × 60,000 in single precision,
// truncated; a negative or not-a-number time counts as 0, one past the
// unsigned 32-bit range as its largest value) and how long the block waits
// for the answer (five seconds more, at most INT_MAX).
struct ArchiveTaskTimes
{
    quint32 engineMs = 0;
    int waitMs = 0;
};
ArchiveTaskTimes archiveTaskTimes(const QVariant& timeoutMinutes);

// Whether done plus added passes the limit or, with atEquality, reaches it.
// A sum past the 64-bit range exceeds every limit.
bool exceedsTreeLimit(quint64 done, quint64 added, quint64 limit, bool atEquality);

// The id of the first active archive engine in the status manager's store-key
// order; empty when there is none.
QString firstArchiveEngine(const CoreStatusManager& statusManager);

// Options of every block that runs an archive task: "data_id" and "file_id"
// (context references to the archive's data id and stored file), "timeout"
// (minutes, literal or reference) and the optional "extraction_time" (a
// reference to the time so far).
inline const QString ARCHIVE_DATA_ID_OPTION = QStringLiteral("data_id");
inline const QString ARCHIVE_FILE_ID_OPTION = QStringLiteral("file_id");
inline const QString ARCHIVE_TIMEOUT_OPTION = QStringLiteral("timeout");
inline const QString ARCHIVE_EXTRACTION_TIME_OPTION = QStringLiteral("extraction_time");
void declareArchiveTaskOptions(workflow::BaseWorkflowBlock& block);
// The option naming the variable of an extract result's text.
inline const QString ARCHIVE_OUTPUT_DESCRIPTION_OPTION = QStringLiteral("output_description");
// The options asking for distributed extraction (hub deployments): the
// tree's and the child's way ("use_distributed_extraction"), or the
// counting's only ("is_distribute_extracted_request").
inline const QString USE_DISTRIBUTED_EXTRACTION_OPTION = QStringLiteral("use_distributed_extraction");
inline const QString DISTRIBUTED_EXTRACTED_REQUEST_OPTION = QStringLiteral("is_distribute_extracted_request");
// Declares both, optional, literal or reference, of any value.
void declareDistributedExtractionOptions(workflow::BaseWorkflowBlock& block);
// Whether either option holds the boolean true.
bool asksForDistributedExtraction(workflow::BaseWorkflowBlock& block);
// The context variable of the processed file's data id.
inline const QString ARCHIVE_DATA_ID_VARIABLE = QStringLiteral("data_id");
// A variable's text, empty when it holds anything else.
QString textOrEmpty(const QVariant& value);
// The tree's limits in the shared cache, for adding files and bytes under
// the root archive the context names: true with the code (13, 14) when
// they pass a limit, and with 15 when the cache cannot tell (no client, or
// the call failed), so that a hub never extracts past what it cannot count.
bool exceedsSharedArchiveLimits(RedisManager* cache, const workflow::WorkflowContext& context, quint64 files,
                                quint64 bytes, quint64 maxFiles, quint64 maxBytes, int& code);
// The option naming the variable of an extracted entry's file id.
inline const QString CREATED_FILE_INFO_OPTION = QStringLiteral("created_file_info");

// Whether the value is the boolean true: the archive blocks' flags count no
// text or number.
bool isBooleanTrue(const QVariant& value);

// Writes the extract result code to the variable the block's "output"
// option names, and its text to the one "output_description" names.
void writeExtractResult(workflow::BaseWorkflowBlock& block, workflow::WorkflowContext& context, int code);

// Milliseconds since the epoch.
qint64 archiveTaskNow();

// Writes the archive's extraction time: the time before the task plus what
// the task took, under the fixed key EXTRACTION_TIME.
void setExtractionTime(workflow::WorkflowContext& context, qint64 before, qint64 taken);

// How a booked archive task ended.
enum class ArchiveTaskEnd {
    // The kernel refused the booking; its text is in the error.
    Refused,
    // No answer was handled in time, or the thread was asked to stop.
    NoAnswer,
    // An answer was handled (the result or error callback ran, or an answer
    // ended the task without either).
    Answered,
};

// Books one archive task through book (which hands the container to the
// kernel and returns false with the kernel's text on a refusal) and waits up
// to waitMs for its one answer, whose callbacks run on the calling thread
// inside the wait. Where no answer brings the engine's own time (an error
// answer, after onError when it is set; no answer; a refusal) it writes the
// extraction time as timeBefore plus the time spent since the booking; the
// result callback writes its own. The container is released before it
// returns, so a later answer is dropped.
ArchiveTaskEnd runArchiveTask(workflow::WorkflowContext& context, qint64 timeBefore,
                              const std::function<bool(const std::shared_ptr<EngineResultContainer>&, QString&)>& book,
                              const EngineResultContainer::ResultCallback& onResult,
                              const EngineResultContainer::ErrorCallback& onError, int waitMs, QString& error);

// The engine kernel and first active archive engine of a block's run, or a
// null kernel or empty id when the run lacks the service or an engine.
struct ArchiveTaskTarget
{
    CoreEngineKernel* kernel = nullptr;
    QString engineId;
    bool isValid() const { return kernel && !engineId.isEmpty(); }
};
ArchiveTaskTarget archiveTaskTarget(const workflow::WorkflowContext& context);

} // namespace tesk::core

Q_DECLARE_METATYPE(QSharedPointer<tesk::core::ArchiveTreeCounter>)
