#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>

#include <functional>

namespace tesk::core {

class CoreEngineKernel;
class Quarantine;
class ScanDb;

struct QuarantinedFile;

// What "AddToQuarantine" and "AddToQuarantineRemote" share: the options
// "data_id", "file_id" and "is_skip_hash" besides the block's own source
// option, the quarantine file id ("file_id", or with "is_skip_hash" the
// "data_id" followed by 32 letters f), the record of the request, and the
// process-wide claims on file ids. Both blocks take the same claims, so a
// local and a remote run for one id never bring it into quarantine at once.
//
// A run claims the file id before it registers the record; a run that finds
// it claimed waits in whole-second sleeps (1, 2, 3, 5, 8, 8 ... up to 1203
// seconds) and looks again, three times at most. The wait ends early once
// the run is asked to stop. A claim is released on every path after it,
// also when an exception leaves run().
//
// The record keeps the request's source, rule and user (at full width), the
// display form of "rest.header.filename" (displayFileName()), the quarantine
// time and the request's scan-result document (with at most 100 extracted
// files, its actions already listing "Quarantined") as its scan details.
// "Quarantined" or "Quarantine Failed" is recorded on the scan request of
// "data_id". True (transition default) when the file is in quarantine at the
// end. Sends no reply, writes no variable. Runs on the run's executor thread;
// every service call blocks it.
class QuarantiningBlock : public workflow::BaseWorkflowBlock
{
public:
    ~QuarantiningBlock() override;

    bool run() final;

protected:
    // The message ids and block name of one block's log lines.
    struct Messages
    {
        quint64 marked;
        quint64 alreadyQuarantined;
        quint64 noRequestForAction;
        quint64 waitedTooLong;
        quint64 registrationFailed;
        quint64 noRequest;
        quint64 waiting;
        quint64 timedOut;
        QString blockName;
    };

    QuarantiningBlock(workflow::WorkflowContext& context, const QString& sourceOption, Messages messages);

    // Takes the services of the block beyond the scan database and the
    // quarantine; false when one is missing.
    virtual bool takeServices() { return true; }
    // Whether this instance's record of the file id holds the file.
    virtual bool holdsFile(const QuarantinedFile& found) const = 0;
    // Registers the record before the file is brought in.
    virtual bool registerRecord(const QuarantinedFile& record) = 0;
    // Removes this instance's record of the file id that does not hold the
    // file (left by a run whose finalization failed), with what it names.
    virtual bool discardRecord() = 0;
    // Brings the file into quarantine under the registered record; the
    // record is gone again when it fails. Releases the claim.
    virtual bool _addToQuarantine() = 0;
    void _releaseClaim();

    QString dataId;
    // The value of the block's source option.
    QString sourceId;
    QString owner;
    QString fileId;
    // From the run's registry; not owned.
    ScanDb* scanDb = nullptr;
    Quarantine* quarantine = nullptr;

private:
    friend class AddToQuarantineTestAccess;

    // What _prepareQuarantineFile() leaves for run().
    enum class Preparation {
        // The record is registered and the file id claimed: bring it in.
        Claimed = 0,
        // The file is in quarantine already: nothing to bring in.
        AlreadyQuarantined = 1,
        Failed = 2,
    };

    Preparation _prepareQuarantineFile();
    void _finalizeQuarantineFile(bool succeeded);
    // Waits while another run holds the claim, at most the wait limit.
    void _waitForOtherRun();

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

    const QString sourceOption;
    const Messages messages;
    bool claimed = false;
};

// "AddToQuarantine": copies a scanned file from its engine-kernel resource
// ("resource_id") into the quarantine store's folder. A record whose path
// names an existing file, or a network-storage id, holds the file. A failed
// copy leaves no record and no file.
class AddToQuarantineBlock : public QuarantiningBlock
{
public:
    explicit AddToQuarantineBlock(workflow::WorkflowContext& context);
    ~AddToQuarantineBlock() override;
    static QString blockName() { return QStringLiteral("AddToQuarantine"); }

private:
    bool takeServices() override;
    bool holdsFile(const QuarantinedFile& found) const override;
    bool registerRecord(const QuarantinedFile& record) override;
    bool discardRecord() override;
    bool _addToQuarantine() override;

    // From the run's registry; not owned.
    CoreEngineKernel* kernel = nullptr;
};

} // namespace tesk::core
