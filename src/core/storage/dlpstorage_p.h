#pragma once

#include "core/storage/storedoutput_p.h"

namespace tesk::core {

// The DLP-output store's database part on schema "dlp"; threads, sharing and
// failures as StoredOutputPrivate. Lines in "core.dlp". Where it differs from
// the sanitized part: a look-up reports only whether its command ran, an
// unknown signature is not logged, and a removal that names no file or whose
// file stays is a failure.
class DLPStoragePrivate : public OutputRecordDb<WatermarkedFile>
{
public:
    DLPStoragePrivate();
    ~DLPStoragePrivate() override;

    void setDLPDir(const QString& path);
    // True when the command ran. Only when a row was read into out is
    // present (may be null) set to whether its stored file is there.
    bool getFileByRequestId(const qint64& requestId, qint16 instanceId, bool* present, WatermarkedFile* out,
                            QString& error);
    bool isFileExisted(const QString& signature);
    // True when the command named the request's record and its file had no
    // path or was deleted.
    bool removeFileByRequestId(const qint64& requestId, QString& error,
                               NetworkCopy copy = NetworkCopy::Delete);
    // As SanitizedStoragePrivate::getSanitizedFiles().
    bool getWatermarkedFiles(const qint64& from, const qint64& to, QList<WatermarkedFile>* list, QString& error,
                             bool includeMissing);
};

} // namespace tesk::core
