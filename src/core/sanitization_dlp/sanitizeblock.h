#pragma once

#include "core/dispatch/cancellableblock.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk::core {

// "Sanitize": has the node's first active sanitization engine (engine type
// 4) rebuild the file "file" (or "watermarked_file" when given) in the
// target format that the run's per-type variables name for "file_type" and
// "file_types" ("enabled_template", "convert_to_template", each with "%1"
// for the type), with the preferences under "option_prefix", and records
// the outcome on the request: the produced file under "output" (its id,
// ".file_id", ".filename", ".converted_to") with "sanitized_file.signature"
// and "is_sanitize_successful", the sanitization details with "cdr_time",
// and the failed, timed-out or skipped action.
//
// Up to "retry" attempts each wait "timeout" minutes (at most 35791) and a
// second; a refused booking starts the next attempt at once, an engine
// answer that reports a failure starts it while attempts are left.
// Failures (no engine, an engine error, no answer in time, an output that
// cannot be hashed, cancellation) set the variable "sanitize_failed_output"
// names true, write the code to "sanitized_fail_reason" (1 failed, 2
// cancelled, 5 timed out) and follow default. Follows error only when the
// thread is asked to stop, without its services, or when an option cannot
// be read.
//
// Runs on the run's thread only; the container's callbacks run inside its
// wait on that thread.
class SanitizeBlock : public CancellableBlock
{
public:
    explicit SanitizeBlock(workflow::WorkflowContext& context);
    ~SanitizeBlock() override;
    static QString blockName() { return QStringLiteral("Sanitize"); }

    bool run() override;

    // Records the failure: the timed-out action for code 5, else the
    // failed one, on the request; the failure variable and the reason.
    void handleFailure(int code);
    // The engine reported an error: failure 1.
    void handleFailedResult(const QString& engineId, const QString& error);
    // Logs the abort, records failure 2 and stores the details "{}".
    void handleCancelled() override;
    // Records one engine answer of attempt attemptNumber (from 1), with
    // attemptsLeft more allowed; output is the "output" option's value.
    // False only for a failed answer while attempts are left.
    bool handleResult(const QVariantMap& answer, const QString& output, qint64 attemptsLeft, qint64 attemptNumber);

private:
    // The run's failure without any answer: logged, failure 1, and the
    // details with the time waited while an engine is still listed.
    bool noResult();
    // Stores the sanitization details for the request; nothing without a
    // scan database.
    void storeDetails(const QString& json, qint64 timeMs);
    // Whether the status manager lists an active sanitization engine.
    bool engineListed() const;

    QString dataId;
    // Milliseconds spent waiting for engine answers over every attempt.
    qint64 elapsedMs = 0;
    bool skipHash = false;
    QString engineId;
};

} // namespace tesk::core
