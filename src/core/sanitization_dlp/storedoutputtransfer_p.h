#pragma once

// What the blocks that copy an engine's output into a stored-output store
// (sanitized, DLP) share: the facts of the request that name the output, and
// the wait for another run that is writing an output of the same signature.
// Everything runs on the calling block's run thread.

#include <QtCore/QFile>
#include <QtCore/QString>

#include <functional>
#include <utility>

namespace tesk::workflow {
class WorkflowContext;
}

namespace tesk::core {

class ScanDb;
struct ScanRequest;

// The stored user name of the request's submitter without its directory
// part, and the request's source; both empty without a request or without
// the user store.
std::pair<QString, QString> requesterOf(const workflow::WorkflowContext& context, const ScanRequest* request);

namespace storedoutput {

// The facts of a data id's scan request that an output's name and record
// take; all zero or empty when the data id has none.
struct RequestFacts
{
    bool found = false;
    quint64 requestId = 0;
    qint16 instanceId = 0;
    // When the request's data was received, milliseconds since the epoch.
    quint64 timestamp = 0;
    QString user;
    QString source;
};

RequestFacts requestFacts(const workflow::WorkflowContext& context, ScanDb* scanDb, const QString& dataId);

// The lines of one block's wait: the pause coming (DEBUG) and the time-out
// (INFO), with the name of the parameter that carries the signature.
struct WaitLines
{
    int waitingId;
    QString waitingText;
    int timedOutId;
    QString timedOutText;
    QString signatureParameter;
};

class TransferWait
{
public:
    // Waits while isDownloading() holds, in pauses of 1, 2, 3, 5 and then 8
    // seconds, until more than 1199 s were paused; true when the wait timed
    // out that way, also when the other run has just ended. A stop asked of
    // the thread ends the wait early, as not timed out.
    static bool waitForDownloading(const std::function<bool()>& isDownloading, const QString& signature,
                                   const WaitLines& lines);

private:
    friend class TransferWaitTestAccess;
    // Sleeps the calling thread for the seconds; tests replace it before any
    // run starts and restore it after the last has ended.
    static std::function<void(quint16)>& sleeper();
};

// How registering an output with its store ended.
enum class Registered {
    // This run registered it: its bytes are to be transferred.
    New = 0,
    // The store holds it for the request, or another run is still writing it.
    Stored = 1,
    // Another run had it, but no usable copy is listed for the request.
    NotStored = 2,
    Failed = 3,
};

// The steps of one block around registering its output.
struct RegistrationSteps
{
    // Logs that the store already holds or receives the signature.
    std::function<void()> existing;
    WaitLines wait;
    // Whether a usable copy is listed for the request after the wait; empty
    // when nothing is to be looked up (the output then counts as stored).
    std::function<bool()> usableCopy;
};

// Whether a record read from a store names a stored file that is there.
inline bool isUsableCopy(bool found, const QString& signature, const QString& path)
{
    return found && !signature.isEmpty() && !path.isEmpty() && QFile::exists(path);
}

// Registers the record for the owner. When the store already holds or
// receives an output of its signature, waits for that transfer and looks
// for the request's copy, three times at most.
template<typename Store, typename Record>
Registered registerOutput(Store& store, Record& record, const QString& owner, const RegistrationSteps& steps)
{
    constexpr int ATTEMPTS = 3;
    for (int attempt = 1;; ++attempt) {
        bool exists = false;
        if (!store.addFile(record, owner, exists))
            return Registered::Failed;
        if (!exists)
            return Registered::New;
        steps.existing();
        const bool timedOut = TransferWait::waitForDownloading(
            [&] { return store.isDownloading(record.signature); }, record.signature, steps.wait);
        // A timed-out wait leaves the request's record naming the file the
        // other run is still writing.
        if (!steps.usableCopy || steps.usableCopy() || timedOut)
            return Registered::Stored;
        if (attempt == ATTEMPTS)
            return Registered::NotStored;
    }
}

// Appends a chunk to the owner's file and ends the file with the last one;
// false when either fails, after refused() for a chunk the store refused
// (the store logs a failed end itself).
template<typename Store>
bool writeChunk(Store& store, const QString& fileId, const QString& owner, const QByteArray& chunk, bool last,
                const std::function<void()>& refused)
{
    if (!store.addToFile(fileId, owner, chunk)) {
        refused();
        return false;
    }
    return !last || store.finalizeFile(fileId, owner);
}

} // namespace storedoutput
} // namespace tesk::core
