#pragma once

#include "core/storage/dlpstorage_p.h"
#include "core/storage/storedoutputstore.h"

namespace tesk::core {

// The configuration path the DLP-output store follows ("maxage", minutes).
inline const QString DLP_CONFIG_PATH = QStringLiteral("/admin/config/dlp");

using WatermarkedReadFileInfo = StoredOutputReadFileInfo<qint64>;

// Keeps the DLP outputs (watermarked or redacted copies) of scan requests for
// download until they expire; the twin of SanitizedStorage with signed
// request ids and without a listing. Threads, ownership and failures as
// StoredOutputStoreBase; log lines in "core.dlp".
class DLPStorage : public StoredOutputStore<DLPStoragePrivate>
{
    // Its own meta-object makes it a service of the registry.
    Q_OBJECT

public:
    // The registry is kept, not owned; the folder is the configured one.
    DLPStorage(ServiceRegistry* registry, const QString& folder);

    // The request's record, empty when there is none; found (always written)
    // tells whether a record was read.
    WatermarkedFile getWatermarkedFile(const qint64& requestId, const qint16& instanceId, bool* found);

protected:
    bool findForReading(const qint64& requestId, const qint16& instanceId, WatermarkedFile& record,
                        QString& error) override;
};

} // namespace tesk::core
