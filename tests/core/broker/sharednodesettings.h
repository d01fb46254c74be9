#pragma once

#include "common/extension/mqrbwire.h"
#include "support/rabbitmqtestserver.h"

#include <QtCore/QVariantMap>

namespace coretest {

// The broker settings of the core for the test process's shared RabbitMQ
// node, as the configuration would give them; empty without the node.
inline QVariantMap sharedNodeSettings()
{
    namespace setting = tesk::mqrb::setting;
    testsupport::RabbitServers* servers = testsupport::rabbitServers();
    if (!servers || !servers->shared)
        return {};
    const QVariantMap nodeSetup = servers->shared->setup();
    QVariantMap settings;
    for (const QString& name : {setting::server(), setting::port(), setting::username(), setting::password(),
                                setting::secure()})
        settings.insert(name, nodeSetup.value(name));
    return settings;
}

} // namespace coretest
