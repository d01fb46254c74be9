#pragma once

#include "core/storage/storedoutput_p.h"

namespace tesk::core {

// The sanitized-output store's database part on schema "sanitized"; threads,
// sharing and failures as StoredOutputPrivate. Lines in "core.sanitize".
class SanitizedStoragePrivate : public OutputRecordDb<SanitizedFile>
{
public:
    SanitizedStoragePrivate();
    ~SanitizedStoragePrivate() override;

    void setSanitizeDir(const QString& path);
    // True when the record was found and, when read into out, its stored file
    // is present; a null out reads nothing.
    bool getFileByRequestId(const quint64& requestId, const qint16& instanceId, SanitizedFile* out, QString& error);
    bool isFileExisted(const QString& signature, QString& error);
    // True once the command ran, whatever became of the file it named.
    bool removeFileByRequestId(const quint64& requestId, QString& error,
                               NetworkCopy copy = NetworkCopy::Delete);
    // Appends the records whose time lies within the bounds (inclusive);
    // those whose file is missing only with includeMissing.
    bool getSanitizedFiles(const qint64& from, const qint64& to, QList<SanitizedFile>* list, QString& error,
                           bool includeMissing);
};

} // namespace tesk::core
