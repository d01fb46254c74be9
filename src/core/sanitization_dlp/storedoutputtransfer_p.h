#pragma once

// What the blocks that copy an engine's output into a stored-output store
// (sanitized, DLP; in its folder or on network storage) share: the facts of
// the request that name the output, the wait for another run that is
// writing an output of the same signature, the registration and the writes.
// Everything runs on the calling block's run thread.

#include <QtCore/QFile>
#include <QtCore/QString>

#include "common/foundation/exception.h"

#include <functional>
#include <memory>
#include <utility>

namespace tesk::workflow {
class WorkflowContext;
}

namespace tesk::core {

class CoreEngineKernel;
class CoreNetworkedStorageRequest;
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

// The default name templates of the stored outputs.
extern const QString SANITIZED_NAME_TEMPLATE;
extern const QString DLP_NAME_TEMPLATE;

// The stored output's name from the template over the data id, the file
// part of the submitted name, the converted type and file name and the
// request's facts.
QString outputName(const QString& nameTemplate, const QString& dataId, const QString& submitted,
                   const QString& convertedTo, const QString& convertedFileName, const RequestFacts& request);
// The same for a DLP output, where an empty converted type puts the
// submitted name in place of both the type and the converted file name.
QString dlpOutputName(const QString& nameTemplate, const QString& dataId, const QString& submitted,
                      const QString& convertedTo, const QString& convertedFileName, const RequestFacts& request);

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

// Where an output is stored: the store's folder or network storage.
enum class Place { Local, Remote };

// The message ids of one block's lines; noPath only for network storage.
struct BlockLines
{
    quint64 getting;
    quint64 noPath;
    quint64 existing;
    quint64 addFailed;
    quint64 chunkFailed;
    quint64 receiveFailed;
    WaitLines wait;
};

// Whether the record read from a store for the request names a usable copy:
// in the folder a file that is there; on network storage any path, which the
// block's record then takes over (nothing is looked up on the storage).
template<typename Record>
bool takeUsableCopy(Place place, bool found, const Record& stored, Record& record)
{
    if (place == Place::Local)
        return isUsableCopy(found, stored.signature, stored.path);
    if (stored.signature.isEmpty() || stored.path.isEmpty())
        return false;
    record.path = stored.path;
    return true;
}

// Registers the record for the owner. When the store already holds or
// receives an output of its signature, waits for that transfer and looks
// for the request's copy, three times at most.
template<Place place = Place::Local, typename Store, typename Record>
Registered registerOutput(Store& store, Record& record, const QString& owner, const RegistrationSteps& steps)
{
    constexpr int ATTEMPTS = 3;
    for (int attempt = 1;; ++attempt) {
        bool exists = false;
        bool registered = false;
        if constexpr (place == Place::Remote)
            registered = store.addFileRemote(record, owner, exists);
        else
            registered = store.addFile(record, owner, exists);
        if (!registered)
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

template<typename Store, typename Record>
Registered registerOutputIn(Place place, Store& store, Record& record, const QString& owner,
                            const RegistrationSteps& steps)
{
    return place == Place::Remote ? registerOutput<Place::Remote>(store, record, owner, steps)
                                  : registerOutput<Place::Local>(store, record, owner, steps);
}

// The name of the output's MIME type by its engine-kernel resource's path
// (name and content), or by the file name when the kernel gives no path;
// noPath() receives the kernel's error then.
QString outputContentType(CoreEngineKernel& kernel, const QString& fileId, const QString& fileName,
                          const std::function<void(const QString&)>& noPath);

// What a block's chunk writes name: the owner for the folder, the data id,
// the size the kernel reported and the MIME type for network storage.
struct Transfer
{
    Place place;
    const QString& fileId;
    const QString& owner;
    const QString& dataId;
    quint64 size;
    const QString& contentType;
};

// Writes a chunk and ends the output with the last one: appended to the
// owner's file, or sent into the upload (opened by the first chunk) whose
// completion puts the network-storage id into path. False when either
// fails, after refused() for a chunk that was not written or an upload the
// storage did not complete, with its error text when there is one (the
// store logs a refused end or record itself).
template<typename Store>
bool writeChunkTo(Store& store, const Transfer& transfer, const QByteArray& chunk, bool last,
                  std::shared_ptr<CoreNetworkedStorageRequest>& upload, QString& path,
                  const std::function<void(const QString&)>& refused)
{
    if (transfer.place == Place::Local) {
        if (!store.addToFile(transfer.fileId, transfer.owner, chunk)) {
            refused(QString());
            return false;
        }
        return !last || store.finalizeFile(transfer.fileId, transfer.owner);
    }
    if (!store.addToFileRemote(transfer.fileId, transfer.dataId, transfer.size, chunk, transfer.contentType, upload)) {
        refused(QString());
        return false;
    }
    if (!last)
        return true;
    try {
        return store.finalizeFileRemote(transfer.fileId, upload, &path);
    } catch (const Exception& e) {
        refused(e.message());
        return false;
    }
}

// ERROR id: a chunk the store refused, with the storage's error when known.
void logRefusedChunk(quint64 id, const QString& text, const QString& fileId, const QString& dataId,
                     const QString& error);

} // namespace storedoutput
} // namespace tesk::core
