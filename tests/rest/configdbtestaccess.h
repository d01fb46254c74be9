#pragma once

#include "rest/baseconfig.h"
#include "rest/configdb.h"
#include "rest/configdbprivate.h"

#include <QtCore/QSet>

#include <shared_mutex>

namespace tesk::rest {

// What the tests read from inside a configuration store.
class ConfigDbTestAccess
{
public:
    // The parameter store behind the configuration store; owned by it.
    static BaseConfig* baseConfig(const ConfigDb& store) { return store.getPrivate()->getConfig(); }
    // Every listener of any path, each once, in no particular order.
    static QSet<ConfigDb::Listener*> listeners(const ConfigDb& store)
    {
        std::shared_lock lock(store.m_tablesLock);
        const QList<ConfigDb::Listener*> all = store.m_listeners.values();
        return QSet<ConfigDb::Listener*>(all.cbegin(), all.cend());
    }
    // The path's listeners, newest registration first.
    static QList<ConfigDb::Listener*> listenersOf(const ConfigDb& store, const QString& path)
    {
        std::shared_lock lock(store.m_tablesLock);
        return store.m_listeners.values(path);
    }
    // The validator registered for the path; null when there is none.
    static ConfigDb::Validator* validatorOf(const ConfigDb& store, const QString& path)
    {
        std::shared_lock lock(store.m_tablesLock);
        return store.m_validators.value(path, nullptr);
    }
    static QList<QString> paths(const ConfigDb& store)
    {
        std::shared_lock lock(store.m_tablesLock);
        return store.m_listeners.uniqueKeys();
    }
};

} // namespace tesk::rest
