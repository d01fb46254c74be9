#pragma once

#include "rest/configdb.h"
#include "rest/recordinglistener.h"
#include "support/pgcluster.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace coretest {

// Waits until a configuration store has handled every change event of its
// database so far. The store reads a changed item list afresh when its event
// comes; an event of an earlier change that came late could otherwise put
// an older list into the store's cache after a block stored an item and
// before it read the item back. Events come in commit order on one thread,
// so once the store tells of a parameter the fence changed as another
// session, every earlier event is handled. Declare the fence before the
// store it follows, so that it outlives it.
class ConfigEventFence
{
public:
    // Registers the fence's listener; once per store.
    void follow(tesk::rest::ConfigDb& store) { store.addListener(&m_listener); }

    // Changes the fence's parameter on the database of the dbpg set-up map
    // and waits (bounded) until the store tells of it.
    bool pass(const QVariantMap& setup)
    {
        const int round = ++m_round;
        // A time the store never wrote: the change is not taken for an echo.
        const qint64 time = QDateTime::currentMSecsSinceEpoch() * 1000 + round;
        testsupport::runSql(setup, QStringLiteral("INSERT INTO setup.shared_parameter (key, value, last_time) "
                                                  "VALUES ('%1', '{\"round\": %2}', %3) ON CONFLICT (key) DO UPDATE "
                                                  "SET value = EXCLUDED.value, last_time = EXCLUDED.last_time")
                                   .arg(PATH)
                                   .arg(round)
                                   .arg(time));
        return testsupport::spinUntil(
            [&] { return m_listener.last().value(QStringLiteral("round")).toInt() == round; }, 10000);
    }

private:
    inline static const QString PATH = QStringLiteral("/test/event_fence");
    testsupport::RecordingListener m_listener{QString(), {PATH}};
    int m_round = 0;
};

} // namespace coretest
