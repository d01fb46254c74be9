#pragma once

#include "common/foundation/util/verdict.h"

#include <QtCore/QString>

#include <mutex>

namespace tesk::core {

class ScanDb;
struct ScanRequest;

// How far a registered batch is: open, or open with a close callback
// registered.
enum class BatchState : qint32 {
    Open = 1,
    CallbackRegistered = 2,
};

// One registered batch. Its fields are guarded by mutex while the registry
// is held shared; the registry creates and frees it.
struct BatchInfo
{
    std::mutex mutex;
    // Files linked and not reported finished yet.
    quint32 pendingFiles = 0;
    // A blocked file has finished in the batch.
    bool blocked = false;
    // At least one file was linked.
    bool hasFiles = false;
    // The folded verdict of the finished files.
    Verdict verdict = Verdict::InProgress;
    BatchState state = BatchState::Open;
};

// The batches this core instance holds open: how many of their files are
// unfinished, the verdict and blocked flag their finished files fold into,
// and whether the client waits for a close callback. Closing, cancelling or
// the last file of a batch with a callback drops the batch and finalizes it
// in the scan database with the folded verdict. In memory only: empty at
// start, and batches open before a restart are unknown to it.
//
// Static operations only; any thread. Per-file operations hold the registry
// shared and their batch's mutex, so batches proceed side by side; the scan
// database is called after the registry lock is released, but for
// setCloseCallback's store of the URL, which must not come back here. A
// failure of the scan database reaches the caller as the error text; the
// batch is dropped from the registry in any case.
class Batch
{
public:
    Batch() = delete;

    // Results. Their meaning per operation is said at each operation; callers
    // compare with these names.
    static constexpr int NOT_REGISTERED = 0;
    static constexpr int UNCHANGED = 1;
    static constexpr int DONE = 2;
    static constexpr int CALLBACK_ALREADY_SET = 3;
    static constexpr int FILE_OF_UNKNOWN_BATCH = -1;

    // Registers the batch with the verdict to fold from, open, with no file;
    // a batch already registered under the id is replaced.
    static void cacheBatch(const QString& batchId, Verdict verdict);
    // One more pending file: DONE, or NOT_REGISTERED.
    static int fileLinkToBatch(const QString& batchId);
    // One pending file fewer, and its verdict folded in: a blocked file's
    // verdict replaces an allowed one whatever its severity, an allowed file
    // after a blocked one changes nothing, and otherwise a more severe
    // (smaller priority) verdict replaces the batch's. Returns the pending
    // files left, or FILE_OF_UNKNOWN_BATCH. A report with no file pending
    // leaves the count at 0 and logs a WARNING.
    static int fileDoneInBatch(const QString& batchId, Verdict verdict, bool blocked);
    // Finalizes the batch with its folded verdict, as blocked when no file
    // was ever linked: DONE; UNCHANGED while files are pending;
    // NOT_REGISTERED.
    static int close(ScanDb* scanDb, const QString& batchId, QString& error);
    // Finalizes the batch as Cancelled and blocked, whatever is pending:
    // DONE, or NOT_REGISTERED.
    static int cancel(ScanDb* scanDb, const QString& batchId, QString& error);
    // Stores the callback URL in the scan database (its outcome not looked
    // at), writes the pending files to pendingFiles and marks the callback
    // registered: DONE; CALLBACK_ALREADY_SET, changing nothing and writing
    // nothing; NOT_REGISTERED.
    static int setCloseCallback(ScanDb* scanDb, const QString& batchId, const QString& callbackUrl,
                                quint32& pendingFiles);
    // Finalizes a batch whose callback is registered, as close() does, and
    // drops the scan database's error: DONE; UNCHANGED for an unknown batch
    // or one without callback.
    static int unCacheCallback(ScanDb* scanDb, const QString& batchId);
    // Writes the batch's record, as the scan database listed it, back closed
    // as Failed and blocked, without looking at the registry or the scan
    // database's cache; for batches a restart left open. A failed write
    // reaches error. Always DONE.
    static int closeWhenRestart(ScanDb* scanDb, ScanRequest* batch, QString& error);
};

} // namespace tesk::core
