#pragma once

#include "core/warehouse/warehousecleaner.h"

namespace tesk::core {

class WarehouseTestAccess
{
public:
    static void setReminderInterval(Warehouse& w, int ms) { w.reminderIntervalMs = ms; }
    static bool reminding(const Warehouse& w) { return w.reminderTimer.isActive(); }
    static int reminderInterval(const Warehouse& w) { return w.reminderTimer.interval(); }
    // On the cleaner's thread: the reminder, through its own connection, after ms.
    static void restartReminder(Warehouse& w, int ms) { w.reminderTimer.start(ms); }
    static bool noCleanup(const Warehouse& w) { return w.noCleanup; }
};

} // namespace tesk::core
