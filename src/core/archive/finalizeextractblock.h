#pragma once

#include "common/foundation/util/verdict.h"
#include "workflow/baseworkflowblock.h"

#include <optional>

namespace tesk::core {

class RedisManager;

// The last block of an archive's extraction: from the archive's last
// extraction result ("extract_result") and what the wait blocks folded in
// from its children, writes a status text to the variable "output" names,
// decides the archive's verdict and allowed flag ("_overall_verdict",
// "_overall_allowed", "_result.scan_result") and finishes its scan request
// with it, records the archive's details (engine error, decryption status,
// the description of a damaged archive, "extraction_time" and
// "wait_child_files_time") on the request, and at the root of an extraction
// tree ("root_archive") drops the tree's two counters and "archive".
// A limit result (time-out, depth, number, size, failure) also goes onto
// the root's request ("root_data_id").
//
// Follows error only when an extraction problem fails the archive by the
// archive-handling options (all five count only as the boolean true),
// after the verdict Failed is stored and the variable "failed_by_extraction"
// names is set; default otherwise. In distributed extraction (only the
// boolean true of "use_distributed_extraction") the extraction problem and
// the verdict state are the archive's hash in the shared cache, where the
// children on every instance folded theirs: the problem is kept there by
// the cache's script, the verdict read from and written back to it. Runs
// on the run's thread.
class FinalizeExtractBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit FinalizeExtractBlock(workflow::WorkflowContext& context);
    ~FinalizeExtractBlock() override;
    static QString blockName() { return QStringLiteral("FinalizeExtract"); }
    bool run() override;

private:
    bool _handleUnsupportedCorruptedPartiallyErrorArchiveVerdict(int result, bool& blockResult, qint64 extractionTime,
                                                                 qint64 waitTime);
    bool _handleExceedDepthTimeoutNumberSizeError(int result, bool& blockResult, qint64 extractionTime,
                                                  qint64 waitTime);
    bool _handlePasswordError(int result, bool& blockResult, qint64 extractionTime, qint64 waitTime);
    bool _handleNoMoreFileNotArchive(int result, bool& blockResult, qint64 extractionTime, qint64 waitTime);
    void _handleSymlink(int result);
    // False only when the archive's extraction details fail it.
    bool _handleExtractedFileDetails(Verdict& verdict, bool& allowed, qint64 extractionTime, qint64 waitTime);
    Verdict _overrideScanVerdictBasedOnExtractVerdict(int details, bool& allowed);
    // The one of the two that is not allowed, else the one of smaller
    // priority number, second on a tie.
    static Verdict _compareAndReturnScanVerdict(Verdict first, bool firstAllowed, Verdict second,
                                                bool secondAllowed, bool& allowed);
    void _updateOverallVerdict(Verdict verdict, bool allowed);
    // The same rule against the archive's hash in the shared cache, which
    // gets the result back; the worst child is the cache's. A hash that
    // cannot be read makes the archive Failed and blocked.
    void _updateOverallVerdictDistributed(Verdict verdict, bool allowed);
    struct MembersVerdict
    {
        Verdict verdict;
        bool allowed;
        quint64 worstRequestId;
    };
    // The fields of the archive's hash, asked again while the cache cannot
    // answer until the members' deadline; nothing (logged once, 4686) when
    // it still could not, and from then on without asking.
    std::optional<QStringList> _readArchiveHash(RedisManager* cache, const QStringList& fields);
    // What the members folded into the archive's hash; nothing when it
    // cannot be read or lost the record (4689).
    std::optional<MembersVerdict> _readMembersVerdict(RedisManager* cache);
    void _storeArchiveFinalVerdict();
    void _setArchiveDetails(const QString& details, qint64 extractionTime, qint64 waitTime);
    void _cleanupRootArchive();
    bool _isVerdictAllowed(Verdict verdict);

    void setStatus(const QString& status);
    void updateVerdict(Verdict verdict, bool allowed);
    // The engine error of the archive, when there is one, as its details.
    void setErrorInfoDetails(qint64 extractionTime, qint64 waitTime);

    bool archiveDetailsSet = false;
    bool useDistributedExtraction = false;
    bool m_hashUnreadable = false;
    QString m_dataId;
};

} // namespace tesk::core
