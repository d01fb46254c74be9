/*
 * Lets tests replace the clock of a QuarantinePrivate and look at its cache from outside.
 */
#pragma once

#include "core/storage/quarantine_p.h"

#include "support/manualclock.h"

#include <QtCore/QMap>

#include <memory>

namespace tesk::core {

class QuarantinePrivateTestAccess
{
public:
    static std::shared_ptr<std::atomic<qint64>> installClock(QuarantinePrivate& d, qint64 start)
    {
        return testsupport::installManualClock(d.clock, start);
    }

    static QMap<QString, CacheQuarantineFile> cache(QuarantinePrivate& d)
    {
        // The copy is made under the lock, so later cache changes don't affect it.
        std::lock_guard lock(d.cacheMutex);
        return d.cache;
    }
};

} // namespace tesk::core
