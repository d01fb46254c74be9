#pragma once

#include "common/extension/dbprivate.h"

namespace tesk::sql {

// The retention state of a database object, for the tests of the classes
// built on it.
class DbPrivateTestAccess
{
public:
    static bool cleanupRegistered(const DbPrivate& db) { return db.cleanupTimer.isActive(); }
    static int cleanupInterval(const DbPrivate& db) { return db.cleanupTimer.interval(); }
    // Whether ticks reach the clean-up thread.
    static bool cleanupArmed(const DbPrivate& db) { return db.cleanupGate.load(); }
    static qint64 cleanupRange(const DbPrivate& db) { return db.cleanupRange.load(); }
};

} // namespace tesk::sql
