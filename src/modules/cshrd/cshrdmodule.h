#pragma once

#include "connectionpool.h"
#include "scripts.h"

#include <QtCore/QVariantMap>

#include <memory>

namespace tesk::cshrd {

// One set-up of the shared-cache module: the methods of cshrdwire.h run as
// Redis commands on a pool of connections to the configured server. The
// set-up does not connect, so a server that is unreachable then fails only
// the calls made while it is, each with the connection's error.
//
// invoke() may run on any threads at once, each call blocking its thread
// until the server answers or a time-out of the pool ends it; it never
// throws for a reply or an input, and answers {"rc", "output", "error"}.
// shutdown() returns once no call is in progress; calls after it fail.
class CshrdModule
{
public:
    // The module for the set-up map ("host", "port", "password"), or null
    // with a failure answer in result when a setting cannot be used.
    static std::shared_ptr<CshrdModule> create(const QVariantMap& setup, QVariantMap& result);

    explicit CshrdModule(ServerAddress server);

    QVariantMap invoke(const QVariantMap& message);
    void shutdown();

private:
    ConnectionPool m_pool;
    ScriptRunner m_scripts;
};

} // namespace tesk::cshrd
