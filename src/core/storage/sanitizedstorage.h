#pragma once

#include "core/storage/sanitizedstorage_p.h"
#include "core/storage/storedoutputstore.h"

namespace tesk::core {

// The configuration path the sanitized-output store follows ("maxage", minutes).
inline const QString SANITIZE_CONFIG_PATH = QStringLiteral("/admin/config/sanitize");

using SanitizedReadFileInfo = StoredOutputReadFileInfo<quint64>;

// Keeps the sanitized (content-disarmed) outputs of scan requests for
// download until they expire; requests with equal outputs share one stored
// file. Threads, ownership and failures as StoredOutputStoreBase; log lines
// in "core.sanitize".
class SanitizedStorage : public StoredOutputStore<SanitizedStoragePrivate>
{
    // Its own meta-object makes it a service of the registry.
    Q_OBJECT

public:
    // The registry is kept, not owned; the folder is the configured one.
    SanitizedStorage(ServiceRegistry* registry, const QString& folder);

    // The request's record, empty when there is none; found (always written)
    // tells whether it exists with its stored file.
    SanitizedFile getSanitizedFile(const quint64& requestId, const qint16& instanceId, bool* found);
    // The records whose time lies within the bounds and whose file is there.
    QList<SanitizedFile> getSanitizedFiles(const qint64& from, const qint64& to);

protected:
    bool findForReading(const quint64& requestId, const qint16& instanceId, SanitizedFile& record,
                        QString& error) override;
};

} // namespace tesk::core
