/*
 * Lets tests reach inside the stored output store, to replace its clock with a manual one or to
 * count its running reads.
 */
#pragma once

#include "core/storage/storedoutputstore.h"

#include "support/manualclock.h"

#include <memory>

namespace tesk::core {

class StoredOutputPrivateTestAccess
{
public:
    static std::shared_ptr<std::atomic<qint64>> installClock(StoredOutputPrivate& d, qint64 start)
    {
        return testsupport::installManualClock(d.clock, start);
    }
};

class StoredOutputStoreTestAccess
{
public:
    static Scheduler& scheduler(StoredOutputStoreBase& store) { return store.scheduler; }
    static StoredOutputPrivate& priv(StoredOutputStoreBase& store) { return *store.priv; }

    // How many owners have a read going on.
    template<typename Private>
    static qsizetype readers(StoredOutputStore<Private>& store)
    {
        // Other threads may change the container meanwhile, so the count takes the store's own
        // lock and is only a snapshot.
        std::lock_guard lock(store.readFilesMutex);
        return store.readFiles.size();
    }
};

} // namespace tesk::core
