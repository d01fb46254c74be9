#pragma once

#include "core/intake/requestdatablock.h"

#include <QtCore/QString>

namespace tesk::core {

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
// partial output. Runs on the run's executor thread; every store, database
// and kernel call blocks it.
class AddToDLPFilesBlock : public RequestDataBlock
{
public:
    explicit AddToDLPFilesBlock(workflow::WorkflowContext& context);
    ~AddToDLPFilesBlock() override;
    static QString blockName() { return QStringLiteral("AddToDLPFiles"); }

protected:
    bool beforeReceive() override;
    bool dataReceived(const QByteArray& chunk, bool last) override;
    void errorReceiving() override;
    void afterReceive(bool ok) override;

private:
    // When ok, the DLP result with the download name into the request.
    void setResult(bool ok);

    QString owner;
    QString nameTemplate;
    // The run's "data_id", which the request lookups take.
    QString requestDataId;
    QString dlpResult;
    // From the run's registry; not owned.
    DLPStorage* storage = nullptr;
    ScanDb* scanDb = nullptr;
};

} // namespace tesk::core
