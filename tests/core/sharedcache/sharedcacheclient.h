#pragma once

#include "common/extension/cshrdwire.h"
#include "common/extension/extensionmanager.h"
#include "core/sharedcache/redismanager.h"
#include "support/redistestserver.h"

#include <QtCore/QUuid>

#include <gtest/gtest.h>

namespace coretest {

// The shared-cache client on our module "cshrd", loaded from the module
// folder, and a Redis server of the test process (the suite's name must
// contain "Cshrd" and end in "IT" for the servers to start).
class SharedCacheClient
{
public:
    ~SharedCacheClient() { extensions.deinit(); }

    // Sets the module up on the shared server, or on the restartable one of
    // the "CshrdOutage" suites; false, with the failure added, when the
    // server is not there.
    bool start(bool restartable = false)
    {
        testsupport::RedisServers* servers = testsupport::redisServers();
        testsupport::RedisTestServer* server =
            servers ? (restartable ? servers->restartable.get() : servers->shared.get()) : nullptr;
        if (!server) {
            ADD_FAILURE() << "no test Redis server";
            return false;
        }
        extensions.init({{tesk::cshrd::moduleName(), server->setup()}});
        cache.init(&extensions);
        return true;
    }

    tesk::Extension::ExtensionManager extensions{QList<QString>{tesk::cshrd::moduleName()},
                                                 QStringLiteral(QUILLON_MODULE_DIR)};
    tesk::core::RedisManager cache{{}};
};

// Keys of a test's own on the shared server, unique to the run and removed
// when it goes.
class OwnCacheKeys
{
public:
    explicit OwnCacheKeys(tesk::core::RedisManager& cache)
        : m_cache(cache)
    {
    }
    ~OwnCacheKeys()
    {
        for (const QString& made : m_keys)
            m_cache.removeCachingKey(made);
    }
    QString key(const QString& name)
    {
        m_keys.append(name + QLatin1Char(':') + QUuid::createUuid().toString(QUuid::Id128));
        return m_keys.last();
    }

private:
    tesk::core::RedisManager& m_cache;
    QStringList m_keys;
};

} // namespace coretest
