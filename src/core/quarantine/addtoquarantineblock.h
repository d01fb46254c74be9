#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>

#include <functional>

namespace tesk::core {

class CoreEngineKernel;
class Quarantine;
class ScanDb;

// "AddToQuarantine": copies a scanned file from its engine-kernel resource
// ("resource_id") into the quarantine store under the quarantine file id
// ("file_id", or with "is_skip_hash" the "data_id" followed by 32 letters f)
// and records "Quarantined" or "Quarantine Failed" on the scan request of
// "data_id". Items are keyed by the file id: a file already in quarantine is
// not copied again, only the action is recorded. All four options are
// context references.
//
// The record keeps the request's source, rule and user (at full width), the
// display form of "rest.header.filename" (displayFileName()), the quarantine
// time and the request's scan-result document (with at most 100 extracted
// files, its actions already listing "Quarantined") as its scan details.
//
// Runs of this block in one process claim the file id before they copy; a
// run that finds it claimed waits in whole-second sleeps (1, 2, 3, 5, 8, 8
// ... up to 1203 seconds) and looks again, three times at most. The wait
// ends early once the run is asked to stop. A claim is released on every
// path after it, also when an exception leaves run().
//
// True (transition default) when the file is in quarantine at the end. A
// failed copy leaves no record and no file. Sends no reply, writes no
// variable. Runs on the run's executor thread; every service call blocks it.
class AddToQuarantineBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit AddToQuarantineBlock(workflow::WorkflowContext& context);
    ~AddToQuarantineBlock() override;
    static QString blockName() { return QStringLiteral("AddToQuarantine"); }

    bool run() override;

private:
    friend class AddToQuarantineTestAccess;

    // What _prepareQuarantineFile() leaves for run().
    enum class Preparation {
        // The record is registered and the file id claimed: copy.
        Claimed = 0,
        // The file is in quarantine already: nothing to copy.
        AlreadyQuarantined = 1,
        Failed = 2,
    };

    Preparation _prepareQuarantineFile();
    // Copies the resource and finalizes the file; releases the claim.
    bool _addToQuarantine();
    void _finalizeQuarantineFile(bool succeeded);
    // Waits while another run holds the claim, at most the wait limit.
    void _waitForOtherRun();
    void _releaseClaim();

    // Sleeps the calling thread for the seconds; tests replace it before
    // any run starts and restore it after the last has ended.
    static std::function<void(quint16)>& sleeper();
    // Called once, by the next run between its look into the quarantine and
    // its claim; empty but in tests, which complete another run there.
    static std::function<void()>& beforeClaim();
    // The process-wide claims, as a run takes and releases them.
    static bool claimFileId(const QString& fileId);
    static void releaseFileId(const QString& fileId);
    static bool isFileIdClaimed(const QString& fileId);

    QString dataId;
    QString resourceId;
    QString owner;
    QString fileId;
    bool claimed = false;
    // From the run's registry; not owned.
    ScanDb* scanDb = nullptr;
    Quarantine* quarantine = nullptr;
    CoreEngineKernel* kernel = nullptr;
};

} // namespace tesk::core
