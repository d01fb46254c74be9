#pragma once

#include "core/dispatch/cancellableblock.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <memory>
#include <utility>

namespace tesk::core {

struct CoreEngineStatus;
struct ScanRequest;
class ScanDb;

// What the DLP lookup blocks of both engine interfaces share. The block
// hands the stored file "file_id" to the node's first active DLP engine
// (engine type 7) through the engine kernel and records what it found as
// the request's DLP details (JSON text), in "file_info.dlp" and, when the
// engine wrote a redacted or watermarked copy, in the variables under
// "output" and "result".
//
// The preferences are the run's variables that start with "option_prefix",
// narrowed to what the engine's "engine_features" support for the file
// type, with the watermark text expanded for the request. "retry" attempts
// each wait "timeout" minutes and 10 s; a refused booking starts the next
// attempt at once. Engine-side problems (no engine, unsupported type,
// engine error, time-out, an output file that cannot be hashed) are
// recorded in the details, in the variable "prevent_data_leak_failed_output"
// names and in "prevent_data_leak_fail_reason", and follow default. Follows
// error when no attempt was answered, when the request is found cancelled
// at the start of an attempt, without its services, or when an option
// cannot be read.
//
// Runs on the run's thread only; the container's callbacks run inside its
// wait on that thread. Findings of a file raise its parent's DLP details
// (updateParentDLPInfo), which sibling files' runs on other threads may do
// at the same time: that update holds a lock of the parent's data id.
class DLPLookupBase : public CancellableBlock
{
public:
    // Where the engine interfaces differ outside the grading of findings.
    struct Flavour
    {
        // The registered name, for the run's missing services.
        QString blockName;
        // Ids of the log lines: no engine (DEBUG), no result (WARNING), an
        // output file that cannot be hashed (WARNING), a time-out (INFO).
        int noEngineLogId;
        int noResultLogId;
        int hashFailedLogId;
        int timedOutLogId;
        QString timedOutText;
        // The "block" parameter of the time-out line.
        QString timedOutBlock;
        // WARNING for an answer whose request the scan database does not
        // know; 0 handles it without a word.
        int unknownRequestLogId;
        // Whether the block takes "certainty_threshold".
        bool certaintyThreshold;
        // Whether "timeout" is read in single precision before it is scaled.
        bool singlePrecisionTimeout;
    };

    ~DLPLookupBase() override;
    bool run() override;

    // Whether the engine takes the file type ("file_type") for at least one
    // enabled preference it lists; switches off each enabled listed
    // preference it does not take. An engine without features takes all.
    bool filterPrefsBySupportedFileTypes(QVariantMap& prefs, const CoreEngineStatus& engine);
    // The same by the engine's categories "scan", "redact", "watermark" and
    // "metadata_removal" (the last one as the "metadata_removal.<type>"
    // preferences say): switches off the preferences of each category that
    // does not take the type; true when one category takes it.
    bool filterPrefsBySupportedFileTypes_DLP_v6(QVariantMap& prefs, const CoreEngineStatus& engine);

    // Records one engine answer for the request copy of the attempt (may be
    // null): the details merged with what the request holds, the output
    // file, the failure reason of a failed or timed-out answer, and for a
    // finding the parent's details and the verdict Sensitive Data Found. A
    // request cancelled by then gets the cancelled details and the output
    // file is destroyed. Always true.
    bool handleResult(const QVariantMap& answer, const std::shared_ptr<ScanRequest>& request);
    // Sets the failed variable true and the failure reason to the code.
    void handleFailure(int code);
    // Stores {"dlp_time", "verdict": 4, "current_file_verdict": 4}.
    void handleCancelled() override;
    // Stores {"dlp_time", "verdict": 5, "current_file_verdict": 5} and logs.
    void handleDlpProcessTimedOut();

    // An engine certainty index (0 to 4) as a core one (0 to 2); -1 for
    // anything else.
    static int convertCertaintyToCoreCertainty(int level);

    // Merges a file's verdict and certainty into its parent's stored DLP
    // details; nothing when the parent is not cached.
    void updateParentDLPInfo(const QVariantMap& details, const QString& parentDataId);

protected:
    // Declares the options; the flavour outlives the block.
    DLPLookupBase(workflow::WorkflowContext& context, const Flavour& flavour);

    // Grades the findings of an answer: the details hold the engine's
    // description and its "result" as "verdict".
    virtual void gradeAnswer(QVariantMap& details, const QVariantMap& answer) = 0;

private:
    // The run's scan database; null without one.
    ScanDb* scanDb() const;
    // Stores the DLP details (JSON text) for the data id; nothing when the
    // request is not cached.
    void storeText(const QString& dataId, const QString& text);
    void store(const QString& dataId, const QVariantMap& details);
    // Stores {"dlp_time", "verdict": v, "current_file_verdict": v}.
    void storeOutcome(const QString& dataId, int verdict);
    // Records an engine error for the data id of the attempt: the engine's
    // time-out text as a time-out, anything else as a failure.
    void handleEngineError(const QString& attemptDataId, const QString& error);
    // Records a file type the engine does not take.
    void handleUnsupported(const QString& dataId, const ScanRequest* request);
    // The user name and client address the watermark shows for the request.
    std::pair<QString, QString> requester(const ScanRequest* request);

    const Flavour& m_flavour;
    // Milliseconds of DLP processing over every attempt.
    qint64 dlpTime = 0;
    bool skipHash = false;
    QString engineId;
    QString dataId;
};

} // namespace tesk::core
