#pragma once

#include "core/intake/requestdatablock.h"
#include "core/sanitization_dlp/storedoutputtransfer_p.h"
#include "core/storage/storedoutputfiles.h"

#include <QtCore/QString>

#include <memory>

namespace tesk::core {

class CoreNetworkedStorageRequest;
class SanitizedStorage;
class ScanDb;

// "AddToSanitizedFiles": copies the sanitized output "file_id" that a
// sanitizing engine left in the engine kernel into the sanitized-output
// store's folder, for the request of the run's "data_id". The download name
// comes from "name_template" (or the default one) over the submitted name,
// "file_name", "converted_to" and the request's facts, and goes under
// "sanitized_file.filename"; the record is handed to the request cache
// before it is registered.
//
// The store keeps one file per signature (the file id): when it already
// holds or is receiving an identical output, nothing is transferred; the
// run waits for the other transfer (up to 1203 s of pauses) and looks for
// its own request's stored copy, three times at most.
//
// The outcome goes as a boolean under the variable "output" names: true when
// the output is stored for the request, also without a transfer of its own
// (then run() is false). A failed transfer removes the partial output from
// the store and the cache. Runs on the run's executor thread; every store,
// database, kernel and storage call blocks it.
class AddToSanitizedFilesBlock : public RequestDataBlock
{
public:
    explicit AddToSanitizedFilesBlock(workflow::WorkflowContext& context);
    ~AddToSanitizedFilesBlock() override;
    static QString blockName() { return QStringLiteral("AddToSanitizedFiles"); }

protected:
    AddToSanitizedFilesBlock(workflow::WorkflowContext& context, storedoutput::Place place);

    bool beforeReceive() override;
    bool dataReceived(const QByteArray& chunk, bool last) override;
    void errorReceiving() override;
    void afterReceive(bool ok) override;

private:
    // The outcome under the variable "output" names.
    void setResult(bool value);

    const storedoutput::Place place;
    QString owner;
    QString convertedTo;
    // The run's "data_id", which the request and cache lookups take.
    QString requestDataId;
    // Its path becomes known with the last chunk of an upload.
    SanitizedFile record;
    // Of an upload: opened by the first chunk, released with the block.
    std::shared_ptr<CoreNetworkedStorageRequest> upload;
    QString contentType;
    // From the run's registry; not owned.
    SanitizedStorage* storage = nullptr;
    ScanDb* scanDb = nullptr;
};

// "AddToRemoteSanitizedFiles": the same with the output uploaded to network
// storage through the store's network variants. Beyond the local block: the
// upload's MIME type comes from the kernel's path of the resource (or the
// generated name); an identical output counts as stored when the request's
// record names a path, which is taken over; the record is handed to the
// request cache after the registration on every way out and again, with its
// network-storage id, after a complete upload. A failed transfer withdraws
// the registration and leaves the cache alone.
class AddToRemoteSanitizedFilesBlock : public AddToSanitizedFilesBlock
{
public:
    explicit AddToRemoteSanitizedFilesBlock(workflow::WorkflowContext& context);
    ~AddToRemoteSanitizedFilesBlock() override;
    static QString blockName() { return QStringLiteral("AddToRemoteSanitizedFiles"); }
};

} // namespace tesk::core
