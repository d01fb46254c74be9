#pragma once

#include "core/intake/requestdatablock.h"
#include "core/sanitization_dlp/storedoutputtransfer_p.h"
#include "core/storage/storedoutputfiles.h"

#include <QtCore/QString>

#include <memory>

namespace tesk::core {

class CoreNetworkedStorageRequest;
class DLPStorage;
class ScanDb;

// "AddToDLPFiles": copies the output that the DLP engine left in the engine
// kernel ("file_id", the watermarked or redacted copy) into the DLP-output
// store's folder, for the request of the run's "data_id". The download name
// comes from "name_template" (or the default one) over the submitted name,
// "file_name", "converted_to" (an empty one puts the submitted name in their
// place) and the request's facts, and goes under "watermarked_file.filename".
//
// As AddToSanitizedFilesBlock, an output the store already holds or is
// receiving under the same signature is waited for, not transferred again.
// The outcome is no variable: once the output is stored for the request,
// the DLP result "dlp_result" (when not empty) is written into the request
// with the download name as its "filename". A failed transfer removes the
// partial output. Runs on the run's executor thread; every store, database,
// kernel and storage call blocks it.
class AddToDLPFilesBlock : public RequestDataBlock
{
public:
    explicit AddToDLPFilesBlock(workflow::WorkflowContext& context);
    ~AddToDLPFilesBlock() override;
    static QString blockName() { return QStringLiteral("AddToDLPFiles"); }

protected:
    AddToDLPFilesBlock(workflow::WorkflowContext& context, storedoutput::Place place);

    bool beforeReceive() override;
    bool dataReceived(const QByteArray& chunk, bool last) override;
    void errorReceiving() override;
    void afterReceive(bool ok) override;

private:
    // When ok, the DLP result with the download name into the request.
    void setResult(bool ok);

    const storedoutput::Place place;
    QString owner;
    QString nameTemplate;
    // The run's "data_id", which the request lookups take.
    QString requestDataId;
    QString dlpResult;
    // Its path becomes known with the last chunk of an upload.
    WatermarkedFile record;
    // Of an upload: opened by the first chunk, released with the block.
    std::shared_ptr<CoreNetworkedStorageRequest> upload;
    QString contentType;
    // From the run's registry; not owned.
    DLPStorage* storage = nullptr;
    ScanDb* scanDb = nullptr;
};

// "AddToRemoteDLPFiles": the same with the output uploaded to network
// storage through the store's network variants. Beyond the local block: the
// upload's MIME type comes from the kernel's path of the resource (or the
// generated name); an identical output counts as stored when the request's
// record names a path, which is taken over; the DLP details are written also
// for an absent or invalid "dlp_result" (then only "filename"); the record
// goes to the request cache at the end of the registration and again, with
// its network-storage id, after a complete upload. A failed transfer
// withdraws the registration and writes no details.
class AddToRemoteDLPFilesBlock : public AddToDLPFilesBlock
{
public:
    explicit AddToRemoteDLPFilesBlock(workflow::WorkflowContext& context);
    ~AddToRemoteDLPFilesBlock() override;
    static QString blockName() { return QStringLiteral("AddToRemoteDLPFiles"); }
};

} // namespace tesk::core
