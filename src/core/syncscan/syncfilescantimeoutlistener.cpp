/*
 * Keeps the configured time-out in an atomic as whole minutes, written by notify() and turned into
 * milliseconds by getTimeout().
 */
#include "core/syncscan/syncfilescantimeoutlistener.h"

#include "core/config/coreconfigpaths.h"

namespace tesk::core {

namespace {

const QString TIMEOUT_KEY = QStringLiteral("timeout");

} // namespace

qint64 SyncFileScanTimeoutListener::getTimeout() const
{
    // Widened before the multiplication: 36000 minutes already exceed 32 bits in milliseconds.
    return qint64(m_timeoutMinutes.load()) * 60000;
}

void SyncFileScanTimeoutListener::notify(const QString& key, const QVariantMap& value)
{
    if (key != SYNC_FILE_SCAN_CONFIG_PATH)
        return;
    m_timeoutMinutes.store(qint32(value.value(TIMEOUT_KEY).toLongLong()));
}

QList<QString> SyncFileScanTimeoutListener::registerFor()
{
    return {SYNC_FILE_SCAN_CONFIG_PATH};
}

} // namespace tesk::core
